#include "quil/base/hex.h"

#include <cstring>

namespace quil {
namespace {
int digit(char c, bool any_case) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (any_case && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool decode(std::string_view t, uint8_t* out, bool any_case) {
  for (size_t i = 0; i < t.size() / 2; ++i) {
    int hi = digit(t[2 * i], any_case), lo = digit(t[2 * i + 1], any_case);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::optional<std::vector<uint8_t>> decode_vec(std::string_view t, bool any_case) {
  if (t.size() % 2) return std::nullopt;
  std::vector<uint8_t> out(t.size() / 2);
  if (!decode(t, out.data(), any_case)) return std::nullopt;
  return out;
}
}  // namespace

std::string hex_encode(std::span<const uint8_t> bytes) {
  static const char* d = "0123456789abcdef";
  std::string s(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    s[2 * i] = d[bytes[i] >> 4];
    s[2 * i + 1] = d[bytes[i] & 15];
  }
  return s;
}

std::optional<std::vector<uint8_t>> hex_decode(std::string_view text) { return decode_vec(text, false); }
std::optional<std::vector<uint8_t>> hex_decode_any_case(std::string_view text) { return decode_vec(text, true); }

bool hex_decode_into(std::string_view text, std::span<uint8_t> out) {
  if (text.size() != out.size() * 2 || !decode(text, out.data(), false)) {
    if (!out.empty()) std::memset(out.data(), 0, out.size());
    return false;
  }
  return true;
}

}  // namespace quil
