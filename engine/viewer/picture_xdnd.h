#pragma once
// The picture's drop target as the other programs of this desktop reach it: files dragged from a file
// manager onto the picture arrive over XDND (quil/platform/xdnd.h) and are handed to the picture
// window's drop target (picture_drop.h) as a data object with their paths, at points of the window.
//
// The picture window lies inside the app's window, and drag sources look at top-level windows only:
// the target answers for that top-level window through its XdndProxy, unless the top-level window
// takes drops of its own: then that window's program hands on the drags over the picture (the app's
// shell does, quil/platform/xdnd.h's XdndRelay) and the target answers them in the window's name.
//
// The drag out of the picture goes on over XDND too (`view_xdnd_drag`): the program it is dropped on
// gets the promised files saved into the person's temporary folder, as a paste would.
//
// Runs on the picture window's event thread, which hands it every event of its display.
#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <string>

#include "quil/platform/ole.h"
#include "quil/platform/xdnd.h"

namespace kvx::viewer {

// The XDND target of the picture window `win`; null when it cannot have one.
std::unique_ptr<quil::xdnd::XdndTarget> view_xdnd_target(Display* dpy, Window win);

// The drag of `obj` from the window `win`, while the left button is down: DRAGDROP_S_DROP with the
// copy effect when a program took the files, else DRAGDROP_S_CANCEL (effect none). The window's other
// events that come meanwhile go back to its queue. The icon of `name`'s file type (the offer's first
// item) follows the pointer.
quil::ole::HRESULT view_xdnd_drag(Display* dpy, Window win, std::shared_ptr<quil::ole::DataObject> obj,
                                  const std::string& name, uint32_t* effect);

}  // namespace kvx::viewer
