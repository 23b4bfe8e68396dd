// A view on its own Xvfb showing a host's screen from another Xvfb: the host's capture thread sends
// through a loopback session into the view's endpoint; the picture window shows the screen, reports
// its size once per session, and the person's clicks and keys in it reach the host.
#include <gtest/gtest.h>
// X after gtest: its macros (None, Bool) clash with gtest's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "view_stop.h"
#include "host_feed.h"
#include "korvex/viewer.h"
#include "quil/platform/xinput.h"
#include "quil/media/resample.h"
#include "view_events.h"
#include "x11_grab.h"
#include "xvfb.h"

namespace {

using Events = quil::testing::ViewEvents;
using quil::testing::wait_for;

bool has_input(quil::testing::HostFeed::Host& h, int kind, int pressed, int key_or_button) {
  std::lock_guard<std::mutex> l(h.m);
  for (const InputEvent& e : h.inputs)
    if (e.kind == kind && e.pressed == pressed && (kind == 3 ? e.key : e.button) == key_or_button) return true;
  return false;
}

InputEvent first_input(quil::testing::HostFeed::Host& h, int kind) {
  std::lock_guard<std::mutex> l(h.m);
  for (const InputEvent& e : h.inputs)
    if (e.kind == kind) return e;
  return InputEvent{};
}

// A picture of coloured blocks on the host's screen.
void paint_host_screen(Display* d) {
  const int s = DefaultScreen(d);
  Window root = RootWindow(d, s);
  GC gc = XCreateGC(d, root, 0, nullptr);
  const unsigned long colours[] = {0xff2020, 0x20c040, 0x2040ff, 0xf0f0f0, 0x202020, 0xffc000};
  for (int y = 0; y < 720; y += 120)
    for (int x = 0; x < 1280; x += 160) {
      XSetForeground(d, gc, colours[(x / 160 + y / 120) % 6]);
      XFillRectangle(d, root, gc, x, y, 160, 120);
    }
  XFreeGC(d, gc);
  XSync(d, False);
}

double psnr_bgr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double se = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); i += 4)
    for (int c = 0; c < 3; ++c) {
      const double d = double(a[i + c]) - double(b[i + c]);
      se += d * d;
      ++n;
    }
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * double(n) / se);
}

}  // namespace

TEST(ViewSession, PictureWindowShowsTheHostAndInputReachesIt) {
  quil::testing::Xvfb host_x, view_x;
  QUIL_START_XVFB(host_x, "1280x720x24");
  QUIL_START_XVFB(view_x, "1280x720x24");
  setenv("DISPLAY", view_x.display().c_str(), 1);

  Display* hd = XOpenDisplay(host_x.display().c_str());
  Display* vd = XOpenDisplay(view_x.display().c_str());
  ASSERT_TRUE(hd && vd);
  paint_host_screen(hd);
  const Window parent = XCreateSimpleWindow(vd, DefaultRootWindow(vd), 0, 0, 1280, 720, 0, 0, 0x808080);
  XMapWindow(vd, parent);
  XSync(vd, False);

  Events ev;
  ViewerEngine* v = quil::testing::start_view(ev);
  ASSERT_NE(v, nullptr);
  view_create_window(v, parent, 0, 0, 640, 360);

  quil::testing::HostFeed feed(host_x.display());
  ASSERT_EQ(feed.start(v), "");
  auto& host = feed.host;

  // The picture comes, the size is reported once.
  ASSERT_TRUE(wait_for(20000, [&] { return view_frame_counters(v, nullptr) > 0; }));
  EXPECT_EQ(ev.last("size"), "1280x720");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ev.count("size"), 1);
  {
    std::lock_guard<std::mutex> l(ev.m);
    ASSERT_FALSE(ev.sessions.empty());
    EXPECT_EQ(ev.sessions.front(), 1);
  }

  // What the window shows is the host's screen at half size.
  Window child = 0;
  {
    Window root_ret, parent_ret, *children = nullptr;
    unsigned n = 0;
    XQueryTree(vd, parent, &root_ret, &parent_ret, &children, &n);
    if (n > 0) child = children[0];
    if (children) XFree(children);
  }
  ASSERT_NE(child, 0u);
  const auto shown = quil::testing::grab_bgra(vd, child, 640, 360);
  const auto screen = quil::testing::grab_bgra(hd, DefaultRootWindow(hd), 1280, 720);
  std::vector<uint8_t> half(640 * 360 * 4), tmp(640 * 720 * 4);
  std::vector<quil::media::ResampleTap> ht(640), vt(360);
  quil::media::cap_resample_weights(1280, 640, ht.data());
  quil::media::cap_resample_weights(720, 360, vt.data());
  quil::media::cap_resample_bgra(screen.data(), 1280, 720, 1280 * 4, half.data(), 640, 360, tmp.data(), ht.data(),
                                 vt.data());
  EXPECT_GT(psnr_bgr(shown, half), 28.0);

  // Rounded corners and a hole cut the window's shape; without either it has none.
  view_set_corner_radii(v, 30, 30, 30, 30);
  const double hole[5] = {300, 100, 40, 40, 0};
  view_set_window_holes(hole, 1, 0);
  XSync(vd, False);
  auto in_shape = [&](int x, int y) {
    int count = 0, ordering = 0;
    XRectangle* r = XShapeGetRectangles(vd, child, ShapeBounding, &count, &ordering);
    bool in = false;
    for (int i = 0; i < count; ++i)
      in |= x >= r[i].x && x < r[i].x + r[i].width && y >= r[i].y && y < r[i].y + r[i].height;
    if (r) XFree(r);
    return in;
  };
  // The window's own thread applies a new shape, so each state is waited for.
  EXPECT_TRUE(wait_for(5000, [&] {
    return !in_shape(0, 0) && !in_shape(639, 359) && in_shape(320, 10) && !in_shape(320, 120) &&  // 320,120: the hole
           in_shape(100, 100);
  }));
  view_set_corner_radii(v, 0, 0, 0, 0);
  view_set_window_holes(nullptr, 0, 0);
  XSync(vd, False);
  EXPECT_TRUE(wait_for(5000, [&] { return in_shape(0, 0); }));

  // The host allows input; a click and a key in the window reach it.
  sess_send_control(host.ep, "input", "on");
  ASSERT_TRUE(wait_for(5000, [&] { return ev.last("input") == "on"; }));
  view_focus(v);
  XTestFakeMotionEvent(vd, 0, 100, 100, CurrentTime);
  XTestFakeButtonEvent(vd, 1, True, CurrentTime);
  XTestFakeButtonEvent(vd, 1, False, CurrentTime);
  XSync(vd, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  XTestFakeKeyEvent(vd, 38, True, CurrentTime);  // the A key: Linux code 30
  XTestFakeKeyEvent(vd, 38, False, CurrentTime);
  XSync(vd, False);
  EXPECT_TRUE(wait_for(5000, [&] { return has_input(host, 1, 1, 1) && has_input(host, 1, 0, 1); }));
  const InputEvent press = first_input(host, 1);
  EXPECT_EQ(press.x, 200);
  EXPECT_EQ(press.y, 200);
  EXPECT_TRUE(wait_for(5000, [&] { return has_input(host, 3, 1, 4) && has_input(host, 3, 0, 4); }));

  // Control messages reach the app under their own names.
  sess_send_control(host.ep, "clipboard", "on");
  EXPECT_TRUE(wait_for(5000, [&] { return ev.last("clipboard") == "on"; }));

  feed.stop();
  EXPECT_TRUE(kvxtest::stop_view(v)) << "the view did not stop within 20 s";
  feed.close();
  XCloseDisplay(hd);
  XCloseDisplay(vd);
}

// The person's pad drives the host only while the picture is theirs: a hole the app opens over the
// pictures stops the forwarding at once, closing it starts it again, and hiding the window stops it.
TEST(ViewSession, GamepadForwardingStopsUnderAHoleAndWhenHidden) {
  quil::testing::Xvfb host_x, view_x;
  QUIL_START_XVFB(host_x, "640x360x24");
  QUIL_START_XVFB(view_x, "640x360x24");
  setenv("DISPLAY", view_x.display().c_str(), 1);
  Display* vd = XOpenDisplay(view_x.display().c_str());
  ASSERT_TRUE(vd);
  const Window parent = XCreateSimpleWindow(vd, DefaultRootWindow(vd), 0, 0, 640, 360, 0, 0, 0x808080);
  XMapWindow(vd, parent);
  XSync(vd, False);

  Events ev;
  char tmpl[] = "/tmp/kvx-view-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  ViewerConfig cfg{};
  cfg.data_dir = tmpl;
  cfg.own_name = "viewer";
  ev.listen(cfg);
  ViewerEngine* v = view_start(&cfg);
  ASSERT_NE(v, nullptr);
  view_create_window(v, parent, 0, 0, 320, 180);
  quil::testing::HostFeed feed(host_x.display());
  ASSERT_EQ(feed.start(v), "");
  auto& host = feed.host;
  ASSERT_TRUE(wait_for(20000, [&] { return view_frame_counters(v, nullptr) > 0; }));
  sess_send_control(host.ep, "input", "on");
  ASSERT_TRUE(wait_for(5000, [&] { return ev.last("input") == "on"; }));
  view_focus(v);
  XSync(vd, False);

  auto said = [&](const char* name) {
    std::lock_guard<std::mutex> l(host.m);
    return int(std::count_if(host.controls.begin(), host.controls.end(),
                             [&](const auto& c) { return c.first == name && c.second == "1"; }));
  };
  auto& pads = quil::xinput::system_table();
  pads.plug(0, {});
  quil::xinput::Gamepad g;
  g.left_x = 20000;
  g.buttons = 0x1000;
  pads.move(0, g);
  ASSERT_TRUE(wait_for(5000, [&] { return said("pad-on") == 1; }));

  const double hole[5] = {10, 10, 40, 40, 0};
  view_set_window_holes(hole, 1, 0);
  EXPECT_TRUE(wait_for(2000, [&] { return said("pad-off") == 1; })) << "a hole over the pictures";
  view_set_window_holes(nullptr, 0, 0);
  g.left_x = -20000;
  pads.move(0, g);
  EXPECT_TRUE(wait_for(5000, [&] { return said("pad-on") == 2; })) << "the hole closed";
  view_create_window(v, parent, 0, 0, 0, 0);  // hidden
  EXPECT_TRUE(wait_for(2000, [&] { return said("pad-off") == 2; })) << "the window hidden";

  pads.unplug(0);
  feed.stop();
  EXPECT_TRUE(kvxtest::stop_view(v)) << "the view did not stop within 20 s";
  feed.close();
  XCloseDisplay(vd);
}
