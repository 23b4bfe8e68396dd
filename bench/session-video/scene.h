#pragma once
// The screen content of the session-video bench and soak: on a 1920x1080 X screen, a block moving
// across (a window being dragged) and one more character of a line being typed, a frame per call.
#include <X11/Xlib.h>

namespace quil::bench {

// Frame i of the scene on `d` (0 paints the background).
inline void draw_scene(Display* d, GC gc, int i) {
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
  XFlush(d);
}

}  // namespace quil::bench
