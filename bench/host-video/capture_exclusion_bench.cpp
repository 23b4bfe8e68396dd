// The cost of keeping our own windows out of pictures: the host's X capture of a 1920x1080 Xvfb with
// two mapped windows marked as excluded (a pill-sized and a request-window-sized one), beside the same
// capture with none, in the same run. Each frame another client repaints the whole screen (or a
// 200x200 square), then one grab takes it; the grab alone is timed. Blocks of frames alternate between
// the two setups so that both see the same machine. Goal: at most 1.1 times the yardstick per frame.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <array>
#include <cstdio>
#include <vector>

#include "bench_util.h"
#include "capture.h"
#include "quil/platform/capture_exclusion.h"
#include "x11_source.h"
#include "xvfb.h"

using namespace quil::hostvideo;

namespace {

struct Setup {
  const char* name;
  int width, height;  // the repainted area
};

}  // namespace

int main() {
  quil::testing::Xvfb x;
  if (!x.start("1920x1080x24").empty()) {
    std::fprintf(stderr, "no Xvfb\n");
    return 1;
  }
  Display* dpy = XOpenDisplay(x.display().c_str());
  const Window root = DefaultRootWindow(dpy);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  XSetSubwindowMode(dpy, gc, IncludeInferiors);
  const Atom mark = XInternAtom(dpy, quil::capture::kExcludedProperty, False);
  std::vector<Window> windows;
  for (auto [wx, wy, ww, wh] : {std::array<int, 4>{922, 40, 76, 80}, std::array<int, 4>{726, 230, 468, 620}}) {
    XSetWindowAttributes a{};
    a.background_pixel = 0xff00ff;
    a.override_redirect = True;
    const Window w = XCreateWindow(dpy, root, wx, wy, unsigned(ww), unsigned(wh), 0, CopyFromParent, InputOutput,
                                   nullptr, CWBackPixel | CWOverrideRedirect, &a);
    const long one = 1;
    XChangeProperty(dpy, w, mark, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&one), 1);
    windows.push_back(w);
  }
  XSync(dpy, False);

  X11CaptureSource src(x.display());
  CaptureState cap;
  OpenReport rep;
  if (cap_screen_open(cap, src, 0, &rep) != 0) {
    std::fprintf(stderr, "capture does not open\n");
    return 1;
  }
  (void)cap_screen_grab(cap, src, 0);

  unsigned long colour = 0x102030;
  auto frame = [&](const Setup& s) {
    colour ^= 0x0f0f0f;
    XSetForeground(dpy, gc, colour);
    XFillRectangle(dpy, root, gc, 0, 0, unsigned(s.width), unsigned(s.height));
    XSync(dpy, False);
    double ms = 0;
    int r = 0;
    // The damage report travels on another connection: grab until the picture comes.
    for (int tries = 0; tries < 50 && r == 0; ++tries) ms += quil::bench::ms_of([&] { r = cap_screen_grab(cap, src, 20); });
    return r == 1 ? ms : -1.0;
  };
  auto excluded = [&](bool on) {
    for (Window w : windows) on ? (void)XMapRaised(dpy, w) : (void)XUnmapWindow(dpy, w);
    XSync(dpy, False);
    // The first grab after a change reads the window list again; it is not part of the steady cost.
    while (cap_screen_grab(cap, src, 50) == 1) {
    }
  };

  std::printf("capture of 1920x1080 with our windows kept out of the picture\n");
  for (const Setup& s : {Setup{"whole screen repainted", 1920, 1080}, Setup{"200x200 repainted", 200, 200}}) {
    std::vector<double> none, two;
    for (int block = 0; block < 8; ++block) {
      for (bool on : {false, true}) {
        excluded(on);
        for (int i = 0; i < 30; ++i) {
          const double ms = frame(s);
          if (ms >= 0) (on ? two : none).push_back(ms);
        }
      }
    }
    if (none.empty() || two.empty()) {
      std::fprintf(stderr, "no frames\n");
      return 1;
    }
    const double base = quil::bench::pct(none, 0.5), with = quil::bench::pct(two, 0.5);
    std::printf("  %-24s yardstick (no excluded window): median %.3f ms/frame, p90 %.3f\n", s.name, base,
                quil::bench::pct(none, 0.9));
    std::printf("  %-24s two excluded windows mapped:    median %.3f ms/frame, p90 %.3f  -> %.2fx (goal <= 1.10x)\n",
                "", with, quil::bench::pct(two, 0.9), with / base);
  }
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
  return 0;
}
