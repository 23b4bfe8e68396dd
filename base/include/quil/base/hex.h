#pragma once
// Hexadecimal text. Writers always use lower case; the strict reader refuses upper case, because
// keys and digests are compared as text in several places and must have exactly one spelling.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quil {

std::string hex_encode(std::span<const uint8_t> bytes);
inline std::string hex_encode(const void* p, size_t n) {
  return hex_encode(std::span<const uint8_t>(static_cast<const uint8_t*>(p), n));
}

// Lower-case digits only, even length (the empty text gives no bytes).
std::optional<std::vector<uint8_t>> hex_decode(std::string_view text);
// Exactly out.size() bytes of lower-case hex; false (and `out` zeroed) otherwise.
bool hex_decode_into(std::string_view text, std::span<uint8_t> out);
// The case-insensitive reader, for the few places that accept either case.
std::optional<std::vector<uint8_t>> hex_decode_any_case(std::string_view text);

}  // namespace quil
