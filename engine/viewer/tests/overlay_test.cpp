#include <gtest/gtest.h>

#include <vector>

#include "overlay.h"

using namespace kvx::viewer;

TEST(ViewerOverlay, Easing) {
  EXPECT_EQ(ease(0.25, 0.1, 0.25, 1, -1), 0);
  EXPECT_EQ(ease(0.25, 0.1, 0.25, 1, 1.5), 1);
  EXPECT_NEAR(ease(0.42, 0, 0.58, 1, 0.5), 0.5, 1e-6);  // symmetric curve
  EXPECT_GT(ease(0.16, 1, 0.3, 1, 0.2), 0.5);           // the intro rises fast
}

TEST(ViewerOverlay, LightPointerAndRingUnderATestClock) {
  OverlayState s;
  ovl_state_init(s);
  // Active without input: light, no pointer.
  ovl_update(s, 1, 0, -1, -1, 0, 0, 10.0);
  OverlayFrame f = ovl_frame(s, 10.0 + 0.6);
  EXPECT_NEAR(f.light, 0.4, 1e-9);
  EXPECT_EQ(f.pointer_shown, 0);
  EXPECT_EQ(f.rate_class, 2);  // intro
  f = ovl_frame(s, 10.0 + 1.0);
  EXPECT_EQ(f.rate_class, 1);  // breathing
  // Strong raises the light from 0.4 to 1 over 0.6 s.
  ovl_update(s, 1, 1, -1, -1, 0, 0, 20.0);
  EXPECT_NEAR(ovl_frame(s, 20.0).light, 0.4, 1e-9);
  EXPECT_NEAR(ovl_frame(s, 20.6).light, 1.0, 1e-9);
  // A click before any position draws no ring.
  ovl_update(s, 1, 1, -1, -1, 1, 0, 21.0);
  EXPECT_EQ(ovl_frame(s, 21.1).ring_shown, 0);
  // First position: placed and faded in; a second one glides over 0.22 s.
  ovl_update(s, 1, 1, 100, 50, 1, 0, 22.0);
  f = ovl_frame(s, 22.0);
  EXPECT_EQ(f.pointer_shown, 1);
  EXPECT_EQ(f.pointer_x, 100);
  ovl_update(s, 1, 1, 200, 50, 1, 0, 23.0);
  f = ovl_frame(s, 23.1);
  EXPECT_GT(f.pointer_x, 100);
  EXPECT_LT(f.pointer_x, 200);
  EXPECT_EQ(ovl_frame(s, 23.3).pointer_x, 200);
  // A click: a ring for 0.45 s at the pointer.
  ovl_update(s, 1, 1, 200, 50, 2, 0, 24.0);
  f = ovl_frame(s, 24.1);
  EXPECT_EQ(f.ring_shown, 1);
  EXPECT_EQ(f.ring_x, 200);
  EXPECT_EQ(f.rate_class, 2);
  EXPECT_EQ(ovl_frame(s, 24.5).ring_shown, 0);
  // The agent goes: the light fades to 0 over 0.3 s and the pointer out over 0.3 s.
  ovl_update(s, 0, 0, 200, 50, 2, 0, 30.0);
  f = ovl_frame(s, 30.15);
  EXPECT_GT(f.light, 0);
  EXPECT_GT(f.pointer_visibility, 0);
  f = ovl_frame(s, 30.3);
  EXPECT_EQ(f.light, 0);
  EXPECT_EQ(f.pointer_shown, 0);
  EXPECT_EQ(f.rate_class, 0);
}

TEST(ViewerOverlay, ReducedMotionJumpsAndDrawsNoRing) {
  OverlayState s;
  ovl_state_init(s);
  ovl_update(s, 1, 0, 10, 10, 0, 1, 1.0);
  ovl_update(s, 1, 0, 300, 10, 1, 1, 2.0);
  const OverlayFrame f = ovl_frame(s, 2.01);
  EXPECT_EQ(f.pointer_x, 300);
  EXPECT_EQ(f.ring_shown, 0);
  EXPECT_EQ(f.along, 0.42);  // no intro, no breathing
  EXPECT_EQ(ovl_frame(s, 5.0).rate_class, 0);
}

TEST(ViewerOverlay, AFadeAsksForTheFastRateAtItsStartInstant) {
  // Each step starts a transition at `now`; the frame drawn at that very instant already animates, so
  // the render loop does not sit a slow-rate frame out before the fade starts.
  struct Step {
    int active, strong, x, y;
  };
  const struct {
    const char* what;
    std::vector<Step> before;
    Step step;
  } cases[] = {
      {"the light comes on", {}, {1, 0, -1, -1}},
      {"the light grows strong", {{1, 0, -1, -1}}, {1, 1, -1, -1}},
      {"the light and the pointer fade out", {{1, 1, 10, 10}}, {0, 0, 10, 10}},
      {"the pointer fades in", {{1, 1, -1, -1}}, {1, 1, 10, 10}},
  };
  for (const auto& c : cases) {
    OverlayState s;
    ovl_state_init(s);
    // Reduced motion: no intro or breathing to hide the transition's own class.
    for (const auto& b : c.before) ovl_update(s, b.active, b.strong, b.x, b.y, 0, 1, 1.0);
    ovl_update(s, c.step.active, c.step.strong, c.step.x, c.step.y, 0, 1, 5.0);
    EXPECT_EQ(ovl_frame(s, 5.0).rate_class, 2) << c.what;
    EXPECT_EQ(ovl_frame(s, 6.0).rate_class, 0) << c.what;
  }
}

TEST(ViewerOverlay, BandThicknessAndEdgePixels) {
  EXPECT_DOUBLE_EQ(ovl_band(100, 100, 1), 22);
  EXPECT_DOUBLE_EQ(ovl_band(4000, 3000, 1), 70);
  EXPECT_DOUBLE_EQ(ovl_band(600, 500, 1), 35);
  EXPECT_DOUBLE_EQ(ovl_band(100, 100, 2), 44);

  // A full light on a black 400 x 300 canvas: blue in the edge band, nothing in the middle.
  const int W = 400, H = 300;
  std::vector<uint8_t> c(size_t(W) * H * 4, 0);
  OverlayFrame f;
  f.light = 1;
  ASSERT_EQ(ovl_draw_canvas(c.data(), W, H, PlacedRect{0, 0, W, H}, W, H, 1, f, u""), 0);
  const uint8_t* top = &c[(size_t(0) * W + 200) * 4];
  EXPECT_GT(top[0], 80);           // blue
  EXPECT_GT(top[0], top[2] + 40);  // more blue than red
  const uint8_t* mid = &c[(size_t(150) * W + 200) * 4];
  EXPECT_EQ(mid[0], 0);
  const uint8_t* below_band = &c[(size_t(25) * W + 200) * 4];
  EXPECT_EQ(below_band[0], 0);  // the band is 22 px thick here
  EXPECT_EQ(c[3], 255);
}
