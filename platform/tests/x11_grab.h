#pragma once
// A window's pixels read back with plain XGetImage, as B, G, R, 255 bytes a pixel: for tests that
// compare what a window shows with what it should (slow, but a test reads a few pictures at most).
// Include after gtest: Xlib's macros (None, Bool) would break its templates.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <vector>

namespace quil::testing {

// Empty when the window cannot be read.
inline std::vector<uint8_t> grab_bgra(Display* d, Window w, int width, int height) {
  std::vector<uint8_t> out;
  XImage* img = XGetImage(d, w, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
  if (!img) return out;
  out.resize(size_t(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      uint8_t* o = &out[(size_t(y) * width + x) * 4];
      o[0] = uint8_t(p);
      o[1] = uint8_t(p >> 8);
      o[2] = uint8_t(p >> 16);
      o[3] = 255;
    }
  XDestroyImage(img);
  return out;
}

}  // namespace quil::testing
