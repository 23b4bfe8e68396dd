#pragma once
// The app's indicator window for the end-to-end tests of remote help: the host worker keeps an
// assistance only while the app that prepared it shows this window.
#include <unistd.h>

#include <string>

// Last: Xlib's macros (None, Bool, Status) clash with names in other headers, gtest's included.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quil_e2e {

// The app's indicator window: a top-level window of the display naming `pid` as its owner.
struct IndicatorWindow {
  Display* d = nullptr;
  Window w = 0;
  IndicatorWindow(const std::string& display, pid_t pid) {
    d = XOpenDisplay(display.c_str());
    if (!d) return;
    w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 120, 40, 0, 0, 0xffffff);
    long p = pid;
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&p), 1);
    XMapWindow(d, w);
    XSync(d, False);
  }
  void unmap() {
    XUnmapWindow(d, w);
    XSync(d, False);
  }
  ~IndicatorWindow() {
    if (d) XCloseDisplay(d);
  }
};

}  // namespace quil_e2e
