// Frame copies from a view on Xvfb showing a host's screen from another Xvfb: the copy of the
// presented picture, captures with clipping and scaling, grey thumbnails, no session, and a hidden
// window (the newest decoded picture is copied all the same).
#include <gtest/gtest.h>
// X after gtest: its macros (None, Bool) clash with gtest's names.
#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "view_stop.h"
#include "host_feed.h"
#include "korvex/viewer.h"
#include "quil/platform/picture_codec.h"
#include "view_events.h"
#include "xvfb.h"

namespace {

using quil::testing::wait_for;

// Left half red, right half white.
void paint(Display* d, unsigned long left, unsigned long right) {
  Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  XSetForeground(d, gc, left);
  XFillRectangle(d, root, gc, 0, 0, 640, 720);
  XSetForeground(d, gc, right);
  XFillRectangle(d, root, gc, 640, 0, 640, 720);
  XFreeGC(d, gc);
  XSync(d, False);
}

ViewerEngine* new_view(const char* dir) {
  ViewerConfig cfg{};
  cfg.data_dir = dir;
  cfg.own_name = "viewer";
  return view_start(&cfg);
}

TEST(FrameCopy, CopiesCapturesAndThumbnails) {
  quil::testing::Xvfb host_x, view_x;
  QUIL_START_XVFB(host_x, "1280x720x24");
  QUIL_START_XVFB(view_x, "1280x720x24");
  setenv("DISPLAY", view_x.display().c_str(), 1);
  Display* hd = XOpenDisplay(host_x.display().c_str());
  Display* vd = XOpenDisplay(view_x.display().c_str());
  ASSERT_TRUE(hd && vd);
  paint(hd, 0xff0000, 0xffffff);
  const Window parent = XCreateSimpleWindow(vd, DefaultRootWindow(vd), 0, 0, 1280, 720, 0, 0, 0x808080);
  XMapWindow(vd, parent);
  XSync(vd, False);

  char tmpl[] = "/tmp/kvx-copy-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  ViewerEngine* v = new_view(tmpl);
  ASSERT_NE(v, nullptr);
  // Without a session every function answers that there is no picture.
  std::vector<uint8_t> buf(8 << 20);
  EXPECT_EQ(view_current_frame(v), nullptr);
  EXPECT_EQ(view_capture_region(v, 0, 0, 0, 0, 0, 0, 0, buf.data(), buf.size(), nullptr), 0u);
  EXPECT_EQ(view_frame_thumbnail(v, 64, buf.data(), buf.size(), nullptr, nullptr), 0u);

  view_create_window(v, parent, 0, 0, 640, 360);
  quil::testing::HostFeed feed(host_x.display());
  ASSERT_EQ(feed.start(v), "");
  ASSERT_TRUE(wait_for(20000, [&] { return view_frame_counters(v, nullptr) > 0; }));

  // The copy waits a bounded time for the render thread, which a loaded machine can miss: ask again.
  FrameCopy* c = nullptr;
  ASSERT_TRUE(wait_for(20000, [&] { return (c = view_current_frame(v)) != nullptr; }));
  EXPECT_EQ(c->width, 1280);
  EXPECT_EQ(c->height, 720);
  EXPECT_GT(c->serial, 0u);
  EXPECT_EQ(c->pixels, reinterpret_cast<uint8_t*>(c + 1));
  // Studio-range luma: red about 81, white about 235.
  EXPECT_NEAR(c->pixels[360 * 1280 + 100], 81, 6);
  EXPECT_NEAR(c->pixels[360 * 1280 + 1000], 235, 4);
  std::free(c);

  // A capture partly outside the frame is clipped: 200 x 200 kept at its size as PNG.
  FrameCopyInfo info{};
  uint64_t n = view_capture_region(v, -100, -100, 300, 300, 0, 0, 0, buf.data(), buf.size(), &info);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(info.frame_width, 1280);
  EXPECT_EQ(info.output_width, 200);
  EXPECT_EQ(info.output_height, 200);
  auto png = quil::picture::decode(buf.data(), n);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 200);
  EXPECT_GT(png->pixels[2], 230);  // red
  EXPECT_LT(png->pixels[1], 30);
  // The whole frame fitted into 640 as JPEG; a 100 x 50 region enlarged at most four times.
  n = view_capture_region(v, 0, 0, 0, 0, 640, 0, 80, buf.data(), buf.size(), &info);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(info.output_width, 640);
  EXPECT_EQ(info.output_height, 360);
  EXPECT_EQ(buf[0], 0xFF);
  n = view_capture_region(v, 600, 100, 100, 50, 1000, 1, 0, buf.data(), buf.size(), &info);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(info.output_width, 400);
  EXPECT_EQ(info.output_height, 200);
  EXPECT_EQ(view_capture_region(v, 2000, 0, 10, 10, 0, 0, 0, buf.data(), buf.size(), &info), 0u);  // outside

  // Thumbnails: grey, full range; a region partly outside is refused.
  int32_t w = 0, h = 0;
  n = view_frame_thumbnail(v, 64, buf.data(), buf.size(), &w, &h);
  ASSERT_EQ(n, 64u * 36u);
  EXPECT_EQ(w, 64);
  EXPECT_EQ(h, 36);
  EXPECT_NEAR(buf[64 * 18 + 60], 255, 3);
  n = view_region_thumbnail(v, 700, 100, 200, 100, 50, buf.data(), buf.size(), &info);
  ASSERT_EQ(n, 50u * 25u);
  EXPECT_EQ(info.output_width, 50);
  EXPECT_EQ(view_region_thumbnail(v, 1200, 0, 200, 100, 50, buf.data(), buf.size(), &info), 0u);
  EXPECT_EQ(info.output_width, 0);
  EXPECT_EQ(view_frame_thumbnail(v, 0, buf.data(), buf.size(), &w, &h), 0u);

  // The window hidden (its tab behind another) and the host's screen changed: the new picture is
  // counted and copied all the same, as an AI agent working in that tab needs.
  view_create_window(v, parent, 0, 0, 0, 0);  // the app hides the picture
  const uint64_t shown = view_frame_counters(v, nullptr);
  paint(hd, 0x0000ff, 0x000000);
  ASSERT_TRUE(wait_for(20000, [&] { return view_frame_counters(v, nullptr) > shown; }));
  c = nullptr;
  ASSERT_TRUE(wait_for(20000, [&] {
    std::free(c);
    c = view_current_frame(v);
    return c && c->pixels[360 * 1280 + 100] < 60;  // blue now, no longer red
  }));
  EXPECT_EQ(c->width, 1280);
  EXPECT_GT(c->serial, 0u);
  std::free(c);

  feed.stop();
  EXPECT_TRUE(kvxtest::stop_view(v)) << "the view did not stop within 20 s";
  feed.close();
  XCloseDisplay(hd);
  XCloseDisplay(vd);
  std::system((std::string("rm -rf ") + tmpl).c_str());
}

}  // namespace
