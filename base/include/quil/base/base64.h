#pragma once
// Base64 text: the standard alphabet with "=" padding, read only in canonical form; and the URL-safe
// alphabet without padding for JOSE values. Decoding errors carry the offending symbol and offset so
// records can report them as they stand.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace quil {

struct Base64Error {
  enum class Kind { invalid_symbol, invalid_last_symbol, invalid_padding, invalid_length };
  Kind kind = Kind::invalid_symbol;
  size_t offset = 0;   // invalid_symbol, invalid_last_symbol: where; invalid_length: the text's length
  uint8_t symbol = 0;  // the byte value at that offset
  // "Invalid symbol 61, offset 2." / "Invalid last symbol 66, offset 2." / "Invalid padding" /
  // "Invalid input length: 5"
  std::string message() const;
};

std::string base64_encode(std::span<const uint8_t> bytes);
inline std::string base64_encode(std::string_view s) {
  return base64_encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
tl::expected<std::vector<uint8_t>, Base64Error> base64_decode(std::string_view text);

std::string base64url_encode(std::span<const uint8_t> bytes);  // no padding
inline std::string base64url_encode(std::string_view s) {
  return base64url_encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
// URL-safe alphabet, no "=" allowed, zero leftover bits required.
tl::expected<std::vector<uint8_t>, Base64Error> base64url_decode(std::string_view text);

}  // namespace quil
