#pragma once
// The screen content of the session-video bench and soak: on a 1920x1080 X screen, a block moving
// across (a window being dragged) and one more character of a line being typed, a frame per call.
#include <X11/Xlib.h>

#include <cstdlib>
#include <string>

#include "xvfb.h"

namespace quil::bench {

// Frame i of the scene on `d` (0 paints the background). Sent to the server at once unless `flush` is
// false: then whatever the caller draws next goes with it as one update.
inline void draw_scene(Display* d, GC gc, int i, bool flush = true) {
  constexpr int W = 1920, H = 1080;
  Window root = DefaultRootWindow(d);
  if (i == 0) {
    XSetForeground(d, gc, 0xf4f4f0);
    XFillRectangle(d, root, gc, 0, 0, W, H);
  }
  // The moving block: clear its old place, draw the new one.
  const int x0 = 40 + ((i - 1) * 6) % (W - 560), x1 = 40 + (i * 6) % (W - 560);
  XSetForeground(d, gc, 0xf4f4f0);
  XFillRectangle(d, root, gc, x0, 600, 480, 320);
  XSetForeground(d, gc, 0x3060c0);
  XFillRectangle(d, root, gc, x1, 600, 480, 320);
  // One more character of text a frame.
  XSetForeground(d, gc, 0x202020);
  const char c = char('a' + i % 26);
  XDrawString(d, root, gc, 60 + (i % 180) * 10, 60 + ((i / 180) % 30) * 16, &c, 1);
  if (flush) XFlush(d);
}

// Two 1920x1080 Xvfb screens: A shows the scene (frame 0 drawn), B a mapped window for the picture;
// DISPLAY names B.
struct TwoScreens {
  quil::testing::Xvfb host_x, view_x;
  Display* hd = nullptr;
  Display* vd = nullptr;
  GC gc = nullptr;
  Window parent = 0;

  // "" or what failed.
  std::string start() {
    if (!host_x.start("1920x1080x24").empty() || !view_x.start("1920x1080x24").empty()) return "no Xvfb";
    setenv("DISPLAY", view_x.display().c_str(), 1);
    hd = XOpenDisplay(host_x.display().c_str());
    vd = XOpenDisplay(view_x.display().c_str());
    if (!hd || !vd) return "cannot open the displays";
    gc = XCreateGC(hd, DefaultRootWindow(hd), 0, nullptr);
    draw_scene(hd, gc, 0);
    parent = XCreateSimpleWindow(vd, DefaultRootWindow(vd), 0, 0, 1920, 1080, 0, 0, 0);
    XMapWindow(vd, parent);
    XSync(vd, False);
    return "";
  }
  ~TwoScreens() {
    if (gc) XFreeGC(hd, gc);
    if (hd) XCloseDisplay(hd);
    if (vd) XCloseDisplay(vd);
  }
};

}  // namespace quil::bench
