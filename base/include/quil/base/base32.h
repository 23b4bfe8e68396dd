#pragma once
// RFC 4648 base32 (A-Z, 2-7) without padding.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quil {

std::string base32_encode(std::span<const uint8_t> bytes);
// Strict: upper-case alphabet only, no padding, no separators, a possible length, zero fill bits.
std::optional<std::vector<uint8_t>> base32_decode(std::string_view text);

}  // namespace quil
