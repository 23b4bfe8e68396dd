#pragma once
// Small text helpers of the bridge: Unicode white space, cutting by code points, and turning bytes
// that the system hands over (folders, file names) into UTF-8 text.
#include <cstddef>
#include <string>
#include <string_view>

namespace quil::bridge::text {

// Whether a code point has the Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without white space (as above) at either end. The text must be UTF-8.
std::string_view trim(std::string_view s);

// Whether the text is empty or white space only.
bool is_blank(std::string_view s);

// The first `n` code points of a UTF-8 text (all of it when it has fewer).
std::string_view first_code_points(std::string_view s, size_t n);

// The bytes as UTF-8 text, each byte that starts no well-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Full Unicode lower-casing (root locale, final sigma included) of a UTF-8 text.
std::string lower(std::string_view s);

}  // namespace quil::bridge::text
