#include "quil/records/account/book.h"

namespace quil::account {

namespace {
std::vector<uint8_t> bytes(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }
}  // namespace

std::string book_body_write(int64_t version, std::span<const uint8_t> blob) {
  return json::to_text(BookBody{version, bytes(blob)});
}

std::string wrapped_write(std::span<const uint8_t> wrapped_key) { return json::to_text(Wrapped{bytes(wrapped_key)}); }

std::string recovery_body_write(std::span<const uint8_t> wrapped_key, std::span<const uint8_t> check) {
  return json::to_text(RecoveryBody{bytes(wrapped_key), bytes(check)});
}

}  // namespace quil::account
