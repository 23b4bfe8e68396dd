#pragma once
// The Unicode services of the agent texts (ICU underneath), kept out of the public headers.
#include <string>
#include <string_view>

namespace quil::agent::unicode {

// Full Unicode lower-casing (root locale); bytes that are not UTF-8 become U+FFFD.
std::string lower(std::string_view s);

// Whether a code point is written as \u{...} in a quoted debug text: control, format, private-use,
// surrogate and unassigned code points, separators other than the space, and grapheme extenders
// (combining marks and the like), which do not print on their own.
bool needs_debug_escape(char32_t c);

// Whether a code point has the White_Space property.
bool is_white_space(char32_t c);

// Whether a code point is a lower-case letter (General Category Ll).
bool is_lower_letter(char32_t c);

// The full upper-case form of a code point when it is one code point; 0 when it is longer (ß).
char32_t upper_single(char32_t c);

// Decodes the UTF-8 sequence at s[i] and moves i past it; an ill-formed sequence gives U+FFFD and
// moves i past its longest ill-formed start.
char32_t next_code_point(std::string_view s, size_t& i);

// Appends the code point as UTF-8.
void append_utf8(char32_t c, std::string& out);

}  // namespace quil::agent::unicode
