#pragma once
// The picture's drop target as the other programs of this desktop reach it: files dragged from a file
// manager onto the picture arrive over XDND (quil/platform/xdnd.h) and are handed to the picture
// window's drop target (picture_drop.h) as a data object with their paths, at points of the window.
//
// The picture window lies inside the app's window, and drag sources look at top-level windows only:
// the target answers for that top-level window through its XdndProxy, unless the top-level window
// takes drops of its own (then the picture takes none from other programs, and that is logged).
//
// Runs on the picture window's event thread, which hands it every event of its display.
#include <X11/Xlib.h>

#include <memory>

#include "quil/platform/xdnd.h"

namespace kvx::viewer {

// The XDND target of the picture window `win`; null when it cannot have one.
std::unique_ptr<quil::xdnd::XdndTarget> view_xdnd_target(Display* dpy, Window win);

}  // namespace kvx::viewer
