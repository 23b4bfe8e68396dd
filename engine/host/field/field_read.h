#pragma once
// Reading the focused field for the agent's field line: the element with the keyboard focus in the
// window in front, its kind, name and flags, its caret and selection and an excerpt of its value of
// at most 2000 UTF-16 units around the caret (the field line shows less of it).
//
// Positions and lengths are UTF-16 units, as the field line counts them; the accessibility client's
// text calls count characters, and the conversion is made here from the texts read.
#include <cstddef>
#include <cstdint>

#include "agent_state.h"
#include "uia_session.h"

namespace kvx::host {

inline constexpr int32_t kFieldKeepUnits = 2000;
inline constexpr int32_t kFieldWholeUnits = 8192;

// 1 when a focused element inside `window` was read into out; 0 otherwise (out.present = 0).
int uia_read_focused_field(UiaSession* s, uint64_t window, FieldInfo* out);
// 0 only when the element's control type cannot be read.
int uia_read_field_element(UiaSession* s, quil::uia::Element& e, FieldInfo* out);
void uia_read_text_pattern(UiaSession* s, quil::uia::Element& e, FieldInfo* out, int selection_only);
// Keeps an excerpt of at most 2000 units around the caret and sets out->offset.
void field_store_value(FieldInfo* out, const char16_t* text, int32_t count, int32_t base);
// UTF-8 in at most n - 1 bytes, cut at a character boundary (a lone surrogate becomes U+FFFD).
void utf16_to_utf8_cut(char* out, size_t n, const char16_t* text, size_t len);
// The style bits of an edit window (class "Edit" or "RichEdit..." in any case), else 0.
uint32_t edit_window_style(UiaSession* s, uint64_t window);

}  // namespace kvx::host
