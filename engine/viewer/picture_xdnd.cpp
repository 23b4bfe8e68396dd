#include "picture_xdnd.h"

#include <X11/Xatom.h>

#include <vector>

#include "clip_announce.h"
#include "clip_x11_bridge.h"
#include "quil/platform/ole.h"
#include "quil/platform/places.h"
#include "viewer_internal.h"

namespace kvx::viewer {

namespace ole = quil::ole;

namespace {

// The top-level window that holds `win` (itself when it is one), as other programs' drag sources
// find it: the program's window that the window manager marks with WM_STATE, inside the frame it
// put around it; without a window manager the child of the root. None when the tree cannot be read.
Window toplevel_of(Display* dpy, Window win) {
  const Atom wm_state = XInternAtom(dpy, "WM_STATE", True);
  for (Window at = win;;) {
    if (wm_state != None) {
      Atom type = None;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      const bool managed = XGetWindowProperty(dpy, at, wm_state, 0, 0, False, AnyPropertyType, &type, &format, &n,
                                              &after, &data) == Success &&
                           type != None;
      if (data) XFree(data);
      if (managed) return at;
    }
    Window root = None, parent = None, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, at, &root, &parent, &kids, &n)) return None;
    if (kids) XFree(kids);
    if (parent == root || parent == None) return at;
    at = parent;
  }
}

}  // namespace

std::unique_ptr<quil::xdnd::XdndTarget> view_xdnd_target(Display* dpy, Window win) {
  const Window top = toplevel_of(dpy, win);
  if (top == None) return nullptr;
  // A top-level window that takes drops itself (the app's, whose page takes them) hands on to the
  // picture the drags over it; any other lends the picture its drops through a proxy.
  auto reach = quil::xdnd::Reach::proxy;
  if (top != win) {
    Atom got = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(dpy, top, XInternAtom(dpy, "XdndAware", False), 0, 1, False, XA_ATOM, &got, &format, &n,
                       &after, &data);
    if (data) XFree(data);
    if (got != None) reach = quil::xdnd::Reach::forwarded;
  }
  // The dragged files of the drag under way (window thread only).
  auto files = std::make_shared<std::shared_ptr<ole::DataObject>>();
  auto at = [dpy, win](int x, int y) {
    Window child = None;
    int wx = 0, wy = 0;
    XTranslateCoordinates(dpy, DefaultRootWindow(dpy), win, x, y, &wx, &wy, &child);
    return ole::DragPoint{wx, wy};
  };
  auto target = [win] { return ole::drag_layer().target(win); };
  quil::xdnd::TargetHooks hooks;
  hooks.enter = [=](const std::string& uris, int x, int y) {
    const auto paths = kvx::clip::clip_paths_of_uri_list(uris);
    // A list without local files is a drag without files: the drop target refuses it.
    *files = paths.empty() ? ole::make_fixed_data_object({})
                           : ole::make_fixed_data_object({{ole::kCfHDrop, ole::hdrop_of(paths)}});
    auto t = target();
    uint32_t effect = ole::kDropEffectCopy;
    if (t) t->DragEnter(*files, ole::kMkLButton, at(x, y), &effect);
    return t && effect == ole::kDropEffectCopy;
  };
  hooks.over = [=](int x, int y) {
    auto t = target();
    uint32_t effect = ole::kDropEffectCopy;
    if (t) t->DragOver(ole::kMkLButton, at(x, y), &effect);
    return t && effect == ole::kDropEffectCopy;
  };
  hooks.leave = [=] {
    if (auto t = target()) t->DragLeave();
    files->reset();
  };
  hooks.drop = [=](int x, int y) {
    auto t = target();
    uint32_t effect = ole::kDropEffectCopy;
    if (t && *files) t->Drop(*files, 0, at(x, y), &effect);
    files->reset();
    return t && effect == ole::kDropEffectCopy;
  };
  return std::make_unique<quil::xdnd::XdndTarget>(dpy, win, std::move(hooks), top == win ? None : top, reach);
}

ole::HRESULT view_xdnd_drag(Display* dpy, Window win, std::shared_ptr<ole::DataObject> obj, const std::string& name,
                            uint32_t* effect) {
  std::vector<XEvent> kept;
  quil::xdnd::DragOptions o;
  o.image_name = name;
  o.uri_list = [&]() -> std::optional<std::string> {
    // Saved as the view saves pastes: in this process's own person's temporary folder.
    std::string uris = kvx::clip::clip_uri_list_of(
        *obj, kvx::clip::ClipX11Options{quil::places::user_temp_dir() / kvx::clip::kClipPasteFolder});
    if (uris.empty()) return std::nullopt;
    return uris;
  };
  o.other = [&](const XEvent& ev) { kept.push_back(ev); };
  const auto r = quil::xdnd::xdnd_drag(dpy, win, o);
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) XPutBackEvent(dpy, &*it);
  const bool dropped = r.end == quil::xdnd::DragEnd::dropped;
  *effect = dropped && r.copied ? ole::kDropEffectCopy : ole::kDropEffectNone;
  return dropped ? ole::kDragDropSDrop : ole::kDragDropSCancel;
}

}  // namespace kvx::viewer
