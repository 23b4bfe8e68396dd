#pragma once
// A small X client for tests: a window that records the keys, buttons and moves it receives, with
// the keysym each key gives under the mapping of the moment it arrived.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <vector>

namespace quil::testing {

struct XRecord {
  int type = 0;  // KeyPress, KeyRelease, ButtonPress, ButtonRelease, MotionNotify
  unsigned code = 0;  // key code or button
  unsigned long keysym = 0;
  int x = 0, y = 0;
  unsigned state = 0;  // buttons and modifiers held (Button1Mask: the left button)
};

class XRecorder {
 public:
  // A window at (x, y) of w x h; `cls` is its WM_CLASS class (null: "QuilTest").
  bool open(const std::string& display, int x = 0, int y = 0, int w = 400, int h = 300, const char* cls = nullptr) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return false;
    win_ = make_window(x, y, w, h, cls);
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    return true;
  }
  Window make_window(int x, int y, int w, int h, const char* cls, Window transient_for = 0) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
    Window win = XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, static_cast<unsigned>(w),
                               static_cast<unsigned>(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWEventMask, &a);
    XClassHint hint{const_cast<char*>("quiltest"), const_cast<char*>(cls ? cls : "QuilTest")};
    XSetClassHint(dpy_, win, &hint);
    if (transient_for) XSetTransientForHint(dpy_, win, transient_for);
    XMapRaised(dpy_, win);
    XSync(dpy_, False);
    return win;
  }
  void focus(Window w) {
    XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }
  // Reads events until `count` were recorded or `ms` passed; what was recorded so far.
  const std::vector<XRecord>& wait_for(size_t count, int ms = 2000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      drain();
      if (got_.size() >= count || std::chrono::steady_clock::now() >= until) break;
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&p, 1, 20);
    }
    return got_;
  }
  // Everything that comes within `ms` (for checking that nothing comes).
  const std::vector<XRecord>& settle(int ms = 300) { return wait_for(SIZE_MAX, ms); }
  std::vector<XRecord> of_type(int type) const {
    std::vector<XRecord> out;
    for (auto& r : got_)
      if (r.type == type) out.push_back(r);
    return out;
  }
  void clear() { got_.clear(); }
  Display* display() const { return dpy_; }
  Window window() const { return win_; }
  ~XRecorder() {
    if (dpy_) XCloseDisplay(dpy_);
  }

 private:
  void drain() {
    XSync(dpy_, False);
    while (XPending(dpy_)) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      XRecord r;
      r.type = ev.type;
      switch (ev.type) {
        case MappingNotify:
          XRefreshKeyboardMapping(&ev.xmapping);
          continue;
        case KeyPress:
        case KeyRelease: {
          r.code = ev.xkey.keycode;
          char buf[8];
          KeySym sym = 0;
          XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
          if (sym == NoSymbol) {
            // Xlib's keymap cache can lag behind a mapping changed just before the key: ask the server.
            int per = 0;
            KeySym* map = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(ev.xkey.keycode), 1, &per);
            if (map) {
              sym = per > 0 ? map[0] : NoSymbol;
              XFree(map);
            }
          }
          r.keysym = sym;
          break;
        }
        case ButtonPress:
        case ButtonRelease:
          r.code = ev.xbutton.button;
          r.x = ev.xbutton.x_root;
          r.y = ev.xbutton.y_root;
          r.state = ev.xbutton.state;
          break;
        case MotionNotify:
          r.x = ev.xmotion.x_root;
          r.y = ev.xmotion.y_root;
          r.state = ev.xmotion.state;
          break;
        default:
          continue;
      }
      got_.push_back(r);
    }
  }

  Display* dpy_ = nullptr;
  Window win_ = 0;
  std::vector<XRecord> got_;
};

// Whether the pointer's left button is down on `dpy` (pressed by anyone: a host holding a drag, say).
inline bool left_button_down(Display* dpy) {
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return (mask & Button1Mask) != 0;
}

}  // namespace quil::testing
