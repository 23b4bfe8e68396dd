// The inspection's plain parts: the request, cleaning texts, mapping and filtering one element, the
// limits, and the reply text.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "inspect.h"

namespace kvx::host {
namespace {

struct Parsed {
  const char* text;
  int ok;
  const char* id;
  int has_region;
  int32_t region[4];
};

TEST(InspectRequest, ParsesIdsAndRegions) {
  const Parsed cases[] = {
      {"17", 1, "17", 0, {}},
      {"17 ", 1, "17", 0, {}},
      {"17   10,10,50,20", 1, "17", 1, {10, 10, 50, 20}},
      {"17 -5,-5,5,5", 1, "17", 1, {-5, -5, 5, 5}},
      {"12345678901234567890123", 1, "12345678901234567890123", 0, {}},
      {"17 10,10,5,20", 0, "", 0, {}},             // x0 is not below x1
      {"17 10,20,50,20", 0, "", 0, {}},            // y0 is not below y1
      {"a17", 0, "", 0, {}},                        // starts with a letter
      {"123456789012345678901234", 0, "", 0, {}},  // 24 digits
      {"", 0, "", 0, {}},
      {"17x", 0, "", 0, {}},
      {"17 10,10,50", 0, "", 0, {}},
      {"17 10,10,50,20 ", 0, "", 0, {}},  // nothing after the region
      {"17 10,10,50,20,1", 0, "", 0, {}},
      {"17 0,0,2147483647,2147483647", 1, "17", 1, {0, 0, 2147483647, 2147483647}},
      {"17 0,0,2147483648,10", 0, "", 0, {}},  // beyond 32 bits
      {"17 -2147483649,0,10,10", 0, "", 0, {}},
      {"17 0,0,99999999999999999999,10", 0, "", 0, {}},
  };
  for (const auto& c : cases) {
    char id[24] = "x";
    int32_t region[4] = {};
    int32_t has = -1;
    EXPECT_EQ(inspect_parse_request(c.text, id, region, &has), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_STREQ(id, c.id) << c.text;
    EXPECT_EQ(has, c.has_region) << c.text;
    if (has) {
      for (int i = 0; i < 4; ++i) EXPECT_EQ(region[i], c.region[i]) << c.text;
    }
  }
}

TEST(InspectText, CleansEscapesAndCuts) {
  struct Case {
    const char* in;
    size_t n;
    const char* out;
    int cut;
  } cases[] = {
      {"  \t Save  ", 101, "Save", 0},
      {"a\tb\\c\nd\re", 101, "a\\tb\\\\c\\nd\\re", 0},
      {"x\x01y\x7fz", 101, "x y z", 0},
      {"bad \xff byte", 101, "bad ? byte", 0},
      {"\xc3\xa9t\xc3\xa9", 101, "\xc3\xa9t\xc3\xa9", 0},
      {"\xc3(", 101, "?(", 0},       // a broken sequence is one byte
      {"abcdef", 4, "abc", 1},        // three bytes fit in four
      {"ab\xc3\xa9", 4, "ab", 1},     // the character does not fit: stop before it
      {"ab\tc", 4, "ab", 1},          // nor does an escape
      {"ab  ", 101, "ab", 0},         // trailing spaces go
  };
  for (const auto& c : cases) {
    char out[128];
    EXPECT_EQ(text_clean_into(out, c.n, c.in), c.cut) << c.in;
    EXPECT_STREQ(out, c.out) << c.in;
  }
}

InspectTransform full_hd() {
  InspectTransform t;
  t.screen_w = 1920;
  t.screen_h = 1080;
  t.pic_w = 1920;
  t.pic_h = 1080;
  return t;
}

std::unique_ptr<InspectWalk> walk(const InspectTransform& t = full_hd(), const int32_t* region = nullptr) {
  std::unique_ptr<InspectWalk> w(inspect_walk_new());
  inspect_walk_init(w.get(), t, region, 0);
  return w;
}

ElementData element(const char* kind, const char* name, double l, double t, double r, double b, uint32_t flags = 0,
                    const char* value = "") {
  ElementData e;
  e.kind = kind;
  e.name = name;
  e.value = value;
  e.flags = flags;
  e.rect[0] = l, e.rect[1] = t, e.rect[2] = r, e.rect[3] = b;
  return e;
}

TEST(InspectElement, MapsRectanglesIntoThePicture) {
  InspectTransform t = full_hd();
  t.origin_x = 1920;  // the second monitor
  t.pic_w = 960;
  t.pic_h = 540;
  auto w = walk(t);
  auto e = element("button", "OK", 1920 + 101, 11, 1920 + 201, 31);
  ASSERT_EQ(inspect_add_element(w.get(), -1, &e), 0);
  const auto& n = w->nodes[0];
  EXPECT_EQ(n.x0, 50);  // floor(50.5)
  EXPECT_EQ(n.y0, 5);
  EXPECT_EQ(n.x1, 101);  // ceil(100.5)
  EXPECT_EQ(n.y1, 16);
  // Half outside: clamped to the picture's edges.
  auto half = element("button", "Half", 1920 + 1800, 1000, 1920 + 2100, 1200);
  ASSERT_EQ(inspect_add_element(w.get(), -1, &half), 1);
  EXPECT_EQ(w->nodes[1].x1, 960);
  EXPECT_EQ(w->nodes[1].y1, 540);
  // A huge box clamps as a double before it becomes an integer; wholly outside is not listed.
  auto huge = element("pane", "Huge", -1e300, -1e300, 1e300, 1e300);
  ASSERT_EQ(inspect_add_element(w.get(), -1, &huge), 2);
  EXPECT_EQ(w->nodes[2].x0, 0);
  EXPECT_EQ(w->nodes[2].x1, 960);
  auto nan = element("pane", "NaN", 0.0 / 0.0, 0, 1920 + 100, 100);
  EXPECT_EQ(inspect_add_element(w.get(), -1, &nan), 3);  // left NaN counts as the edge 0
  auto outside = element("button", "Away", 0, 0, 100, 100);  // on the first monitor
  EXPECT_EQ(inspect_add_element(w.get(), 2, &outside), 2);
  EXPECT_EQ(w->visits, 5);
}

TEST(InspectElement, FiltersByContentRegionAndKind) {
  const int32_t region[4] = {100, 100, 200, 200};
  auto w = walk(full_hd(), region);
  auto in = element("text", "Inside", 150, 150, 160, 160);
  auto touching = element("text", "Edge", 200, 150, 260, 160);  // x0 == region x1: no overlap
  auto bare_custom = element("custom", "", 150, 150, 160, 160);
  auto bare_button = element("button", "", 150, 150, 160, 160);
  auto bare_but_checked = element("custom", "", 150, 150, 160, 160, kNodeChecked);
  auto empty_kind = element("", "Named", 150, 150, 160, 160);
  EXPECT_EQ(inspect_add_element(w.get(), -1, &in), 0);
  EXPECT_EQ(inspect_add_element(w.get(), 0, &touching), 0);
  EXPECT_EQ(inspect_add_element(w.get(), 0, &bare_custom), 0);
  EXPECT_EQ(inspect_add_element(w.get(), 0, &bare_button), 1);
  EXPECT_EQ(inspect_add_element(w.get(), 0, &bare_but_checked), 2);
  EXPECT_EQ(inspect_add_element(w.get(), 7, &empty_kind), 3);  // 7 is no listed node: top level
  EXPECT_STREQ(w->nodes[3].kind, "custom");
  EXPECT_EQ(w->nodes[3].parent, -1);
  EXPECT_EQ(w->nodes[1].depth, 1);
}

TEST(InspectElement, ValuesNamesAndPasswords) {
  auto w = walk();
  auto same = element("edit", "Search", 0, 0, 10, 10, 0, "Search");
  auto pass = element("edit", "Password", 0, 0, 10, 10, kNodePassword, "hunter2");
  std::string long_value(150, 'v');
  auto cut = element("edit", "Long", 0, 0, 10, 10, kNodeCut, long_value.c_str());
  auto carried = element("edit", "Short", 0, 0, 10, 10, kNodeCut, "short");
  auto spaced = element("menu item", "Open", 0, 0, 10, 10);
  ASSERT_EQ(inspect_add_element(w.get(), -1, &same), 0);
  ASSERT_EQ(inspect_add_element(w.get(), -1, &pass), 1);
  ASSERT_EQ(inspect_add_element(w.get(), -1, &cut), 2);
  ASSERT_EQ(inspect_add_element(w.get(), -1, &carried), 3);
  ASSERT_EQ(inspect_add_element(w.get(), -1, &spaced), 4);
  EXPECT_STREQ(w->nodes[0].value, "");
  EXPECT_STREQ(w->nodes[1].value, "");
  EXPECT_EQ(std::string(w->nodes[2].value), std::string(100, 'v'));
  EXPECT_TRUE(w->nodes[2].flags & kNodeCut);
  EXPECT_FALSE(w->nodes[3].flags & kNodeCut);  // the reader's cut flag is not carried
  EXPECT_STREQ(w->nodes[4].kind, "menu_item");
  char line[512];
  inspect_element_line(w->nodes[1], line);
  EXPECT_STREQ(line, "0\tedit\tpassword\t0,0,10,10\tPassword\t\n");
}

TEST(InspectLimits, NodesDepthSizeAndTime) {
  auto w = walk();
  for (int i = 0; i < 500; ++i) {
    const std::string name = "B" + std::to_string(i);
    auto e = element("button", name.c_str(), 0, 0, 10, 10);
    inspect_add_element(w.get(), -1, &e);
  }
  EXPECT_EQ(w->count, 300);
  EXPECT_EQ(w->limits, kLimitNodes);
  EXPECT_EQ(w->visits, 500);
  EXPECT_EQ(inspect_walk_may_go_on(w.get(), 0), 0);

  auto d = walk();
  int parent = -1;
  for (int i = 0; i < 40; ++i) {
    auto e = element("group", "level", 0, 0, 10, 10);
    parent = inspect_add_element(d.get(), parent, &e);
  }
  EXPECT_EQ(d->count, 32);
  EXPECT_EQ(d->nodes[31].depth, 31);
  EXPECT_TRUE(d->limits & kLimitDepth);

  auto s = walk();
  const std::string big(100, 'x'), other = "y" + big;
  int listed = 0;
  for (int i = 0; i < 300; ++i) {
    auto e = element("edit", big.c_str(), 0, 0, 10, 10, 0, other.c_str());
    if (inspect_add_element(s.get(), -1, &e) >= 0) ++listed;
  }
  EXPECT_TRUE(s->limits & kLimitSize);
  EXPECT_LE(s->text_used, kInspectMaxText);
  EXPECT_GT(s->text_used + 230, kInspectMaxText);
  EXPECT_EQ(listed, s->count);

  auto t = walk();
  EXPECT_EQ(inspect_walk_may_go_on(t.get(), kInspectBudgetUs - 1), 1);
  EXPECT_EQ(inspect_walk_may_go_on(t.get(), kInspectBudgetUs), 0);
  EXPECT_EQ(t->limits, kLimitTime);
  auto v = walk();
  v->visits = 3000;
  EXPECT_EQ(inspect_walk_may_go_on(v.get(), 0), 0);
  EXPECT_EQ(v->limits, kLimitVisits);
}

TEST(InspectReply, HeaderAndTreeOrder) {
  char out[4096];
  size_t n = inspect_format_reply(nullptr, "17", "off", "", "", out, sizeof out);
  EXPECT_EQ(std::string(out, n), "17\toff\t0x0\t0\t-\t\t\n");

  auto w = walk();
  auto a = element("window", "Top", 0, 0, 100, 100);
  auto b = element("button", "B1", 0, 0, 10, 10, kNodeFocused | kNodeChecked);
  auto c = element("list", "L", 0, 0, 10, 10);
  auto d = element("listitem", "I1", 0, 0, 10, 10, kNodeSelected);
  const int top = inspect_add_element(w.get(), -1, &a);
  inspect_add_element(w.get(), top, &b);
  const int list = inspect_add_element(w.get(), top, &c);
  inspect_add_element(w.get(), list, &d);
  w->limits |= kLimitNodes | kLimitDepth;
  n = inspect_format_reply(w.get(), "5", "ok", "app\tx", "T\xff", out, sizeof out);
  EXPECT_EQ(std::string(out, n),
            "5\tok\t1920x1080\t4\tnodes,depth\tapp\\tx\tT?\n"
            "0\twindow\t-\t0,0,100,100\tTop\t\n"
            "1\tbutton\tfocused,checked\t0,0,10,10\tB1\t\n"
            "1\tlist\t-\t0,0,10,10\tL\t\n"
            "2\tlistitem\tselected\t0,0,10,10\tI1\t\n");
  // A line that does not fit the rest of the output stops the lines.
  n = inspect_format_reply(w.get(), "5", "ok", "", "", out, 70);
  EXPECT_EQ(std::string(out, n), "5\tok\t1920x1080\t4\tnodes,depth\t\t\n0\twindow\t-\t0,0,100,100\tTop\t\n");
}

}  // namespace
}  // namespace kvx::host
