#pragma once
// Reading one window property, for the X11 parts of the platform layer. A property that is missing,
// of another type (Xlib then hands back no items) or of another format reads as none.
#include <X11/Xlib.h>

#include <optional>
#include <string>

namespace quil::x11 {

// The first 32-bit item of `prop` on `w`, asked for as `type`.
inline std::optional<unsigned long> card32_property(Display* d, Window w, Atom prop, Atom type) {
  Atom got = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<unsigned long> out;
  if (XGetWindowProperty(d, w, prop, 0, 1, False, type, &got, &format, &n, &after, &data) == Success && data &&
      n >= 1 && format == 32)
    out = *reinterpret_cast<unsigned long*>(data);  // Xlib hands 32-bit items over as longs
  if (data) XFree(data);
  return out;
}

// The bytes of the 8-bit property `prop` on `w`, asked for as `type`, up to `max_longs` * 4 of them.
inline std::optional<std::string> bytes_property(Display* d, Window w, Atom prop, Atom type, long max_longs) {
  Atom got = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<std::string> out;
  if (XGetWindowProperty(d, w, prop, 0, max_longs, False, type, &got, &format, &n, &after, &data) == Success &&
      data && format == 8)
    out.emplace(reinterpret_cast<char*>(data), n);
  if (data) XFree(data);
  return out;
}

}  // namespace quil::x11
