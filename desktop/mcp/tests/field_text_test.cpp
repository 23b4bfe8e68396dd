// The text of the focused field: notes, positions and the quoting of its value.
#include <gtest/gtest.h>

#include "quil/agent/field_text.h"

using namespace quil::agent;

namespace {
FocusedField field(std::string role, std::string name = {}) {
  FocusedField f;
  f.role = std::move(role);
  f.name = std::move(name);
  return f;
}
}  // namespace

TEST(FocusedFieldText, PasswordHidesEverything) {
  FocusedField f = field("edit", "Password");
  f.password = true;
  f.value = "secret";
  f.selection = {{0, 3}};
  f.readonly = true;
  EXPECT_EQ(focused_field_text(f), "field edit \u00ABPassword\u00BB (a password: its text is not read)");
}

TEST(FocusedFieldText, NotesAndPositions) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::pair<uint64_t, uint64_t>> selection;
    std::optional<uint64_t> length, from;
    bool readonly, cut;
    const char* text;
  } cases[] = {
      {"hello", {{5, 0}}, 5, {}, false, false, R"(field edit "hello" (caret at 5 of 5, nothing selected))"},
      {"hello", {{0, 5}}, 5, {}, false, false, R"(field edit "hello" (all 5 selected))"},
      {"hello", {{0, 5}}, {}, {}, false, false, R"(field edit "hello" (selected 0..5))"},
      {"hello", {{0, 0}}, 5, {}, false, false, R"(field edit "hello" (caret at 0 of 5, nothing selected))"},
      {"0123456789", {{2, 3}}, 10, {}, false, false, R"(field edit "0123456789" (selected 2..5 of 10))"},
      {"0123456789", {{0, 3}}, 10, {}, true, false, R"(field edit "0123456789" (selected 0..3 of 10, read-only))"},
      {"", {{0, 0}}, 0, {}, false, false, R"(field edit "" (caret at 0 of 0, nothing selected))"},
      {"abcdefg", {}, 7, {}, false, false, R"(field edit "abcdefg" (7 long))"},
      {"abc", {}, {}, {}, false, false, R"(field edit "abc")"},
      {{}, {}, {}, {}, true, false, "field edit (read-only)"},
      {{}, {{1, 1}}, 9, {}, false, false, "field edit"},
      {"abc", {}, {}, {}, false, true, R"(field edit "abc" (showing a part around the caret))"},
      {std::string(40, 'x'), {{120, 0}}, 5000, 100, false, true,
       R"(field edit "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx" (caret at 120 of 5000, nothing selected, showing 100..140 of 5000))"},
      {std::string(40, 'x'), {}, {}, 100, false, true,
       R"(field edit "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx" (showing 100..140))"},
      {"\U0001F600", {}, {}, 7, false, true, "field edit \"\U0001F600\" (showing 7..9)"},
  };
  for (const auto& c : cases) {
    FocusedField f = field("edit");
    f.value = c.value;
    f.selection = c.selection;
    f.length = c.length;
    f.from = c.from;
    f.readonly = c.readonly;
    f.cut = c.cut;
    EXPECT_EQ(focused_field_text(f), c.text);
  }
  FocusedField named = field("document", "Notes");
  named.value = "a";
  EXPECT_EQ(focused_field_text(named), "field document \u00ABNotes\u00BB \"a\"");
  EXPECT_EQ(focused_field_text(field("button", "")), "field button");
}

TEST(FocusedFieldText, ValueQuoting) {
  struct Case {
    std::string value;
    const char* quoted;
  } cases[] = {
      {"line\n\"two\"", R"("line\n\"two\"")"},
      {"a\tb\rc\\d", R"("a\tb\rc\\d")"},
      {std::string("x\0y", 3), R"("x\0y")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"it's /ok/", R"("it's /ok/")"},
      {"\u00e9t\u00e9 \u0436 \U0001F600", "\"\u00e9t\u00e9 \u0436 \U0001F600\""},  // printable: as they are
      {"e\u0301", R"("e\u{301}")"},                                              // a combining mark
      {"a\u200bb\u00adc", R"("a\u{200b}b\u{ad}c")"},                             // format characters
      {"a\u00a0b\u2028c", R"("a\u{a0}b\u{2028}c")"},                             // separators other than space
      {"\U000E0001\uE000", R"("\u{e0001}\u{e000}")"},                            // a tag, private use
      {"\xF4\x8F\xBF\xBF", R"("\u{10ffff}")"},                                   // unassigned
  };
  for (const auto& c : cases) {
    std::string out;
    debug_quoted(c.value, out);
    EXPECT_EQ(out, c.quoted);
  }
  EXPECT_EQ(utf16_length("a\u00e9\u0436\U0001F600"), 5u);
}
