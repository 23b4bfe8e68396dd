// The typing rules and the host's reports without a host: the precheck, the not-empty rule, the check
// after typing with its forgiving comparison and excerpts, the tree and layout reply parsers, and
// what a session keeps of the field, tree and layout replies.
#include <gtest/gtest.h>

#include "quil/agent/reports.h"
#include "quil/agent/typed.h"

namespace quil::agent {
namespace {

// A field from the host's seven pieces: role, flags, selection, length, from, name, value.
FieldReport field(std::string_view line) {
  auto f = field_reply_parse_fields(line);
  EXPECT_TRUE(f) << line;
  return f.value_or(FieldReport{});
}

TEST(TypingPrecheck, ReasonsInTheirOrder) {
  struct Case {
    const char* field;
    const char* text;
    const char* reason;  // null: checkable
  } cases[] = {
      {"edit\tpassword\t\t\t0\tPin\t", "x", "a password field: its text is not read"},
      {"button\t-\t\t\t0\tOK\t", "x", "the focus is on a button, not on a text field"},
      {"edit\tnovalue\t0+0\t0\t0\tA\t", "x", "the focus is on a edit, not on a text field"},
      {"edit\treadonly\t0+0\t3\t0\tA\tabc", "x", "the field is read-only"},
      {"edit\t-\t\t3\t0\tA\tabc", "x", "the field does not tell where its caret is"},
      {"edit\t-\t0+0\t4\t0\tA\tabc", "x", "the field's text and length there do not agree"},
      {"edit\tcut\t0+0\t400\t100\tA\tabc", "x", nullptr},
      {"document\tmultiline\t0+0\t0\t0\tA\t", "a\tb", "a Tab moves the focus"},
      {"document\tmultiline\t0+0\t0\t0\tA\t", "a\nb", nullptr},
      {"edit\t-\t0+0\t0\t0\tA\t", "a\nb",
       "a Return submits a one-line field: type the text without it and press Return with key, then it is checked"},
      {"combobox\t-\t1+0\t2\t0\tA\t\xC3\xA9" "b", "x", nullptr},  // é counts one UTF-16 unit
  };
  for (const Case& c : cases) {
    auto why = typing_precheck(field(c.field), c.text);
    if (c.reason)
      EXPECT_EQ(why.value_or("<none>"), c.reason) << c.field;
    else
      EXPECT_FALSE(why) << c.field << ": " << *why;
  }
}

TEST(NotEmptyRule, RefusesOnlyBesideUnselectedTextOfAOneLineField) {
  const FieldReport three = field("edit\t-\t3+0\t3\t0\tName\tabc");
  struct Case {
    const char* field;
    bool append;
    bool refused;
  } cases[] = {
      {"edit\t-\t3+0\t3\t0\tName\tabc", false, true},
      {"edit\t-\t3+0\t3\t0\tName\tabc", true, false},
      {"edit\tmultiline\t3+0\t3\t0\tName\tabc", false, false},
      {"document\t-\t3+0\t3\t0\tName\tabc", false, false},
      {"edit\t-\t0+3\t3\t0\tName\tabc", false, false},  // all selected: typing replaces it
      {"edit\t-\t0+0\t0\t0\tName\t", false, false},
      {"edit\tcut\t3+0\t300\t0\tName\tabc", false, true},
  };
  for (const Case& c : cases) {
    const FieldReport f = field(c.field);
    EXPECT_EQ(act_element_filter(&f, c.append, std::nullopt) != nullptr, c.refused) << c.field;
  }
  // What the agent's own typing left may be typed on; once it reads otherwise, no more.
  EXPECT_EQ(act_element_filter(&three, false, three), nullptr);
  EXPECT_NE(act_element_filter(&three, false, field("edit\t-\t2+0\t2\t0\tName\tab")), nullptr);
  EXPECT_EQ(act_element_filter(nullptr, false, std::nullopt), nullptr);
  EXPECT_EQ(field_not_empty_message(three, true),
            "the field already holds \"abc\" and none of it is selected: nothing was typed, it would have gone next "
            "to that text. To replace it, select it (click into the field, then key cmd+a with window) and type "
            "again; to add to it, call type again with append: true");
}

TEST(TypedCheck, Outcomes) {
  using K = TypedCheck::Kind;
  struct Case {
    const char* before;
    const char* typed;
    const char* after;
    K kind;
    const char* detail;  // the reason, or "expected|read"
  } cases[] = {
      {"edit\t-\t0+0\t0\t0\tA\t", "hello", "edit\t-\t5+0\t5\t0\tA\thello", K::verified, ""},
      {"edit\t-\t1+0\t2\t0\tA\tab", "X", "edit\t-\t2+0\t3\t0\tA\taXb", K::verified, ""},
      {"edit\t-\t1+0\t2\t0\tA\tab", "X", "edit\t-\t2+0\t3\t0\tA\taYb", K::mismatch, "\"aXb\"|\"aYb\""},
      {"edit\t-\t0+2\t2\t0\tA\tab", "X", "edit\t-\t1+0\t1\t0\tA\tX", K::verified, ""},
      {"edit\t-\t6+0\t6\t0\tA\tabcdef", "x", "edit\t-\t3+0\t3\t0\tA\tabc", K::mismatch, "\"abcdefx\"|\"abc\""},
      {"edit\t-\t0+0\t0\t0\tA\t", "hel", "edit\t-\t3+2\t5\t0\tA\thello", K::verified, ""},  // offered completion
      {"edit\t-\t0+0\t0\t0\tA\t", "hello. world", "edit\t-\t12+0\t12\t0\tA\tHello. World", K::verified, ""},
      {"edit\tcut\t104+0\t104\t100\tA\ttail", "!", "edit\tcut\t105+0\t105\t103\tA\tl!", K::verified, ""},
      {"edit\tcut\t104+0\t104\t100\tA\ttail", "!", "edit\tcut\t105+0\t105\t105\tA\t", K::unverifiable,
       "the field is long: the part the host tells does not show all that was typed"},
      {"edit\t-\t0+0\t0\t0\tA\t", "x", "edit\t-\t1+0\t1\t0\tB\tx", K::unverifiable,
       "the focus moved to another element while typing"},
      {"edit\t-\t0+0\t0\t0\tA\t", "x", "edit\t-\t\t\t0\tA\tx", K::unverifiable,
       "the field does not tell where its caret is"},
      {"edit\t-\t0+0\t0\t0\tA\t", "x", "edit\t-\t1+0\t2\t0\tA\tx", K::unverifiable,
       "the field's text and length there do not agree"},
      {"edit\tcut\t5+0\t10\t8\tA\tab", "x", "edit\tcut\t6+0\t11\t0\tA\tabcdefghijk", K::unverifiable,
       "the field did not show its caret"},
      // A character beyond the first plane counts two UTF-16 units on both sides.
      {"edit\t-\t2+0\t2\t0\tA\t\xF0\x9F\x98\x80", "a", "edit\t-\t3+0\t3\t0\tA\t\xF0\x9F\x98\x80" "a", K::verified, ""},
  };
  for (const Case& c : cases) {
    const TypedCheck r = typed_check(field(c.before), c.typed, field(c.after));
    EXPECT_EQ(r.kind, c.kind) << c.before << " + " << c.typed << " -> " << c.after;
    if (c.kind == K::unverifiable) {
      EXPECT_EQ(r.reason, c.detail);
    } else if (c.kind == K::mismatch) {
      EXPECT_EQ("\"" + r.expected + "\"|\"" + r.read + "\"", c.detail);
    }
  }
  const TypedCheck m = typed_check(field(cases[2].before), "X", field(cases[2].after));
  EXPECT_EQ(text_mismatch_message(m, false),
            "the field reads \"aYb\", not \"aXb\": keys were lost or changed there. Nothing after this was done. "
            "Select the field's text (click into it, then key ctrl+a with window) and type it again; if it was "
            "method keys, use unicode or paste");
  EXPECT_EQ(text_mismatch_message(TypedCheck{}, false), "");
}

TEST(TypedTextMatches, WhatFieldsDoToTypedText) {
  struct Case {
    const char* expected;
    const char* read;
    bool at_start;
    bool match;
  } cases[] = {
      {"hello. world", "Hello. World", true, true},
      {"hello. world", "Hello. World", false, false},  // only the W may be a capital off the start
      {"hello. world", "hello. World", false, true},
      {"e.g.x", "e.g.X", false, false},  // no blank after the full stop
      {"line\nnext", "line\nNext", false, true},
      {"\xC3\xBC" "ber", "\xC3\x9C" "ber", true, true},  // über, Über
      {"(a", "(a)", false, true},
      {"(a", "(a)b", false, false},
      {"say \"hi", "say \"hi\"", false, true},
      {"it's", "it\xE2\x80\x99s", false, true},
      {"a\xE2\x80\x93" "b", "a-b", false, true},          // en dash read back as a hyphen-minus
      {"a--b", "a\xE2\x80\x94" "b", false, true},         // em dash
      {"wait\xE2\x80\xA6", "wait...", false, true},       // ellipsis
      {"say \"hi\"", "say \xC2\xABhi\xC2\xBB", false, true},
      {"a\xC2\xA0" "b", "a b", false, true},
      {"a\r\nb\rc", "a\nb\nc", false, true},
      {"hello", "hello  \n", false, true},
      {"hello", "hell", false, false},
      {"hello", "help", false, false},
      {"", " )", false, true},
      {"ab", "a b", false, true},  // a blank the field put in is skipped
  };
  for (const Case& c : cases)
    EXPECT_EQ(typed_text_matches(c.expected, c.read, c.at_start), c.match) << c.expected << " / " << c.read;
}

TEST(TextExcerpt, PositionsOfA500CharacterText) {
  std::string text;
  for (int i = 0; i < 500; ++i) text += char('a' + i % 26);
  const std::string ell = "\xE2\x80\xA6";
  EXPECT_EQ(text_excerpt(text, 300), ell + text.substr(260, 160) + ell);
  EXPECT_EQ(text_excerpt(text, 10), text.substr(0, 160) + ell);
  EXPECT_EQ(text_excerpt(text, 499), ell + text.substr(340));
  EXPECT_EQ(text_excerpt("short", 3), "short");
  std::string other = text;
  other[300] = '#';
  auto [e, r] = typed_mismatch_excerpts(text, other);
  EXPECT_EQ(e, ell + text.substr(260, 160) + ell);
  EXPECT_EQ(r, ell + other.substr(260, 160) + ell);
}

TEST(AppTables, TerminalsAndPasteApps) {
  for (const char* t : {"WindowsTerminal.exe", "cmd.exe", "com.apple.Terminal", "dev.warp.Warp-Stable",
                        "net.kovidgoyal.kitty", "com.mitchellh.ghostty"})
    EXPECT_TRUE(act_terminal_app(t)) << t;
  for (const char* t : {"notepad.exe", "dev.warp", "gnome-terminal-x"}) EXPECT_FALSE(act_terminal_app(t)) << t;
  EXPECT_TRUE(act_prefers_paste_app("Notepad.exe", false));
  EXPECT_FALSE(act_prefers_paste_app("Notepad.exe", true));
  EXPECT_FALSE(act_prefers_paste_app("", false));
  EXPECT_FALSE(act_prefers_paste_app("code.exe", false));
}

// A field's value and a tree's texts read their escapes differently: the field keeps what it does
// not know, the tree drops the backslash.
TEST(Unescape, FieldValueAndTreeNameSideBySide) {
  struct Case {
    const char* raw;
    const char* in_field;
    const char* in_tree;
  } cases[] = {
      {"a\\tb", "a\tb", "a\tb"}, {"\\n\\r", "\n\r", "\n\r"}, {"\\q", "\\q", "q"},
      {"\\\\", "\\", "\\"},      {"x\\", "x\\", "x"},         {"plain", "plain", "plain"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(field(std::string("edit\t-\t0+0\t0\t\tA\t") + c.raw).value.value_or("<none>"), c.in_field) << c.raw;
    EXPECT_EQ(unescape_field(c.raw), c.in_tree) << c.raw;
  }
}

TEST(TreeReplyParse, HeaderElementsAndRejections) {
  const std::string head = "17\tok\t1920x1080\t2\tdepth,nodes\tfirefox\tA\\tB\n";
  // Parsed from a temporary: the elements' texts live in the reply, and in every copy of it.
  auto first = tree_reply_parse(head + "0\tbutton\t-\t10,20,,30,40\tSave\\\\\t\n1\tedit\tfocused,editable\t-5,+6,7,8\t\tv\\q\n");
  ASSERT_TRUE(first);
  std::optional<TreeReply> r = *first;
  first.reset();
  EXPECT_EQ(r->number, 17u);
  EXPECT_EQ(r->status, "ok");
  EXPECT_EQ(r->width, 1920u);
  EXPECT_EQ(r->height, 1080u);
  EXPECT_EQ(r->limits, (std::vector<std::string>{"depth", "nodes"}));
  EXPECT_EQ(r->title, "A\tB");
  ASSERT_EQ(r->elements.size(), 2u);
  const TreeElement& b = r->elements[0];
  EXPECT_EQ(std::vector<int32_t>(b.box, b.box + 4), (std::vector<int32_t>{10, 20, 30, 40}));
  EXPECT_TRUE(b.states.empty());
  EXPECT_EQ(b.name, "Save\\");
  const TreeElement& e = r->elements[1];
  EXPECT_EQ(e.depth, 1u);
  std::vector<std::string_view> states;
  for_each_state(e.states, [&](std::string_view st) { states.push_back(st); });
  EXPECT_EQ(states, (std::vector<std::string_view>{"focused", "editable"}));
  EXPECT_EQ(std::vector<int32_t>(e.box, e.box + 4), (std::vector<int32_t>{-5, 6, 7, 8}));
  EXPECT_EQ(e.value, "vq");
  EXPECT_TRUE(split_list_field("").empty());
  EXPECT_EQ(split_list_field("a,,b"), (std::vector<std::string>{"a", "", "b"}));

  const char* rejected[] = {
      "17\tok\t1920x\t0\t-\tapp\ttitle",
      "17\tok\t1920x1080x2\t0\t-\tapp\ttitle",
      "17\tok\t1920\t0\t-\tapp\ttitle",
      "17\tok\t1920x1080\t0\t-\tapp",
      "-17\tok\t1920x1080\t0\t-\tapp\ttitle",
      "+\tok\t1920x1080\t0\t-\tapp\ttitle",
      "17\tok\t1920x1080\t1\t-\tapp\ttitle\n0\tbutton\t-\t1,2,3\tA\t",
      "17\tok\t1920x1080\t1\t-\tapp\ttitle\n0\tbutton\t-\t1,2,3,4,5\tA\t",
      "17\tok\t1920x1080\t1\t-\tapp\ttitle\n0\tbutton\t-\t1,2,3,4\tA",
      "17\tok\t1920x1080\t1\t-\tapp\ttitle\nx\tbutton\t-\t1,2,3,4\tA\t",
      "17\tok\t4294967296x1\t0\t-\tapp\ttitle",
  };
  for (const char* text : rejected) EXPECT_FALSE(tree_reply_parse(text)) << text;
  // Boxes: four plain numbers, and what else the host's text may hold around them (pieces that are
  // no number are skipped).
  const std::pair<const char*, std::vector<int32_t>> boxes[] = {
      {"-1,-2,2147483647,-2147483648", {-1, -2, 2147483647, -2147483648}},
      {"1,2,3,4,", {1, 2, 3, 4}},
      {",1,2,3,4", {1, 2, 3, 4}},
      {"1,x,2,3,4", {1, 2, 3, 4}},
      {"1, 2,3,4,5", {1, 3, 4, 5}},
      {"+1,+2,3,4", {1, 2, 3, 4}},
      {"00000000001,-0,0000000000000000000000042,-7", {1, 0, 42, -7}},
  };
  for (const auto& [box, want] : boxes) {
    auto one = tree_reply_parse(head + "0\tpane\t-\t" + box + "\tP\t\n");
    ASSERT_TRUE(one) << box;
    EXPECT_EQ(std::vector<int32_t>(one->elements[0].box, one->elements[0].box + 4), want) << box;
  }
  for (const char* box : {"1,2,3", "1,2,3,2147483648", "1,2,3,-2147483649", "1,2,3,9999999999", "1,2,3,-",
                          "1,2,3,4,5", "1,2,3,4x"})
    EXPECT_FALSE(tree_reply_parse(head + "0\tpane\t-\t" + box + "\tP\t\n")) << box;

  auto plus = tree_reply_parse("+9\tnone\t0x0\t\t-\t\t\n\n");
  ASSERT_TRUE(plus);
  EXPECT_EQ(plus->number, 9u);
  EXPECT_TRUE(plus->elements.empty());
}

TEST(LayoutReplyParse, Table) {
  struct Case {
    const char* text;
    const char* now;
    std::vector<std::string> available;
    std::optional<uint64_t> number;
  } cases[] = {
      {"? en,ru", "", {"en", "ru"}, std::nullopt},
      {"en en,,ru 7", "en", {"en", "ru"}, 7},
      {"ru en,ru x", "ru", {"en", "ru"}, std::nullopt},
      {"de", "de", {}, std::nullopt},
      {"de en,de +12 more", "de", {"en", "de"}, 12},
      {"de en,de -1", "de", {"en", "de"}, std::nullopt},
      {"de en,de 18446744073709551616", "de", {"en", "de"}, std::nullopt},
      {"", "", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const LayoutReply r = layout_reply_parse(c.text);
    EXPECT_EQ(r.now, c.now) << c.text;
    EXPECT_EQ(r.available, c.available) << c.text;
    EXPECT_EQ(r.number, c.number) << c.text;
  }
}

TEST(HostReports, KeepsTheNewestAnswers) {
  HostReports reports;
  EXPECT_FALSE(reports.field_supported());
  // A bad number drops the answer but still tells the host reports fields.
  reports.on_field("x\tedit\t-\t0+0\t0\t0\tA\t", true);
  EXPECT_TRUE(reports.field_supported());
  reports.on_field("9\t", true);
  ASSERT_TRUE(reports.field_answer(9));
  EXPECT_FALSE(*reports.field_answer(9));  // answered: nothing has the focus
  for (uint64_t n = 10; n < 18; ++n) reports.on_field(std::to_string(n) + "\tedit\t-\t0+0\t0\t0\tA\t", true);
  EXPECT_FALSE(reports.field_answer(9));  // the ninth pushed it out
  EXPECT_TRUE(reports.field_answer(10));
  ASSERT_TRUE(reports.current_field());
  reports.on_field("edit\t-\t0+0\t0\t0", false);  // five pieces: no field
  EXPECT_FALSE(reports.current_field());

  for (int n = 1; n <= 5; ++n) reports.on_tree(std::to_string(n) + "\tok\t10x10\t0\t-\tapp\ttitle");
  EXPECT_FALSE(reports.find_tree(1));
  EXPECT_TRUE(reports.find_tree(2));
  reports.on_tree("6\tok\t10x10\t0\t-\tapp");  // malformed: not kept
  EXPECT_FALSE(reports.find_tree(6));

  EXPECT_FALSE(reports.layout_now());
  for (int n = 1; n <= 9; ++n) reports.on_layout("en en,ru " + std::to_string(n), true);
  EXPECT_FALSE(reports.layout_answer(1));
  EXPECT_TRUE(reports.layout_answer(2));
  reports.on_layout("ru en,ru 50", false);  // a report of the layout now is no answer
  EXPECT_FALSE(reports.layout_answer(50));
  EXPECT_EQ(reports.layout_now()->now, "ru");
}

}  // namespace
}  // namespace quil::agent
