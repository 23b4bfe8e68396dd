#include <gtest/gtest.h>

#include "region.h"

using namespace kvx::viewer;

namespace {
// Whether pixel (x, y) is inside the region.
bool inside(const Region& r, int x, int y) {
  if (r.full) return true;
  for (const RegionRect& s : r.rects)
    if (x >= s.x && x < s.x + s.w && y >= s.y && y < s.y + s.h) return true;
  return false;
}
}  // namespace

TEST(ViewerRegion, NoRadiusNoHoleMeansNoRegion) {
  RegionInput in;
  in.w = 300;
  in.h = 200;
  EXPECT_TRUE(region_spans(in).full);
}

TEST(ViewerRegion, RadiiAreCappedAtHalfTheSmallerSide) {
  RegionInput in;
  in.w = 100;
  in.h = 40;
  for (double& r : in.radii) r = 30;
  EXPECT_EQ(region_radius(in, 30), 20);
  const Region r = region_spans(in);
  ASSERT_FALSE(r.full);
  EXPECT_FALSE(inside(r, 0, 0));
  EXPECT_FALSE(inside(r, 99, 0));
  EXPECT_FALSE(inside(r, 0, 39));
  EXPECT_FALSE(inside(r, 99, 39));
  EXPECT_TRUE(inside(r, 50, 0));
  EXPECT_TRUE(inside(r, 0, 20));
  EXPECT_TRUE(inside(r, 20, 20));
  // Bands are y-x sorted and do not overlap.
  for (size_t i = 1; i < r.rects.size(); ++i) {
    const auto &a = r.rects[i - 1], &b = r.rects[i];
    EXPECT_TRUE(b.y > a.y || (b.y == a.y && b.x >= a.x + a.w));
  }
}

TEST(ViewerRegion, HolesAreCutWhereTheyOverlap) {
  RegionInput in;
  in.win_x = 100;
  in.win_y = 50;
  in.w = 200;
  in.h = 100;
  in.holes = {{400, 60, 20, 20, 0} /* wholly to the right */};
  Region r = region_spans(in);
  ASSERT_FALSE(r.full);
  EXPECT_EQ(r.rects.size(), 1u);  // one band: the whole window
  EXPECT_TRUE(inside(r, 199, 10));

  in.holes = {{90, 60, 30, 10, 0}};  // over the window's left edge: columns 0..19, rows 10..19
  r = region_spans(in);
  EXPECT_FALSE(inside(r, 0, 10));
  EXPECT_FALSE(inside(r, 19, 19));
  EXPECT_TRUE(inside(r, 20, 10));  // the box's own pixels only, none beside or below it
  EXPECT_TRUE(inside(r, 0, 20));
  EXPECT_TRUE(inside(r, 0, 9));

  in.holes = {{150, 80, 40, 40, 10}};  // rounded: its corners stay in the window
  r = region_spans(in);
  EXPECT_TRUE(inside(r, 50, 30));   // the hole's top-left corner pixel
  EXPECT_FALSE(inside(r, 70, 30));  // its top edge's middle
  EXPECT_FALSE(inside(r, 70, 50));
}

TEST(ViewerRegion, ScaleAppliesToRadiiAndHoles) {
  RegionInput in;
  in.w = 400;
  in.h = 400;
  in.scale = 2;
  in.holes = {{10, 10, 10, 10, 0}};
  const Region r = region_spans(in);
  EXPECT_FALSE(inside(r, 20, 20));
  EXPECT_FALSE(inside(r, 39, 39));
  EXPECT_TRUE(inside(r, 40, 40));
  EXPECT_TRUE(inside(r, 40, 20));
  EXPECT_TRUE(inside(r, 19, 19));
}
