#pragma once
// What a person sees on an X display, for the end-to-end tests of tervane-desktop: a part of the
// screen as BGRA (from the root window), saved as PNG under the screens folder; the windows under a
// window; a page's CSS box and how it maps to window pixels; colours compared loosely (the picture
// travels compressed).
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "eventually.h"

#include "quil/base/json.h"
#include "quil/platform/picture_codec.h"

// Last: their macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quil_e2e {

// The programs' windows come and go while a test looks at them: an X error about one that has just
// gone is no reason to end the test's process, as Xlib's own handler does. The call that met it
// returns its failure and the test sees that. Any other error goes to the handler there was before
// (Xlib's, which says what it was and ends the process): it may be a fault of code under test in this
// process (the in-process drag catcher's). Set when the test program starts, before it opens a
// display.
inline XErrorHandler x_errors_before = nullptr;
inline int answer_x_error(Display* d, XErrorEvent* e) {
  if (e->error_code == BadWindow || e->error_code == BadDrawable) return 0;
  return x_errors_before ? x_errors_before(d, e) : 0;
}
inline const bool x_errors_answered = (x_errors_before = XSetErrorHandler(answer_x_error), true);

struct Box {
  double x = 0, y = 0, w = 0, h = 0;
};
// A box the probe wrote ({"x", "y", "w", "h"}), if it is one.
inline std::optional<Box> box_of(const quil::json::Value* v) {
  if (!v || !v->is_object()) return std::nullopt;
  auto n = [&](const char* k) { return v->find(k)->number(); };
  return Box{n("x"), n("y"), n("w"), n("h")};
}
// A CSS length in the window's pixels, rounded as the page and the shell round them.
inline long px(double css, double ratio) { return std::lround(std::floor(css * ratio + 0.5)); }

inline bool near(uint32_t rgb, unsigned long want, int by = 48) {
  for (int s : {0, 8, 16})
    if (std::abs(int((rgb >> s) & 0xff) - int((want >> s) & 0xff)) > by) return false;
  return true;
}

// A part of the screen, BGRA, from the root window.
struct Shot {
  int w = 0, h = 0;
  std::vector<uint8_t> bgra;
  uint32_t at(int x, int y) const {
    const uint8_t* p = &bgra[(size_t(y) * size_t(w) + size_t(x)) * 4];
    return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
  }
};
inline Shot grab(Display* d, int x, int y, int w, int h) {
  Shot s;
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
  if (!img) return s;
  s.w = w;
  s.h = h;
  s.bgra.resize(size_t(w) * size_t(h) * 4);
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      const unsigned long p = XGetPixel(img, i, j);
      uint8_t* o = &s.bgra[(size_t(j) * size_t(w) + size_t(i)) * 4];
      o[0] = uint8_t(p & 0xff);
      o[1] = uint8_t((p >> 8) & 0xff);
      o[2] = uint8_t((p >> 16) & 0xff);
      o[3] = 255;
    }
  XDestroyImage(img);
  return s;
}
inline Shot grab_screen(Display* d) { return grab(d, 0, 0, DisplayWidth(d, 0), DisplayHeight(d, 0)); }
// The screen once it has stopped changing (a window repaints a moment after its page changed): the
// same picture in two grabs 150 ms apart, or the last one after `ms` (a caret that blinks never stands
// still). For screenshots a person looks at; a test judges by what the page reported.
inline Shot grab_settled_screen(Display* d, int ms = 3000) {
  Shot last = grab_screen(d);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(quil::testing::slow_ms(ms));
  while (std::chrono::steady_clock::now() < until) {
    // The poll step of a wait bounded by `until`: the screen is grabbed again until two grabs agree.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    Shot now = grab_screen(d);
    const bool same = now.bgra == last.bgra;
    last = std::move(now);
    if (same) break;
  }
  return last;
}

// Saved as `name` in `dir` (made when missing); nothing for an empty shot.
inline void save(const Shot& s, const std::filesystem::path& dir, const std::string& name) {
  std::vector<uint8_t> png;
  if (s.bgra.empty() || !quil::picture::encode(s.bgra.data(), s.w, s.h, 0, &png)) return;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
}

inline std::vector<Window> children_of(Display* d, Window w) {
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  std::vector<Window> out;
  if (XQueryTree(d, w, &root, &parent, &kids, &n)) out.assign(kids, kids + n);
  if (kids) XFree(kids);
  return out;
}

// The shown top-level windows whose WM_CLASS class or WM_NAME is `name`. Under a window manager a
// program's window sits in a frame of the manager's (a child of the root without a class of its own):
// the windows in such frames count too.
inline std::vector<Window> shown_windows(Display* d, const std::string& name) {
  std::vector<Window> out;
  auto look = [&](Window w, auto& self, int depth) -> void {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return;
    bool ours = false, classed = false;
    XClassHint hint{};
    if (XGetClassHint(d, w, &hint)) {
      classed = true;
      ours = hint.res_class && name == hint.res_class;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    char* title = nullptr;
    if (!ours && XFetchName(d, w, &title) && title) ours = name == title;
    if (title) XFree(title);
    if (ours) out.push_back(w);
    if (!ours && !classed && depth == 0)
      for (Window c : children_of(d, w)) self(c, self, depth + 1);
  };
  for (Window w : children_of(d, DefaultRootWindow(d))) look(w, look, 0);
  return out;
}
inline Window shown_window(Display* d, const std::string& name) {
  const auto all = shown_windows(d, name);
  return all.empty() ? 0 : all.front();
}

}  // namespace quil_e2e
