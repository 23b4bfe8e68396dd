// The pill's open/collapse placement on a 1920-pixel monitor and the input region's rounded corners.
#include <gtest/gtest.h>

#include <limits>

#include "quil/desktop/session_pill/pill.h"
#include "quil/desktop/session_pill/private_window.h"

using namespace quil::desktop;

namespace {

constexpr int32_t kL = 8, kR = 1912;  // monitor 0 .. 1920, margins of 8 at scale 1

}  // namespace

TEST(PillPlace, OpensAnchoredInsideTheMonitorAndCollapsesBack) {
  struct Case {
    int32_t x;
    PillAnchor anchor;
    int32_t open_x;
  };
  for (const Case& c : {Case{922, PillAnchor::centre, 690}, Case{20, PillAnchor::start, 20},
                        Case{1830, PillAnchor::end, 1366}}) {
    PillPlacement p;
    const PillPlaceResult open = pill_place(p, true, c.x, 76, 1.0, kL, kR);
    EXPECT_EQ(open.geometry.anchor, c.anchor) << c.x;
    EXPECT_EQ(open.geometry.width, 540) << c.x;
    EXPECT_EQ(open.geometry.dot_inset, 16);
    ASSERT_TRUE(open.move);
    EXPECT_EQ(open.x, c.open_x) << c.x;
    // Open twice: nothing moves, the stored anchor and width answer.
    const PillPlaceResult again = pill_place(p, true, open.x, 540, 1.0, kL, kR);
    EXPECT_FALSE(again.move);
    EXPECT_EQ(again.geometry.anchor, c.anchor);
    EXPECT_EQ(again.geometry.width, 540);
    const PillPlaceResult closed = pill_place(p, false, open.x, 540, 1.0, 0, 0);
    ASSERT_TRUE(closed.move);
    EXPECT_EQ(closed.x, c.x) << "collapsing comes back to where it opened from";
    EXPECT_EQ(closed.geometry.to_json().as_object().at("anchor").as_string(), "centre");
    EXPECT_EQ(closed.geometry.width, 76);
  }
}

TEST(PillPlace, CollapsingACollapsedPillAndOpeningBeforeTheCollapseLanded) {
  PillPlacement p;
  const PillPlaceResult idle = pill_place(p, false, 922, 76, 1.0, 0, 0);
  EXPECT_FALSE(idle.move);
  EXPECT_EQ(quil::json::compact_text(idle.geometry.to_json()), R"({"anchor":"centre","dotInset":16,"width":76})");

  (void)pill_place(p, true, 922, 76, 1.0, kL, kR);
  (void)pill_place(p, false, 690, 540, 1.0, 0, 0);
  // The window still reports its open place and width: the remembered collapsed place is used.
  const PillPlaceResult reopen = pill_place(p, true, 690, 540, 1.0, kL, kR);
  EXPECT_EQ(reopen.geometry.anchor, PillAnchor::centre);
  EXPECT_EQ(reopen.x, 690);
  // At another scale the remembered x does not apply (the width still does).
  PillPlacement q;
  (void)pill_place(q, true, 922, 76, 1.0, kL, kR);
  (void)pill_place(q, false, 690, 540, 1.0, 0, 0);
  const PillPlaceResult scaled = pill_place(q, true, 100, 1080, 2.0, kL, kR);
  EXPECT_EQ(scaled.geometry.anchor, PillAnchor::start);
  EXPECT_EQ(scaled.x, 100);
}

TEST(PillPlace, TruncationSaturates) {
  EXPECT_EQ(pill_t(-1.9), -1);
  EXPECT_EQ(pill_t(1e12), INT32_MAX);
  EXPECT_EQ(pill_t(-1e12), INT32_MIN);
  EXPECT_EQ(pill_t(std::nan("")), 0);
}

TEST(InputRegion, RoundedCornersBecomeScanLinesInsideTheRectangle) {
  const quil::shell::Shell::PagePlace place{0, 0, 1};
  const auto rects = input_region_rects({{{10, 20, 100, 40, 8}}, {{0, 0, 0, 5, 0}}, {{0, 0, 5, 5, 0}}}, place);
  auto inside = [&](int x, int y) {
    for (const auto& r : rects)
      if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return true;
    return false;
  };
  EXPECT_TRUE(inside(60, 40));
  EXPECT_TRUE(inside(18, 20)) << "the top edge past the corner";
  EXPECT_FALSE(inside(10, 20)) << "the corner itself lets clicks through";
  EXPECT_FALSE(inside(109, 59));
  EXPECT_TRUE(inside(10, 40));
  EXPECT_FALSE(inside(110, 40));
  EXPECT_TRUE(inside(4, 4)) << "the square rectangle";
  for (const auto& r : rects) {
    EXPECT_GE(r.x, 0);
    EXPECT_LE(r.x + r.width, 110);
    EXPECT_GT(r.width, 0);
  }
  // The page's CSS pixels meet the window's pixels at the page's place and ratio.
  const auto scaled = input_region_rects({{{1, 2, 3, 4, 0}}}, quil::shell::Shell::PagePlace{5, 6, 2});
  ASSERT_EQ(scaled.size(), 1u);
  EXPECT_EQ(scaled[0].x, 7);
  EXPECT_EQ(scaled[0].y, 10);
  EXPECT_EQ(scaled[0].width, 6);
  EXPECT_EQ(scaled[0].height, 8);
  // Numbers out of any sensible range stay bounded.
  const auto huge = input_region_rects({{{0, 0, 1e300, 1e300, 1e300}}}, place);
  EXPECT_LE(huge.size(), 2u * 100000u + 1u);
}

TEST(PagePointer, WindowPixelsBecomeThePagesCssPixels) {
  using Place = quil::shell::Shell::PagePlace;
  struct Case {
    const char* what;
    double x, y;
    Place place;
    double css_x, css_y;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Case& c : {
           Case{"page at the window's origin", 30, 12, Place{0, 0, 1}, 30, 12},
           Case{"scale 2: half the pixels", 60, 24, Place{0, 0, 2}, 30, 12},
           Case{"a toolkit margin moves the page", 38, 22, Place{8, 10, 1}, 30, 12},
           Case{"outside the window stays outside the page", -5, 300, Place{0, 0, 1}, -5, 300},
           Case{"a ratio of none counts as 1", 30, 12, Place{0, 0, 0}, 30, 12},
           Case{"a ratio that is not a number counts as 1", 30, 12, Place{0, 0, nan}, 30, 12},
           Case{"an absurd ratio counts as 1", 30, 12, Place{0, 0, 1e9}, 30, 12},
       }) {
    const auto [x, y] = page_point(c.x, c.y, c.place);
    EXPECT_DOUBLE_EQ(x, c.css_x) << c.what;
    EXPECT_DOUBLE_EQ(y, c.css_y) << c.what;
  }
}
