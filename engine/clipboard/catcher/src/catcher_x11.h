#pragma once
// The drag catcher's two windows on the person's X display: the catcher (64 x 64, an XDND drop target
// that reads the file list of a drag entering it and never takes the drop) and the grip (48 x 48,
// where the host presses the left button to start a drag of the other computer's files). Both are
// override-redirect windows with no frame, so they show without a window manager's say and take no
// focus. Used on the catcher's window thread only.
#include <X11/Xlib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quil/platform/x11_display.h"
#include "quil/platform/xdnd.h"

namespace quil::host {

class CatcherSurface {
 public:
  // Null when no display can be opened (the catcher then keeps its state without windows).
  static std::unique_ptr<CatcherSurface> open();
  ~CatcherSurface();
  CatcherSurface(const CatcherSurface&) = delete;
  CatcherSurface& operator=(const CatcherSurface&) = delete;

  // -1 once the display went away (its descriptor would stay readable).
  int fd() const { return xdisplay::lost(dpy_) ? -1 : ConnectionNumber(dpy_); }
  void show_catcher(int x, int y);
  void hide_catcher();
  // Moves the pointer to (x, y), so that a drag loop under way looks at what lies there.
  void nudge(int x, int y);
  // Whether the grip is on the screen now (false once the display went away).
  bool show_grip(int x, int y);
  void hide_grip();

  // The events that came: the paths of a drag entering the catcher go to `files`, a left-button press
  // on the grip to `pressed` (with its time).
  void pump(const std::function<void(std::vector<std::string>)>& files,
            const std::function<void(Time)>& pressed);
  // The grip's drag of `uris` (a text/uri-list, made when a target first asks), from the press at `time`,
  // with the icon of `name`'s file type under the pointer.
  xdnd::DragResult drag(Time time, const std::string& name, const std::function<std::string()>& uris,
                        const std::function<bool()>& cancelled,
                        const std::function<void(std::vector<std::string>)>& files);

 private:
  explicit CatcherSurface(Display* dpy);
  void dispatch(const XEvent& ev, const std::function<void(std::vector<std::string>)>& files,
                const std::function<void(Time)>* pressed);

  Display* dpy_;
  Window catcher_ = None, grip_ = None;
  std::unique_ptr<xdnd::XdndTarget> target_;
  std::function<void(std::vector<std::string>)> files_now_;  // during a dispatch
};

}  // namespace quil::host
