#pragma once
// Painting known patterns on a test X server's root window, and the screen's luma as the host's
// capture and colour conversion see it (what a decoded picture is compared with).
// Include after gtest: Xlib's macros (None, Bool) would break its templates.
#include <X11/Xlib.h>

#include <string>
#include <vector>

#include "quil/media/colour.h"
#include "x11_source.h"

namespace quil::testing {

inline void paint(Display* dpy, int x, int y, int w, int h, unsigned long rgb) {
  const Window root = DefaultRootWindow(dpy);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  XSetForeground(dpy, gc, rgb);
  XFillRectangle(dpy, root, gc, x, y, unsigned(w), unsigned(h));
  XFreeGC(dpy, gc);
  XSync(dpy, False);
}

// Text-like strokes on a light background.
inline void paint_text(Display* dpy, int x0, int w, int h, unsigned seed) {
  paint(dpy, x0, 0, w, h, 0xf0f0f0);
  const Window root = DefaultRootWindow(dpy);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  XSetForeground(dpy, gc, 0x202020);
  for (int line = 0; line < h / 16; ++line)
    for (int ch = 0; ch < w / 9; ++ch) {
      seed = seed * 1103515245 + 12345;
      if ((seed >> 16) % 5 == 0) continue;
      XFillRectangle(dpy, root, gc, x0 + ch * 9 + 1, line * 16 + 3 + int((seed >> 8) % 3), 5, 8);
    }
  XFreeGC(dpy, gc);
  XSync(dpy, False);
}

// Luma of the screen as the host converts it.
inline std::vector<uint8_t> screen_luma(const std::string& name, int display) {
  quil::hostvideo::X11CaptureSource src(name);
  quil::hostvideo::CaptureState cap;
  quil::hostvideo::OpenReport rep;
  if (quil::hostvideo::cap_screen_open(cap, src, display, &rep) != 0 ||
      quil::hostvideo::cap_screen_grab(cap, src, 0) != 1)
    return {};
  std::vector<uint8_t> nv12(quil::media::nv12_size(cap.width, cap.height));
  quil::media::cpu_bgra_to_nv12(nullptr, cap.frame.data(), cap.width, cap.height, nv12.data(), cap.width, cap.height);
  nv12.resize(size_t(cap.width) * cap.height);
  return nv12;
}

}  // namespace quil::testing
