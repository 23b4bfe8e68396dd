#pragma once
// The input field that holds the keyboard focus on the remote computer, as every act result names it
// after the window in front:
//
//   field edit «Search» "hello" (caret at 5 of 5, nothing selected)
//   field document "line\n\"two\"" (selected 0..3 of 10, read-only)
//   field edit «Password» (a password: its text is not read)
//
// The value is quoted in the common debug form: \" \\ \t \r \n \0, \u{hex} for every other
// character that does not print on its own (controls, format characters, unassigned code points,
// combining marks, separators other than the space). Positions, counts and lengths are UTF-16 code
// units.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quil::agent {

// Built by the act side from the host's report of the focused field.
struct FocusedField {
  std::string role;                                     // the field's kind, as the remote computer names it
  std::string name;                                     // its accessible name; may be empty
  std::optional<std::string> value;                     // its text, or the part of it that was read
  std::optional<std::pair<uint64_t, uint64_t>> selection;  // caret position, selected count after it
  std::optional<uint64_t> length;                       // length of the whole text
  std::optional<uint64_t> from;                         // where the part held in `value` begins
  bool password = false;
  bool readonly = false;
  bool multiline = false;  // not used by the text
  bool cut = false;        // `value` holds only a part of the text
};

// Appends the field's text ("field " role ...) to `out`.
void focused_field_text(const FocusedField& f, std::string& out);
std::string focused_field_text(const FocusedField& f);

// One position: "5 of 12" when `length` is known, else "5".
void focused_field_position(uint64_t position, std::optional<uint64_t> length, std::string& out);

// The text in double quotes with the escapes above. Appends to `out`.
void debug_quoted(std::string_view text, std::string& out);
std::string debug_quoted(std::string_view text);

// A character in single quotes with the same escapes, the single quote escaped in place of the
// double one: 'a', '\'', '\n', '\u{301}'.
std::string debug_char_quoted(char32_t c);

// The length of a UTF-8 text in UTF-16 code units.
uint64_t utf16_length(std::string_view text);
// The text in UTF-16 (ill-formed UTF-8 as U+FFFD).
std::u16string to_utf16(std::string_view text);

}  // namespace quil::agent
