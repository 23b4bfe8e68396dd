// The capture over a scripted source: monitor order and choice, rotated panels, changed rectangles
// and failures.
#include <gtest/gtest.h>

#include <cstring>

#include "capture.h"
#include "fake_source.h"
#include "x11_source.h"

using namespace quil::hostvideo;

namespace {

std::vector<uint8_t> numbered(int w, int h) {
  std::vector<uint8_t> p(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* q = &p[(size_t(y) * w + x) * 4];
      q[0] = uint8_t(x), q[1] = uint8_t(y), q[2] = uint8_t(x * 7 + y), q[3] = 255;
    }
  return p;
}

}  // namespace

TEST(Capture, MonitorsAreSortedAndChosen) {
  FakeCaptureSource src;
  src.monitor_list = {{0, {1920, 0, 3840, 1080}}, {1, {-1280, 200, 0, 1224}}, {2, {0, 0, 1920, 1080}},
                      {3, {1920, -1080, 3840, 0}}};
  src.whole = {-1280, -1080, 3840, 1224};
  const struct { int display; int want_output; CaptureRect want; int want_display; } cases[] = {
      {0, 2, {0, 0, 1920, 1080}, 0},           // the one at (0, 0) first
      {1, 1, {-1280, 200, 0, 1224}, 1},        // then by left edge
      {2, 3, {1920, -1080, 3840, 0}, 2},       // then by top edge
      {3, 0, {1920, 0, 3840, 1080}, 3},
      {7, 2, {0, 0, 1920, 1080}, 0},           // past the count: the main one
      {-1, -1, {-1280, -1080, 3840, 1224}, -1},  // all: the whole desktop
  };
  for (const auto& c : cases) {
    CaptureState cap;
    OpenReport rep;
    ASSERT_EQ(cap_screen_open(cap, src, c.display, &rep), 0);
    EXPECT_EQ(src.opened, c.want) << c.display;
    EXPECT_EQ(rep.display, c.want_display);
    EXPECT_EQ(rep.monitor_count, 4);
    if (c.want_output >= 0) {
      EXPECT_EQ(cap.monitors[size_t(rep.display)].output, c.want_output);
    }
  }
  CaptureState cap;
  OpenReport rep;
  ASSERT_EQ(cap_screen_open(cap, src, 1, &rep), 0);
  EXPECT_EQ(rep.log_line, "screen 1280x1024 (another of 4) via a test picture, turned 0 degrees");
}

TEST(Capture, OnlyEightMonitorsAndOddSizesRoundDown) {
  FakeCaptureSource src;
  for (int i = 0; i < 10; ++i) src.monitor_list.push_back({i, {i * 1001, 0, i * 1001 + 1001, 767}});
  CaptureState cap;
  OpenReport rep;
  ASSERT_EQ(cap_screen_open(cap, src, 0, &rep), 0);
  EXPECT_EQ(rep.monitor_count, 8);
  EXPECT_EQ(cap.width, 1000);
  EXPECT_EQ(cap.height, 766);
  // No monitors listed: one made of the whole screen.
  FakeCaptureSource none;
  none.whole = {0, 0, 800, 600};
  ASSERT_EQ(cap_screen_open(cap, none, 3, &rep), 0);
  EXPECT_EQ(rep.monitor_count, 1);
  EXPECT_EQ(none.opened, (CaptureRect{0, 0, 800, 600}));
}

TEST(Capture, RotatedPanelsComeOutUprightAndAllChanged) {
  const int w = 70, h = 130;  // portrait picture; the raw image is landscape for odd turns
  const auto upright = numbered(w, h);
  for (int rotation : {1, 2, 3}) {
    FakeCaptureSource src;
    src.rotation = rotation;
    src.monitor_list = {{0, {0, 0, w, h}}};
    CaptureState cap;
    OpenReport rep;
    ASSERT_EQ(cap_screen_open(cap, src, 0, &rep), 0);
    EXPECT_EQ(cap.rotation, rotation);
    src.set_picture(upright, w, h);
    EXPECT_EQ(src.raw_w, rotation == 2 ? w : h);
    ASSERT_EQ(cap_screen_grab(cap, src, 0), 1);
    EXPECT_EQ(cap.frame, upright) << "rotation " << rotation;
    EXPECT_TRUE(cap.changed.everything);
    // Even a small change marks everything changed on a turned panel.
    cap.changed.clear();
    src.pending.clear();
    cap_dirty_add(src.pending, 0, 1, 1, 2, 2);
    src.dirty = true;
    ASSERT_EQ(cap_screen_grab(cap, src, 0), 1);
    EXPECT_TRUE(cap.changed.everything);
    EXPECT_DOUBLE_EQ(cap.changed_area, double(w) * h);
  }
}

TEST(Capture, ChangedRectanglesAndTheirLimit) {
  FakeCaptureSource src;
  src.monitor_list = {{0, {0, 0, 64, 32}}};
  CaptureState cap;
  OpenReport rep;
  ASSERT_EQ(cap_screen_open(cap, src, 0, &rep), 0);
  src.set_picture(numbered(64, 32), 64, 32);
  ASSERT_EQ(cap_screen_grab(cap, src, 0), 1);  // the first picture: everything
  EXPECT_TRUE(cap.changed.everything);
  cap.changed.clear();
  EXPECT_EQ(cap_screen_grab(cap, src, 0), 0);  // nothing new

  src.fill(2, 3, 10, 7, 0xff0000ffu);
  src.fill(60, 30, 70, 40, 0xff00ff00u);  // runs past the picture: clipped
  ASSERT_EQ(cap_screen_grab(cap, src, 0), 1);
  ASSERT_EQ(cap.changed.rects.size(), 2u);
  EXPECT_EQ(cap.changed.rects[0], (CaptureRect{2, 3, 10, 7}));
  EXPECT_EQ(cap.changed.rects[1], (CaptureRect{60, 30, 64, 32}));
  EXPECT_DOUBLE_EQ(cap.changed_area, 8 * 4 + 4 * 2);
  uint32_t px;
  std::memcpy(&px, &cap.frame[(size_t(4) * 64 + 5) * 4], 4);
  EXPECT_EQ(px, 0xff0000ffu);

  // Rectangles add up until a video frame takes them; the 33rd makes it "everything".
  for (int i = 0; i < 30; ++i) cap_dirty_add(cap.changed, 0, i, 0, i + 1, 1);
  EXPECT_FALSE(cap.changed.everything);
  EXPECT_EQ(cap.changed.rects.size(), 32u);
  cap_dirty_add(cap.changed, 0, 0, 0, 0, 5);  // empty: ignored
  EXPECT_FALSE(cap.changed.everything);
  cap_dirty_add(cap.changed, 0, 40, 0, 41, 1);
  EXPECT_TRUE(cap.changed.everything);
  EXPECT_TRUE(cap.changed.rects.empty());
}

TEST(Capture, FailuresReachTheCaller) {
  FakeCaptureSource src;
  src.monitor_list = {{0, {0, 0, 64, 32}}};
  src.fail_opens = 1;
  CaptureState cap;
  OpenReport rep;
  EXPECT_EQ(cap_screen_open(cap, src, 0, &rep), -1);
  EXPECT_FALSE(cap.open);
  EXPECT_EQ(cap_screen_grab(cap, src, 0), -1);
  ASSERT_EQ(cap_screen_open(cap, src, 0, &rep), 0);
  src.grab_script = {-1};
  EXPECT_EQ(cap_screen_grab(cap, src, 0), -1);
}

TEST(Capture, PointerShapeFromPremultipliedArgb) {
  // 2x1: an opaque red pixel and a half-transparent premultiplied grey (0x80 of 0x40 -> 0x80 straight).
  const uint32_t argb[] = {0xffff0000u, 0x80404040u};
  auto shape = cursor_shape_from_argb(2, 1, 1, 0, argb);
  ASSERT_EQ(shape.size(), 8u + 8);
  EXPECT_EQ(std::vector<uint8_t>(shape.begin(), shape.begin() + 8), (std::vector<uint8_t>{2, 0, 1, 0, 1, 0, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(shape.begin() + 8, shape.end()),
            (std::vector<uint8_t>{0, 0, 255, 255, 0x80, 0x80, 0x80, 0x80}));
  const uint32_t clear[] = {0, 0, 0, 0};
  EXPECT_EQ(cursor_shape_from_argb(2, 2, 0, 0, clear), std::vector<uint8_t>(8, 0)) << "fully transparent: hidden";
  std::vector<uint32_t> big(129 * 4, 0xffffffffu);
  EXPECT_TRUE(cursor_shape_from_argb(129, 4, 0, 0, big.data()).empty());
  EXPECT_TRUE(cursor_shape_from_argb(0, 4, 0, 0, big.data()).empty());
  EXPECT_EQ(cursor_shape_from_argb(128, 4, 0, 0, big.data()).size(), 8u + 128 * 4 * 4);
}
