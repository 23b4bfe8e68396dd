#include "quil/platform/xdnd.h"

#include <X11/Xatom.h>
#include <X11/keysym.h>
#include <poll.h>

#include <chrono>
#include <vector>

#include "drag_feedback.h"
#include "quil/platform/x11_display.h"
#include "x11_props.h"

namespace quil::xdnd {

struct XdndAtoms {
  Atom aware, proxy, enter, position, status, leave, drop, finished, selection, type_list, copy, uri_list, targets,
      data, move;
  explicit XdndAtoms(Display* d) {
    const char* names[] = {"XdndAware",     "XdndProxy",    "XdndEnter",          "XdndPosition", "XdndStatus",
                           "XdndLeave",     "XdndDrop",     "XdndFinished",       "XdndSelection", "XdndTypeList",
                           "XdndActionCopy", kUriList,      "TARGETS",            "QUIL_XDND_DATA",
                           "XdndActionMove"};
    Atom out[15];
    XInternAtoms(d, const_cast<char**>(names), 15, False, out);
    aware = out[0], proxy = out[1], enter = out[2], position = out[3], status = out[4], leave = out[5];
    drop = out[6], finished = out[7], selection = out[8], type_list = out[9], copy = out[10], uri_list = out[11];
    targets = out[12], data = out[13], move = out[14];
  }
};

namespace {

using Atoms = XdndAtoms;

// A client message about window `to`, sent to `via` (its proxy) when there is one.
void send_message(Display* d, Window to, Atom type, long l0, long l1, long l2, long l3, long l4, Window via = None) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.display = d;
  ev.xclient.window = to;
  ev.xclient.message_type = type;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = l0;
  ev.xclient.data.l[1] = l1;
  ev.xclient.data.l[2] = l2;
  ev.xclient.data.l[3] = l3;
  ev.xclient.data.l[4] = l4;
  XSendEvent(d, via != None ? via : to, False, NoEventMask, &ev);
}

// The types a source offers: three in the XdndEnter message, or its XdndTypeList when it has more.
std::vector<Atom> offered_types(Display* d, const Atoms& a, const XClientMessageEvent& m) {
  std::vector<Atom> out;
  if (m.data.l[1] & 1) {
    Atom got = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, static_cast<Window>(m.data.l[0]), a.type_list, 0, 256, False, XA_ATOM, &got, &format,
                           &n, &after, &data) == Success &&
        data && format == 32) {
      const auto* atoms = reinterpret_cast<const unsigned long*>(data);  // 32-bit items come as longs
      out.assign(atoms, atoms + n);
    }
    if (data) XFree(data);
  } else {
    for (int i = 2; i < 5; ++i)
      if (m.data.l[i]) out.push_back(static_cast<Atom>(m.data.l[i]));
  }
  return out;
}

}  // namespace

void make_aware(Display* dpy, Window w) {
  const Atom aware = XInternAtom(dpy, "XdndAware", False);
  const unsigned long version = kVersion;
  XChangeProperty(dpy, w, aware, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&version), 1);
}

// ---- the drop target --------------------------------------------------------------------------------

XdndTarget::XdndTarget(Display* dpy, Window w, TargetHooks hooks, Window toplevel, Reach reach)
    : dpy_(dpy),
      atoms_(std::make_unique<XdndAtoms>(dpy)),
      window_(w),
      named_(toplevel != None ? toplevel : w),
      proxied_(named_ != window_ && reach == Reach::proxy),
      hooks_(std::move(hooks)) {
  // Sources read the version from the proxy when there is one, so both windows carry it. A relaying
  // top-level window finds the target by this mark.
  make_aware(dpy, window_);
  if (proxied_) {
    make_aware(dpy, named_);
    // The proxy names itself too, so that a source can tell a live proxy from a stale property.
    const unsigned long to = window_;
    for (Window on : {named_, window_})
      XChangeProperty(dpy, on, atoms_->proxy, XA_WINDOW, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&to), 1);
  }
}

XdndTarget::~XdndTarget() {
  // A display that went away has nothing left to undo (and takes no calls from other threads).
  if (!proxied_ || xdisplay::lost(dpy_)) return;
  XDeleteProperty(dpy_, named_, atoms_->proxy);
  XDeleteProperty(dpy_, named_, atoms_->aware);
  XFlush(dpy_);
}

void XdndTarget::reset() {
  source_ = None;
  has_uris_ = requested_ = entered_ = position_waits_ = drop_waits_ = false;
  uris_.reset();
}

void XdndTarget::send_status(bool accept) {
  const Atoms& a = *atoms_;
  // Bit 1: send every position (an empty rectangle), so each one reaches the hooks.
  send_message(dpy_, source_, a.status, static_cast<long>(named_), (accept ? 1 : 0) | 2, 0, 0,
               accept ? static_cast<long>(a.copy) : 0);
  XFlush(dpy_);
}

void XdndTarget::send_finished(bool taken) {
  const Atoms& a = *atoms_;
  send_message(dpy_, source_, a.finished, static_cast<long>(named_), taken ? 1 : 0,
               taken ? static_cast<long>(a.copy) : 0, 0, 0);
  XFlush(dpy_);
}

void XdndTarget::position(int x, int y) {
  x_ = x, y_ = y;
  bool accept;
  if (!entered_) {
    entered_ = true;
    accept = hooks_.enter && hooks_.enter(*uris_, x, y);
  } else {
    accept = hooks_.over && hooks_.over(x, y);
  }
  send_status(accept);
}

void XdndTarget::do_drop() {
  const bool taken = entered_ && hooks_.drop && hooks_.drop(x_, y_);
  send_finished(taken);
  reset();
}

void XdndTarget::got_data(std::string uris) {
  uris_ = std::move(uris);
  if (position_waits_) {
    position_waits_ = false;
    position(x_, y_);
  }
  if (drop_waits_) do_drop();
}

bool XdndTarget::handle(const XEvent& ev) {
  const Atoms& a = *atoms_;
  if (ev.type == SelectionNotify) {
    const XSelectionEvent& s = ev.xselection;
    if (s.requestor != window_ || s.selection != a.selection) return false;
    if (source_ == None || !requested_ || uris_) return true;
    std::string text;
    if (s.property != None) {
      text = quil::x11::bytes_property(dpy_, window_, s.property, AnyPropertyType, kMaxUriList / 4).value_or("");
      XDeleteProperty(dpy_, window_, s.property);
    }
    got_data(std::move(text));
    return true;
  }
  if (ev.type != ClientMessage || (ev.xclient.window != window_ && ev.xclient.window != named_) ||
      ev.xclient.format != 32)
    return false;
  const XClientMessageEvent& m = ev.xclient;
  const auto from = static_cast<Window>(m.data.l[0]);
  if (m.message_type == a.enter) {
    if (source_ != None && entered_ && hooks_.leave) hooks_.leave();
    reset();
    const int version = static_cast<int>((static_cast<unsigned long>(m.data.l[1]) >> 24) & 0xFF);
    if (version < 3) return true;  // older sources send no times and no actions
    source_ = from;
    for (Atom t : offered_types(dpy_, a, m))
      if (t == a.uri_list) has_uris_ = true;
    return true;
  }
  if (source_ == None || from != source_) {
    return m.message_type == a.position || m.message_type == a.leave || m.message_type == a.drop;
  }
  if (m.message_type == a.position) {
    const auto at = static_cast<unsigned long>(m.data.l[2]);
    x_ = static_cast<int>((at >> 16) & 0xFFFF), y_ = static_cast<int>(at & 0xFFFF);
    if (!has_uris_) {
      send_status(false);
    } else if (uris_) {
      position(x_, y_);
    } else {
      position_waits_ = true;  // answered when the list comes
      if (!requested_) {
        requested_ = true;
        XConvertSelection(dpy_, a.selection, a.uri_list, a.data, window_, static_cast<Time>(m.data.l[3]));
        XFlush(dpy_);
      }
    }
    return true;
  }
  if (m.message_type == a.leave) {
    if (entered_ && hooks_.leave) hooks_.leave();
    reset();
    return true;
  }
  if (m.message_type == a.drop) {
    if (requested_ && !uris_) {
      drop_waits_ = true;
    } else {
      do_drop();
    }
    return true;
  }
  return false;
}

// ---- the relay beside a toolkit's top-level window ----------------------------------------------------

XdndRelay::XdndRelay(Display* dpy, Window toplevel)
    : dpy_(dpy), atoms_(std::make_unique<XdndAtoms>(dpy)), toplevel_(toplevel) {}

XdndRelay::~XdndRelay() = default;

// The first XdndAware window on the way down from the top-level window to the deepest one under root
// point (x, y); None when there is none (the toolkit's own windows are not marked).
Window XdndRelay::drop_child_at(int x, int y) {
  const Window root = DefaultRootWindow(dpy_);
  Window at = toplevel_;
  for (int depth = 0; depth < 16; ++depth) {
    Window child = None;
    int cx = 0, cy = 0;
    // The child under a point respects input shapes: where the picture has a hole, the page is there.
    if (!XTranslateCoordinates(dpy_, root, at, x, y, &cx, &cy, &child) || child == None) return None;
    if (auto v = quil::x11::card32_property(dpy_, child, atoms_->aware, XA_ATOM); v && *v >= 3) return child;
    at = child;
  }
  return None;
}

// A message of the source's drag to the child's own connection (the one that made the window), naming
// the top-level window, which is the one the source talks to and the one the child answers for.
void XdndRelay::send(Window child, Atom type, long l1, long l2, long l3, long l4) {
  send_message(dpy_, toplevel_, type, static_cast<long>(source_), l1, l2, l3, l4, child);
  XFlush(dpy_);
}

void XdndRelay::leave_child() {
  if (child_ == None) return;
  send(child_, atoms_->leave, 0, 0, 0, 0);
  child_ = None;
}

XdndRelay::Position XdndRelay::position(Window source, const std::vector<Atom>& types, int x, int y, Time time) {
  if (source != source_) {
    // A new drag (the old one's leave never came).
    leave_child();
    source_ = source;
    toolkit_ = false;
  }
  const Window child = drop_child_at(x, y);
  if (child == None) {
    leave_child();
    toolkit_ = true;
    return {};
  }
  if (child != child_) {
    leave_child();
    // Up to three types go in the message; more are on the source's XdndTypeList, as it announced.
    long l[3] = {0, 0, 0};
    const bool listed = types.size() > 3;
    for (size_t i = 0; i < types.size() && i < 3 && !listed; ++i) l[i] = static_cast<long>(types[i]);
    send(child, atoms_->enter, (static_cast<long>(kVersion) << 24) | (listed ? 1 : 0), l[0], l[1], l[2]);
    child_ = child;
  }
  send(child, atoms_->position, 0, static_cast<long>((static_cast<unsigned long>(x) << 16) | (y & 0xFFFF)),
       static_cast<long>(time), static_cast<long>(atoms_->copy));
  const bool left = toolkit_;
  toolkit_ = false;
  return {true, left};
}

bool XdndRelay::leave() {
  const bool had = child_ != None;
  leave_child();
  source_ = None;
  toolkit_ = false;
  return had;
}

bool XdndRelay::drop(Time time) {
  const bool had = child_ != None;
  if (had) send(child_, atoms_->drop, 0, static_cast<long>(time), 0, 0);
  child_ = None;
  source_ = None;
  toolkit_ = false;
  return had;
}

// ---- the drag source --------------------------------------------------------------------------------

namespace {

struct Found {
  Window window = None;  // the aware window under the pointer (named in the messages)
  Window via = None;     // its proxy, which gets them, when it has one
  int version = 0;
};

// The XDND-aware window under root point (x, y): the top-level window there, or the first aware window
// on the way down to the deepest one; `source` itself never counts.
Found target_at(Display* d, const Atoms& a, Window root, Window source, int x, int y) {
  Window w = root;
  for (int depth = 0; depth < 16; ++depth) {
    Window child = None;
    int cx = 0, cy = 0;
    if (!XTranslateCoordinates(d, root, w, x, y, &cx, &cy, &child) || child == None) break;
    w = child;
    if (w == source) break;
    // A proxy counts when it names itself too (else the property is left from a gone program); the
    // version is then the proxy's.
    Window aware_on = w, via = None;
    if (auto p = quil::x11::card32_property(d, w, a.proxy, XA_WINDOW)) {
      const auto proxy = static_cast<Window>(*p);
      if (quil::x11::card32_property(d, proxy, a.proxy, XA_WINDOW) == std::optional<unsigned long>(proxy))
        aware_on = via = proxy;
    }
    if (via == source) break;  // our own window, which cannot answer while it drags
    if (auto v = quil::x11::card32_property(d, aware_on, a.aware, XA_ATOM); v && *v >= 3) {
      return {w, via, static_cast<int>(std::min<unsigned long>(*v, kVersion))};
    }
  }
  return {};
}

void serve_request(Display* d, const Atoms& a, const XSelectionRequestEvent& r, const std::string* uris) {
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = d;
  reply.xselection.requestor = r.requestor;
  reply.xselection.selection = r.selection;
  reply.xselection.target = r.target;
  reply.xselection.time = r.time;
  reply.xselection.property = None;
  const Atom prop = r.property != None ? r.property : r.target;  // obsolete requestors name no property
  if (r.target == a.targets) {
    const unsigned long list[2] = {a.targets, a.uri_list};
    XChangeProperty(d, r.requestor, prop, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(list),
                    2);
    reply.xselection.property = prop;
  } else if (r.target == a.uri_list && uris) {
    XChangeProperty(d, r.requestor, prop, a.uri_list, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(uris->data()), static_cast<int>(uris->size()));
    reply.xselection.property = prop;
  }
  XSendEvent(d, r.requestor, False, NoEventMask, &reply);
  XFlush(d);
}

}  // namespace

DragResult xdnd_drag(Display* dpy, Window source, const DragOptions& o) {
  using Clock = std::chrono::steady_clock;
  const Atoms a(dpy);
  const Window root = DefaultRootWindow(dpy);
  DragResult result;
  constexpr unsigned int kGrabMask = ButtonReleaseMask | PointerMotionMask | ButtonMotionMask;
  DragFeedback feedback(dpy, o.image_name, o.image);
  if (XGrabPointer(dpy, root, False, kGrabMask, GrabModeAsync, GrabModeAsync, None, feedback.cursor(), o.time) !=
      GrabSuccess)
    return result;
  // Escape ends the drag, as in every drag loop; without the keyboard the drag goes on all the same.
  const bool keys = XGrabKeyboard(dpy, root, False, GrabModeAsync, GrabModeAsync, o.time) == GrabSuccess;
  if (o.grabbed) o.grabbed();
  XSetSelectionOwner(dpy, a.selection, source, o.time);
  const unsigned long offered[1] = {a.uri_list};
  XChangeProperty(dpy, source, a.type_list, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(offered), 1);
  XFlush(dpy);

  std::optional<std::string> uris;
  bool asked = false;
  auto uri_text = [&]() -> const std::string* {
    if (!asked) {
      asked = true;
      if (o.uri_list) uris = o.uri_list();
      if (uris && (uris->empty() || uris->size() > kMaxUriList)) uris.reset();
    }
    return uris ? &*uris : nullptr;
  };

  Window target = None, via = None;
  int version = 0;
  bool accepted = false, status_waits = false, position_waits = false, dropped = false, released = false;
  int px = 0, py = 0;
  Time last_time = o.time;
  Clock::time_point finish_by{}, status_by{};

  auto send_position = [&] {
    send_message(dpy, target, a.position, static_cast<long>(source), 0, (long(px) << 16) | (py & 0xFFFF),
                 static_cast<long>(last_time), static_cast<long>(a.copy), via);
    status_waits = true;
    position_waits = false;
  };
  auto leave = [&] {
    if (target != None) send_message(dpy, target, a.leave, static_cast<long>(source), 0, 0, 0, 0, via);
    target = None;
    accepted = status_waits = position_waits = false;
    feedback.look(DropLook::none, kGrabMask);
  };
  auto moved = [&](int x, int y, Time t) {
    px = x, py = y, last_time = t;
    feedback.follow(x, y);
    const Found f = target_at(dpy, a, root, source, x, y);
    if (f.window != target) {
      leave();
      target = f.window;
      via = f.via;
      version = f.version;
      if (target != None)
        send_message(dpy, target, a.enter, static_cast<long>(source), long(version) << 24,
                     static_cast<long>(a.uri_list), 0, 0, via);
    }
    if (target == None) return;
    if (status_waits)
      position_waits = true;
    else
      send_position();
  };
  auto end = [&](DragEnd e) {
    feedback.hide();
    XUngrabPointer(dpy, CurrentTime);
    if (keys) XUngrabKeyboard(dpy, CurrentTime);
    XFlush(dpy);
    result.end = e;
  };
  // The button is up: the files go if the target under the pointer takes them, else the drag ends.
  // False when the drag has ended.
  auto let_go = [&] {
    if (target != None && accepted && uri_text()) {
      send_message(dpy, target, a.drop, static_cast<long>(source), 0, static_cast<long>(last_time), 0, 0, via);
      dropped = true;
      finish_by = Clock::now() + std::chrono::milliseconds(o.finish_timeout_ms);
      XFlush(dpy);
      return true;
    }
    leave();
    end(DragEnd::not_taken);
    return false;
  };

  // The pointer may already lie over a target.
  {
    Window r = None, c = None;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(dpy, root, &r, &c, &rx, &ry, &wx, &wy, &mask) || !(mask & Button1Mask)) {
      end(DragEnd::not_taken);  // the button came up before the pointer was ours: no drag
      return result;
    }
    moved(rx, ry, o.time);
    XFlush(dpy);
  }
  for (;;) {
    if (!dropped && o.cancelled && o.cancelled()) {
      leave();
      end(DragEnd::cancelled);
      return result;
    }
    if (dropped && Clock::now() >= finish_by) {
      end(DragEnd::not_taken);  // the target took the drop but never said how it went
      return result;
    }
    if (released && !dropped && Clock::now() >= status_by) {
      leave();
      end(DragEnd::not_taken);  // the target never answered the last position
      return result;
    }
    if (xdisplay::lost(dpy)) {
      end(DragEnd::cancelled);  // the display went away under the drag
      return result;
    }
    if (!XPending(dpy)) {
      pollfd p{ConnectionNumber(dpy), POLLIN, 0};
      ::poll(&p, 1, 50);
      if (!XPending(dpy)) continue;
    }
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == KeyPress && !released && XLookupKeysym(&ev.xkey, 0) == XK_Escape) {
      leave();
      end(DragEnd::cancelled);
      return result;
    } else if (ev.type == MotionNotify && !released) {
      while (XCheckTypedEvent(dpy, MotionNotify, &ev)) {
      }
      moved(ev.xmotion.x_root, ev.xmotion.y_root, ev.xmotion.time);
    } else if (ev.type == ButtonRelease && ev.xbutton.button == Button1 && !released) {
      released = true;
      last_time = ev.xbutton.time;
      feedback.hide();  // the drag is let go: what follows is the target's
      XUngrabPointer(dpy, ev.xbutton.time);
      if (keys) XUngrabKeyboard(dpy, ev.xbutton.time);
      // A target still to answer the last position decides when it does: a slow program's answer
      // that comes after the button went up still takes the files.
      if (target != None && status_waits) {
        status_by = Clock::now() + std::chrono::milliseconds(o.status_timeout_ms);
        XFlush(dpy);
      } else if (!let_go()) {
        return result;
      }
    } else if (ev.type == ClientMessage && ev.xclient.window == source && ev.xclient.message_type == a.status &&
               static_cast<Window>(ev.xclient.data.l[0]) == target) {
      accepted = (ev.xclient.data.l[1] & 1) != 0;
      const auto action = static_cast<Atom>(ev.xclient.data.l[4]);  // for a drop it would take
      status_waits = false;
      if (!released) feedback.look(!accepted ? DropLook::none : action == a.move ? DropLook::move : DropLook::copy,
                                   kGrabMask);
      if (position_waits && !dropped) {
        send_position();  // after a release too: the answer that decides is the one for where it went up
      } else if (released && !dropped && !let_go()) {
        return result;
      }
      XFlush(dpy);
    } else if (ev.type == ClientMessage && ev.xclient.window == source && ev.xclient.message_type == a.finished &&
               static_cast<Window>(ev.xclient.data.l[0]) == target && dropped) {
      // Before version 5 a finish carried no outcome: it counts as taken.
      const bool taken = version < 5 || (ev.xclient.data.l[1] & 1) != 0;
      result.copied = taken && (version < 5 || static_cast<Atom>(ev.xclient.data.l[2]) == a.copy);
      end(taken ? DragEnd::dropped : DragEnd::not_taken);
      return result;
    } else if (ev.type == SelectionRequest && ev.xselectionrequest.owner == source &&
               ev.xselectionrequest.selection == a.selection) {
      serve_request(dpy, a, ev.xselectionrequest, uri_text());
    } else if (o.other) {
      o.other(ev);
    }
  }
}

}  // namespace quil::xdnd
