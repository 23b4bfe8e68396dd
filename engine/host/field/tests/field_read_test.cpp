// Reading the focused field from fixture trees: the value excerpt around the caret in UTF-16 units,
// surrogate pairs at its edges, long documents through the text pattern, password fields, and focus
// outside the window in front.
#include <gtest/gtest.h>

#include <string>

#include "field_read.h"
#include "field_testing.h"

namespace kvx::host {
namespace {

using test::fixture_session;
using test::g_now;

std::string focused_in(const std::string& element, const std::string& window_extra = "") {
  return R"({"windows":[{"id":100,"pid":42)" + window_extra +
         R"(,"element":{"kind":"window","name":"W","children":[)" + element + "]}}]}";
}

std::unique_ptr<FieldInfo> read(const std::string& tree, int* result = nullptr, uint64_t window = 100) {
  auto s = fixture_session(tree);
  auto f = std::make_unique<FieldInfo>();
  const int r = uia_read_focused_field(s.get(), window, f.get());
  if (result) *result = r;
  return f;
}

TEST(FieldRead, ExcerptOfALongValueAroundTheCaret) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += static_cast<char>('a' + i % 26);
  int r = 0;
  auto f = read(focused_in(R"({"kind":"edit","name":"Notes","focused":true,"value":")" + text + R"(","text":")" +
                           text + R"(","caret":[4000,4000]})"),
                &r);
  ASSERT_EQ(r, 1);
  EXPECT_EQ(f->present, 1);
  EXPECT_STREQ(f->kind, "edit");
  EXPECT_STREQ(f->name, "Notes");
  EXPECT_EQ(f->length, 5000);
  EXPECT_EQ(f->caret, 4000);
  EXPECT_EQ(f->selection, 0);
  EXPECT_EQ(f->offset, 3000);
  EXPECT_EQ(std::string(f->value), text.substr(3000));
}

TEST(FieldRead, SurrogatePairsAtTheEdgesAreNeverSplit) {
  // 2999 units, a pair at units 2999-3000, then letters to 5000 units; the caret at unit 4000
  // (character 3999): the excerpt would start on the pair's second half, so it starts one earlier.
  const std::string smile = "\xF0\x9F\x98\x80";
  const std::string text = std::string(2999, 'a') + smile + std::string(1999, 'b');
  auto f = read(focused_in(R"({"kind":"edit","focused":true,"value":")" + text + R"(","text":")" + text +
                           R"(","caret":[3999,3999]})"));
  EXPECT_EQ(f->caret, 4000);
  EXPECT_EQ(f->offset, 2999);
  EXPECT_EQ(std::string(f->value), smile + std::string(1999, 'b'));
  // A pair across the excerpt's end: its first half is dropped with it.
  const std::string end_text = std::string(1999, 'a') + smile + std::string(100, 'c');
  auto g = read(focused_in(R"({"kind":"edit","focused":true,"value":")" + end_text + R"("})"));
  EXPECT_EQ(g->offset, 0);
  EXPECT_EQ(std::string(g->value), std::string(1999, 'a'));
  EXPECT_EQ(g->length, 2101);
}

TEST(FieldRead, LongDocumentThroughTheTextPattern) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += static_cast<char>('a' + i % 26);
  auto f = read(focused_in(R"({"kind":"document","focused":true,"text":")" + text + R"(","caret":[10000,10000]})"));
  EXPECT_EQ(f->present, 1);
  EXPECT_TRUE(f->flags & kFieldMultiLine);
  EXPECT_TRUE(f->flags & kFieldValueCut);
  EXPECT_EQ(f->caret, -1);  // more than 8192 units before the caret: unknown
  EXPECT_EQ(f->length, -1);
  // Without a known caret: 350 characters back, 150 on.
  EXPECT_EQ(f->offset, -1);
  EXPECT_EQ(std::string(f->value), text.substr(9650, 500));

  // A caret within the first 8192 units: 1000 characters on each side, the offset in units.
  auto g = read(focused_in(R"({"kind":"document","focused":true,"text":")" + text + R"(","caret":[5000,5002]})"));
  EXPECT_EQ(g->caret, 5000);
  EXPECT_EQ(g->selection, 2);
  EXPECT_EQ(g->offset, 4000);
  EXPECT_EQ(std::string(g->value), text.substr(4000, 2000));
  // A short document is read whole.
  auto h = read(focused_in(R"({"kind":"document","focused":true,"text":"line one\nline two","caret":[3,3]})"));
  EXPECT_EQ(h->length, 17);
  EXPECT_EQ(h->offset, 0);
  EXPECT_FALSE(h->flags & kFieldValueCut);
}

TEST(FieldRead, PasswordsAndUnreadableProperties) {
  struct Case {
    const char* element;
    const char* extra;
    uint32_t flags;
  } cases[] = {
      {R"({"kind":"edit","name":"Password","focused":true,"password":true,"value":"hunter2"})", "", kFieldPassword},
      {R"({"kind":"edit","name":"PIN","focused":true,"password":"unreadable","value":"1234"})", "", kFieldPassword},
      // An edit window with the password style bit.
      {R"({"kind":"edit","name":"Old","focused":true,"window":100,"value":"x"})", R"(,"class":"Edit","style":32)",
       kFieldPassword},
      {R"({"kind":"button","name":"OK","focused":true})", "", kFieldNoValue},
      {R"({"kind":"edit","name":"Stuck","focused":true,"value":"x","cost_us":2000000})", "", kFieldNoValue},
  };
  for (const auto& c : cases) {
    auto f = read(focused_in(c.element, c.extra));
    EXPECT_EQ(f->present, 1) << c.element;
    EXPECT_EQ(f->flags, c.flags) << c.element;
    EXPECT_STREQ(f->value, "") << c.element;
  }
  int r = 1;
  auto f = read(focused_in(R"({"name":"?","focused":true,"unreadable":["type"]})"), &r);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(f->present, 0);
}

TEST(FieldRead, FocusInsideOrOutsideTheWindowInFront) {
  // A focused element of another process (a browser's content process) inside the front window.
  const std::string tree = R"({"windows":[
      {"id":100,"pid":42,"element":{"kind":"window","name":"Browser","window":100,"children":[
        {"kind":"pane","pid":43,"children":[{"kind":"edit","name":"Search","pid":43,"focused":true,"value":"q"}]}]}},
      {"id":200,"pid":50,"element":{"kind":"window","name":"Other","window":200}}]})";
  int r = 0;
  auto inside = read(tree, &r, 100);
  EXPECT_EQ(r, 1);
  EXPECT_STREQ(inside->name, "Search");
  EXPECT_STREQ(inside->value, "q");
  auto outside = read(tree, &r, 200);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(outside->present, 0);
  // No focus at all.
  auto none = read(focused_in(R"({"kind":"edit","name":"Idle"})"), &r);
  EXPECT_EQ(r, 0);
}

TEST(FieldRead, Utf16ToUtf8CutsAtCharacters) {
  const char16_t text[] = {u'a', 0x00E9, 0xD83D, 0xDE00, u'b', 0xDC00};
  char out[16];
  utf16_to_utf8_cut(out, sizeof out, text, 6);
  EXPECT_STREQ(out, "a\xC3\xA9\xF0\x9F\x98\x80" "b\xEF\xBF\xBD");
  utf16_to_utf8_cut(out, 6, text, 6);  // 5 bytes: the pair's 4 do not fit after a and e-acute
  EXPECT_STREQ(out, "a\xC3\xA9");
}

}  // namespace
}  // namespace kvx::host
