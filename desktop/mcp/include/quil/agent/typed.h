#pragma once
// The typing rules of the agent's `type` action, without I/O: whether a typing into the focused field
// can be checked afterwards, the refusal to type next to text nobody selected, the check of what the
// field reads after typing, and the comparison that forgives what fields do to typed text (a capital
// at a sentence's start, brackets and quotes closed by themselves, typographic quotes and dashes).
//
//   if (auto why = typing_precheck(before, "hello")) ...;          // "a Tab moves the focus", ...
//   TypedCheck c = typed_check(before, "hello", after);             // verified / unverifiable / mismatch
//   typed_text_matches("hello. world", "Hello. World", true);       // true
//
// Offsets and lengths of field reports are UTF-16 code units; "characters" of excerpts are code
// points.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quil/agent/field.h"

namespace quil::agent {

// Why typing `text` into `field` cannot be checked afterwards; none when it can.
std::optional<std::string> typing_precheck(const FieldReport& field, std::string_view text);

// A one-line text field holding text, with a bare caret and its whole text known.
bool element_is_text_input(const FieldReport& f);
// Role, name, value and from equal; false when `other` is none.
bool element_same(const FieldReport& f, const std::optional<FieldReport>& other);
// The not-empty rule: the field when typing into it must be refused (no `append`, a text input
// holding text with nothing selected, and not what the agent's own last typing left); else null.
const FieldReport* act_element_filter(const FieldReport* field, bool append, const std::optional<FieldReport>& last);
std::string field_not_empty_message(const FieldReport& field, bool apple);

struct TypedCheck {
  enum class Kind : uint8_t { verified, unverifiable, mismatch };
  Kind kind = Kind::verified;
  std::string reason;          // unverifiable: why
  std::string expected, read;  // mismatch: the excerpts where the texts part
};
TypedCheck typed_check(const FieldReport& before, std::string_view typed, const FieldReport& after);
// The text_mismatch sentence of a mismatch; empty for the other outcomes.
std::string text_mismatch_message(const TypedCheck& check, bool apple);

// Whether a field reading `read` holds `expected` as typed; `at_start`: the stretch compared begins
// at the field's start (a capital there is forgiven too).
bool typed_text_matches(std::string_view expected, std::string_view read, bool at_start);
// Line breaks, non-breaking blanks, typographic quotes, dashes and the ellipsis in their plain form.
std::u32string typed_chars_normalise(std::u32string_view text);
// At most 160 characters around `position` (40 before it when there is room), with an ellipsis
// where text was left out.
std::string text_excerpt(std::string_view text, size_t position);
// The excerpts of both texts where they start to differ.
std::pair<std::string, std::string> typed_mismatch_excerpts(std::string_view expected, std::string_view read);

// A terminal program, whose screen is no field.
bool act_terminal_app(std::string_view app);
// An application of a Windows host that takes typed text better from the clipboard.
bool act_prefers_paste_app(std::string_view app, bool apple);

}  // namespace quil::agent
