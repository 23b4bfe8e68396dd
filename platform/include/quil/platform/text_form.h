#pragma once
// Unicode forms of text, with ICU: names that came from another computer are brought to
// normalisation form C, so that a name typed here finds them ("é" as one character, not as "e" and a
// combining accent, as some systems store names).
//
//   std::string name = quil::text::nfc(received);
#include <string>
#include <string_view>

namespace quil::text {

// `utf8` in normalisation form C; unchanged when it is not valid UTF-8 or cannot be normalised.
std::string nfc(std::string_view utf8);

}  // namespace quil::text
