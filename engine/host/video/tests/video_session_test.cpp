// The video path end to end: a capture thread on a private X server sends to a viewer endpoint over
// loopback, the viewer decodes with openh264, and the picture matches the screen.
#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) would break its templates.
#include <X11/Xlib.h>

#include "screen_paint.h"
#include "video_session.h"
#include "xvfb.h"

using namespace quil::hostvideo;

using quil::testing::paint;
using quil::testing::paint_text;
using quil::testing::screen_luma;

TEST(VideoSession, ViewerDecodesTheScreenAndADisplayChangeStartsWithAKeyFrame) {
  quil::testing::Xvfb x;
  QUIL_START_XVFB(x, "1280x480x24");
  ASSERT_EQ(x.run("xrandr --setmonitor right 640/170x480/127+640+0 none"), 0);
  ASSERT_EQ(x.run("xrandr --setmonitor left 640/170x480/127+0+0 screen"), 0);
  Display* dpy = XOpenDisplay(x.display().c_str());
  ASSERT_NE(dpy, nullptr);
  paint_text(dpy, 0, 640, 480, 1);
  paint_text(dpy, 640, 640, 480, 2);
  paint(dpy, 700, 100, 200, 120, 0x2060c0);

  quil::testing::VideoSession s(x.display());
  s.keep = 200;  // every frame of the run, to find the first of each display
  ASSERT_EQ(s.start(), "");
  quil::testing::DecodedFrame f;
  ASSERT_TRUE(s.wait_frame(10'000, [](const auto& d) { return d.width == 640; }, &f)) << "no picture arrived";
  EXPECT_EQ(f.height, 480);
  {
    std::lock_guard<std::mutex> l(s.dm);
    EXPECT_TRUE(s.decoded.front().flags & KVX_FRAME_KEY) << "the first frame is a key frame";
  }
  const auto left = screen_luma(x.display(), 0);
  ASSERT_EQ(left.size(), f.y.size());
  EXPECT_GT(quil::testing::psnr(f.y.data(), left.data(), left.size()), 30.0);

  // A change reaches the viewer.
  paint(dpy, 100, 100, 160, 90, 0xc03020);
  const auto changed = screen_luma(x.display(), 0);
  ASSERT_TRUE(s.wait_frame(5'000, [&](const auto& d) {
    return d.y.size() == changed.size() && quil::testing::psnr(d.y.data(), changed.data(), changed.size()) > 30.0;
  }, &f)) << "the change did not arrive";

  // The other display: a key frame of the right monitor.
  const uint32_t before = f.number;
  s.shared.display = 1;
  s.shared.display_changed = 1;
  s.wake();
  const auto right = screen_luma(x.display(), 1);
  ASSERT_TRUE(s.wait_frame(5'000, [&](const auto& d) {
    return d.number > before && quil::testing::psnr(d.y.data(), right.data(), right.size()) > 30.0;
  }, &f)) << "the second display did not arrive; " << [&] {
    std::string out;
    std::lock_guard<std::mutex> l(s.dm);
    for (const auto& d : s.decoded)
      out += std::to_string(d.number) + (d.flags & KVX_FRAME_KEY ? "k " : " ") + std::to_string(d.width) + "x" +
             std::to_string(d.height) + " " +
             std::to_string(d.y.size() == right.size() ? quil::testing::psnr(d.y.data(), right.data(), right.size()) : 0) +
             " dB; ";
    return out + "failures " + std::to_string(s.decode_failures.load());
  }();
  // The first frame that shows the other display is a key frame.
  EXPECT_EQ(s.decode_failures.load(), 0u);
  {
    std::lock_guard<std::mutex> l(s.dm);
    for (const auto& d : s.decoded)
      if (d.number > before && quil::testing::psnr(d.y.data(), right.data(), right.size()) > 30.0) {
        EXPECT_TRUE(d.flags & KVX_FRAME_KEY) << "frame " << d.number;
        break;
      }
  }
  s.stop();
  XCloseDisplay(dpy);
}
