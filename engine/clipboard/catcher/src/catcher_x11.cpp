#include "catcher_x11.h"

#include <X11/extensions/XTest.h>

#include "clip_announce.h"
#include "quil/platform/input_watch.h"
#include "quil/platform/x11_display.h"

namespace quil::host {

namespace {

Window layer_window(Display* d, int size, long events) {
  XSetWindowAttributes at{};
  at.override_redirect = True;
  at.background_pixel = WhitePixel(d, DefaultScreen(d));
  at.event_mask = events;
  return XCreateWindow(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(size), static_cast<unsigned>(size), 0,
                       CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask,
                       &at);
}

// Waits until the server has mapped the window: the grip is reported to the worker as shown, and the
// worker's press comes through a connection of its own, which the server may serve before requests
// still queued on ours; a press served first lands on whatever lies beneath and the grip times out.
void place(Display* d, Window w, int x, int y, int size) {
  XMoveResizeWindow(d, w, x - size / 2, y - size / 2, static_cast<unsigned>(size), static_cast<unsigned>(size));
  XMapRaised(d, w);
  XSync(d, False);
}

}  // namespace

std::unique_ptr<CatcherSurface> CatcherSurface::open() {
  Display* d = xdisplay::open(nullptr);
  if (!d) return nullptr;
  return std::unique_ptr<CatcherSurface>(new CatcherSurface(d));
}

CatcherSurface::CatcherSurface(Display* dpy) : dpy_(dpy) {
  catcher_ = layer_window(dpy_, 64, 0);
  grip_ = layer_window(dpy_, 48, ButtonPressMask);
  xdnd::TargetHooks hooks;
  // The catcher only reads what enters it: it never takes the drop, so the drag goes on elsewhere.
  hooks.enter = [this](const std::string& uris, int, int) {
    if (files_now_) files_now_(kvx::clip::clip_paths_of_uri_list(uris));
    return false;
  };
  hooks.over = [](int, int) { return false; };
  hooks.drop = [](int, int) { return false; };
  target_ = std::make_unique<xdnd::XdndTarget>(dpy_, catcher_, std::move(hooks));
  XFlush(dpy_);
}

CatcherSurface::~CatcherSurface() {
  target_.reset();
  if (!xdisplay::lost(dpy_)) {
    XDestroyWindow(dpy_, grip_);
    XDestroyWindow(dpy_, catcher_);
  }
  xdisplay::close(dpy_);
}

void CatcherSurface::show_catcher(int x, int y) { place(dpy_, catcher_, x, y, 64); }

void CatcherSurface::hide_catcher() {
  XUnmapWindow(dpy_, catcher_);
  XFlush(dpy_);
}

void CatcherSurface::nudge(int x, int y) {
  // Ours, not the person's, for the host's input watch in this process.
  quil::desk::note_injected_motion(x, y);
  XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
  XFlush(dpy_);
}

bool CatcherSurface::show_grip(int x, int y) {
  place(dpy_, grip_, x, y, 48);
  return !xdisplay::lost(dpy_);
}

void CatcherSurface::hide_grip() {
  XUnmapWindow(dpy_, grip_);
  XFlush(dpy_);
}

void CatcherSurface::dispatch(const XEvent& ev, const std::function<void(std::vector<std::string>)>& files,
                              const std::function<void(Time)>* pressed) {
  files_now_ = files;
  const bool ours = target_->handle(ev);
  files_now_ = nullptr;
  if (ours) return;
  if (ev.type == ButtonPress && ev.xbutton.window == grip_ && ev.xbutton.button == Button1 && pressed)
    (*pressed)(ev.xbutton.time);
}

void CatcherSurface::pump(const std::function<void(std::vector<std::string>)>& files,
                          const std::function<void(Time)>& pressed) {
  while (!xdisplay::lost(dpy_) && XPending(dpy_)) {
    XEvent ev;
    XNextEvent(dpy_, &ev);
    dispatch(ev, files, &pressed);
  }
}

xdnd::DragResult CatcherSurface::drag(Time time, const std::string& name, const std::function<std::string()>& uris,
                                      const std::function<bool()>& cancelled,
                                      const std::function<void(std::vector<std::string>)>& files) {
  xdnd::DragOptions o;
  o.time = time;
  o.image_name = name;
  o.uri_list = [&]() -> std::optional<std::string> { return uris(); };
  o.cancelled = cancelled;
  o.other = [&](const XEvent& ev) { dispatch(ev, files, nullptr); };
  // The grab moves to the root window first: the grip then hides without ending it.
  o.grabbed = [this] { hide_grip(); };
  auto result = xdnd::xdnd_drag(dpy_, grip_, o);
  hide_grip();
  return result;
}

}  // namespace quil::host
