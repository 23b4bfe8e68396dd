#include "x_window.h"

#include <X11/XKBlib.h>
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/shape.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "picture_drop.h"
#include "quil/platform/x11_display.h"
#include "picture_xdnd.h"
#include "region.h"
#include "viewer_internal.h"

namespace kvx::viewer {

namespace {

constexpr long kRefreshMessage = 0x8016;
constexpr long kCursorMessage = 0x8020;
constexpr long kDragOutMessage = 0x8019;  // the host's files dragged out of the picture (WM_APP + 25)

std::once_flag g_threads_once;

// Process-wide: the windows whose regions the holes cut, and the holes. The app changes them from
// one thread at a time (its window thread).
ViewerEngine* g_windows[16] = {};
std::vector<Hole> g_holes;
// Read by the gamepad thread too: while holes are open over the pictures no view may drive a pad.
std::atomic<bool> g_holes_active{false};

double dpi_scale(Display* dpy) {
  const char* rm = XResourceManagerString(dpy);
  if (!rm) return 1.0;
  const char* p = std::strstr(rm, "Xft.dpi:");
  if (!p) return 1.0;
  const double dpi = std::atof(p + 8);
  return dpi > 0 ? dpi / 96.0 : 1.0;
}

void run_events(ViewerEngine* v, PictureWindow* w);

}  // namespace

struct PictureWindow {
  Display* dpy = nullptr;
  Window win = 0, parent = 0;
  Atom wake_atom = 0;
  std::thread events;
  std::unique_ptr<quil::xdnd::XdndTarget> dnd;  // files dragged from other programs (event thread)
  int stop_pipe[2] = {-1, -1};
  bool mapped = false;
  // A picture has been put into the window: its background was let go (window_picture_shown).
  std::atomic<bool> pictured{false};
  double scale = 1.0;
  Cursor cursor = 0;
  std::mutex send_lock;  // other threads post messages through the same connection
  // Offers of files dragged out of the picture, posted to the window thread (under send_lock).
  std::deque<std::unique_ptr<kvx::clip::ClipOwnedOffer>> drag_out;
};

void PictureWindowDeleter::operator()(PictureWindow* w) const { delete w; }

namespace {

// The display went away: Xlib takes no more calls on it from threads other than the one that found
// it broken (they would wait for ever). Asked under send_lock, which every user of the connection takes.
bool gone(PictureWindow& w) { return quil::xdisplay::lost(w.dpy); }

void post(PictureWindow& w, long message) {
  std::lock_guard<std::mutex> l(w.send_lock);
  if (gone(w)) return;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w.win;
  ev.xclient.message_type = w.wake_atom;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = message;
  XSendEvent(w.dpy, w.win, False, NoEventMask, &ev);
  XFlush(w.dpy);
}

void apply_cursor(ViewerEngine* v, PictureWindow& w) {
  Cursor c = 0;
  if (v->remote_pointer_hidden.load()) {
    XcursorImage* img = XcursorImageCreate(1, 1);
    img->pixels[0] = 0;
    c = XcursorImageLoadCursor(w.dpy, img);
    XcursorImageDestroy(img);
  } else {
    std::lock_guard<std::mutex> l(v->input_lock);
    if (v->cursor_w > 0) {
      XcursorImage* img = XcursorImageCreate(v->cursor_w, v->cursor_h);
      img->xhot = uint32_t(v->cursor_hx < v->cursor_w ? v->cursor_hx : 0);
      img->yhot = uint32_t(v->cursor_hy < v->cursor_h ? v->cursor_hy : 0);
      for (int i = 0; i < v->cursor_w * v->cursor_h; ++i) {
        const uint8_t* p = &v->cursor_pixels[size_t(i) * 4];
        img->pixels[i] = uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
      }
      c = XcursorImageLoadCursor(w.dpy, img);
      XcursorImageDestroy(img);
    }
  }
  if (c) XDefineCursor(w.dpy, w.win, c);
  else XUndefineCursor(w.dpy, w.win);
  if (w.cursor) XFreeCursor(w.dpy, w.cursor);
  w.cursor = c;
}

void key_event(ViewerEngine* v, unsigned keycode, int pressed) {
  uint8_t scan;
  int extended;
  if (!linux_key_to_scan(int(keycode) - 8, scan, extended)) return;
  const int usage = input_scan_to_hid(scan, extended);
  if (usage == 0) return;
  KeyTransition t[2];
  const int n = input_modifier_remap(v->keys, usage, pressed, t);
  view_queue_keys(v, t, n);
}

// Whether `focus` is one of the windows the picture `win` sits in, or a child of one of them (the
// toolkit keeps the focus of its top-level window on such a child): the same window as a person
// sees it. Only our own line of parents is asked about, never a window that may be gone already.
bool in_our_window(Display* dpy, Window focus, Window win) {
  for (Window w = win;;) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return false;
    bool found = w != win && w == focus;
    for (unsigned i = 0; i < n && !found && w != win; ++i) found = children[i] == focus;
    if (children) XFree(children);
    if (found) return true;
    if (parent == root || parent == None) return false;
    w = parent;
  }
}

void button_event(ViewerEngine* v, PictureWindow& w, const XButtonEvent& b, bool press) {
  if (b.button >= 4 && b.button <= 7) {
    if (!press) return;
    view_note_local_input(v, clock_now_us());
    const auto p = view_map_window_point(v, b.x, b.y);
    if (!p) return;
    const bool horizontal = b.button >= 6;
    const int delta = (b.button == 4 || b.button == 7) ? 120 : -120;
    const int32_t n = wheel_steps(v->win_input, horizontal, v->wheel_speed.load(), delta);
    if (n == 0) return;
    InputEvent e{};
    e.kind = 2;
    e.x = p->x;
    e.y = p->y;
    (horizontal ? e.dx : e.dy) = n;
    view_queue_input(v, e);
    return;
  }
  int button = 0;
  switch (b.button) {
    case 1: button = 1; break;
    case 2: button = 2; break;
    case 3: button = 3; break;
    case 8: button = 4; break;
    case 9: button = 5; break;
    default: return;
  }
  const uint32_t bit = 1u << button;
  if (press) {
    XSetInputFocus(w.dpy, w.win, RevertToParent, CurrentTime);
    view_note_local_input(v, clock_now_us());
    if (!view_map_window_point(v, b.x, b.y)) return;
    view_send_button(v, button, 1, b.x, b.y);
    std::lock_guard<std::mutex> l(v->input_lock);
    v->win_input.button_mask |= bit;
  } else {
    if (button == 1) view_drag_out_release(v);
    if (!(v->win_input.button_mask & bit)) return;
    view_send_button(v, button, 0, b.x, b.y);
    std::lock_guard<std::mutex> l(v->input_lock);
    v->win_input.button_mask &= ~bit;
  }
}

void run_events(ViewerEngine* v, PictureWindow* w) {
  const int xfd = ConnectionNumber(w->dpy);
  for (;;) {
    {
      std::lock_guard<std::mutex> l(w->send_lock);
      if (!gone(*w) && !XPending(w->dpy)) {
        XFlush(w->dpy);
      }
    }
    bool have = false;
    XEvent ev;
    {
      std::lock_guard<std::mutex> l(w->send_lock);
      if (!gone(*w) && XPending(w->dpy)) {
        XNextEvent(w->dpy, &ev);
        have = true;
      }
    }
    if (!have && gone(*w)) {
      // The display went away (the person's session ended, X restarted): the view cannot be shown
      // any more. The session ends; the thread waits for the window to be destroyed.
      log_print_wrap("view", "the display of the picture window went away: the session ends");
      view_end_session(v);
      pollfd stop{w->stop_pipe[0], POLLIN, 0};
      while (poll(&stop, 1, -1) < 0 && errno == EINTR) {
      }
      return;
    }
    if (!have) {
      pollfd fds[2] = {{xfd, POLLIN, 0}, {w->stop_pipe[0], POLLIN, 0}};
      if (poll(fds, 2, 100) < 0) continue;
      if (fds[1].revents) return;
      continue;
    }
    if (w->dnd && w->dnd->handle(ev)) continue;
    switch (ev.type) {
      case Expose:
        // The server lost part of the picture (the window was mapped again, or uncovered): the
        // presenter draws on its own connection, so a picture it sent before the map took effect
        // is gone. The last picture is put there again once the last of these has come.
        if (ev.xexpose.count == 0) {
          v->repaint_wanted = true;
          v->render_wake.set();
        }
        break;
      case MotionNotify:
        view_drag_out_motion(v, ev.xmotion.x, ev.xmotion.y);
        if (!v->agent_active.load()) {
          if (const auto p = view_map_window_point(v, ev.xmotion.x, ev.xmotion.y)) {
            InputEvent e{};
            e.kind = 0;
            e.x = p->x;
            e.y = p->y;
            view_queue_input(v, e);
          }
        }
        break;
      case ButtonPress:
      case ButtonRelease:
        button_event(v, *w, ev.xbutton, ev.type == ButtonPress);
        break;
      case KeyPress:
        view_note_local_input(v, clock_now_us());
        key_event(v, ev.xkey.keycode, 1);
        break;
      case KeyRelease: {
        // X repeats a held key as release + press pairs with the same time: keep it a repeat.
        bool repeat = false;
        {
          std::lock_guard<std::mutex> l(w->send_lock);
          if (XEventsQueued(w->dpy, QueuedAfterReading)) {
            XEvent next;
            XPeekEvent(w->dpy, &next);
            repeat = next.type == KeyPress && next.xkey.time == ev.xkey.time && next.xkey.keycode == ev.xkey.keycode;
          }
        }
        if (!repeat) key_event(v, ev.xkey.keycode, 0);
        break;
      }
      case FocusIn:
        v->pad_focus = 1;
        view_pad_wake();
        view_send_layout(v);
        break;
      case FocusOut: {
        // A press takes the focus for the picture. Where the focus followed the pointer, that first
        // tells the window under the pointer, the picture itself, that it loses it: the focus is ours,
        // and the button just pressed stays held (a drag out of the picture goes on).
        Window focus = None;
        int revert = 0;
        bool held = false;
        {
          std::lock_guard<std::mutex> l(v->input_lock);
          held = v->win_input.button_mask != 0;
        }
        bool ours = false;
        if (ev.xfocus.detail == NotifyPointer || held) {
          std::lock_guard<std::mutex> l(w->send_lock);
          XGetInputFocus(w->dpy, &focus, &revert);
          // A press on the picture of a window not in front: the press takes the focus for the
          // picture, then the window manager (or the toolkit it hands the focus to) gives it to the
          // window the picture sits in, for that same press. The focus comes back to the picture and
          // the button stays held, so that a drag begun there goes on.
          if (held && focus != w->win && focus != None && focus != PointerRoot &&
              in_our_window(w->dpy, focus, w->win)) {
            XSetInputFocus(w->dpy, w->win, RevertToParent, CurrentTime);
            XFlush(w->dpy);
            ours = true;
          }
        }
        if (focus == w->win || ours) break;
        v->pad_focus = 0;
        view_pad_wake();
        view_release_held(v);
        break;
      }
      case ClientMessage:
        if (ev.xclient.message_type == w->wake_atom) {
          if (ev.xclient.data.l[0] == kRefreshMessage) view_send_layout(v);
          else if (ev.xclient.data.l[0] == kCursorMessage) {
            std::lock_guard<std::mutex> l(w->send_lock);
            apply_cursor(v, *w);
          } else if (ev.xclient.data.l[0] == kDragOutMessage) {
            std::unique_ptr<kvx::clip::ClipOwnedOffer> offer;
            bool left_down = false;
            {
              std::lock_guard<std::mutex> l(w->send_lock);
              if (!w->drag_out.empty()) {
                offer = std::move(w->drag_out.front());
                w->drag_out.pop_front();
              }
              Window root, child;
              int rx, ry, wx, wy;
              unsigned int mask = 0;
              if (XQueryPointer(w->dpy, w->win, &root, &child, &rx, &ry, &wx, &wy, &mask))
                left_down = (mask & Button1Mask) != 0;
            }
            if (offer) {
              const TransferOffer& o = offer->view();
              const std::string first = o.count > 0 && o.items[0].name ? o.items[0].name : "";
              view_drag_out_offer(v, std::move(offer), left_down, [w, first](auto obj, uint32_t* effect) {
                return view_xdnd_drag(w->dpy, w->win, std::move(obj), first, effect);
              });
            }
          }
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace

bool window_create(ViewerEngine* v, uint64_t parent) {
  std::call_once(g_threads_once, [] { XInitThreads(); });
  // Displays refused (their server not proven) or lost are told in the log.
  quil::xdisplay::set_report([](const char* text) { log_print_wrap("view", text); });
  std::unique_ptr<PictureWindow, PictureWindowDeleter> w(new PictureWindow());
  std::string why;
  w->dpy = quil::xdisplay::open(nullptr, &why);
  if (!w->dpy) {
    log_print_wrap("view", ("no window for the picture (no display: " + why + ")").c_str());
    return false;
  }
  w->parent = Window(parent);
  w->scale = dpi_scale(w->dpy);
  XSetWindowAttributes a{};
  a.event_mask = PointerMotionMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask |
                 FocusChangeMask | StructureNotifyMask | ExposureMask;
  // Black until the first picture: a window without a background shows, until drawn, whatever the
  // screen had there (the app's own window), which a person takes for the other computer's screen.
  a.background_pixel = BlackPixel(w->dpy, DefaultScreen(w->dpy));
  w->win = XCreateWindow(w->dpy, w->parent, 0, 0, 1, 1, 0, CopyFromParent, InputOutput, CopyFromParent,
                         CWEventMask | CWBackPixel, &a);
  if (!w->win) {
    quil::xdisplay::close(w->dpy);
    log_print_wrap("view", "no window for the picture (0)");
    return false;
  }
  w->wake_atom = XInternAtom(w->dpy, "QUILMAR_VIEW_WAKE", False);
  int autorepeat_ok = 0;
  XkbSetDetectableAutoRepeat(w->dpy, True, &autorepeat_ok);
  XSync(w->dpy, False);
  if (pipe(w->stop_pipe) != 0) {
    XDestroyWindow(w->dpy, w->win);
    quil::xdisplay::close(w->dpy);
    return false;
  }
  v->window = std::move(w);
  for (auto& slot : g_windows)
    if (!slot) {
      slot = v;
      break;
    }
  PictureWindow* pw = v->window.get();
  view_drop_register(v, pw->win);
  pw->dnd = view_xdnd_target(pw->dpy, pw->win);
  XFlush(pw->dpy);
  pw->events = std::thread([v, pw] { run_events(v, pw); });
  return true;
}

void window_place(ViewerEngine* v, int x, int y, int w, int h) {
  PictureWindow& pw = *v->window;
  {
    std::lock_guard<std::mutex> l(pw.send_lock);
    if (gone(pw)) return;
    XMoveResizeWindow(pw.dpy, pw.win, x, y, unsigned(w), unsigned(h));
    XRaiseWindow(pw.dpy, pw.win);
    XMapWindow(pw.dpy, pw.win);
    XFlush(pw.dpy);
  }
  pw.mapped = true;
  v->picture_shown = 1;
  v->repaint_wanted = true;
  view_pad_wake();
}

void window_hide(ViewerEngine* v) {
  PictureWindow& pw = *v->window;
  std::lock_guard<std::mutex> l(pw.send_lock);
  if (gone(pw)) return;
  XUnmapWindow(pw.dpy, pw.win);
  XFlush(pw.dpy);
  pw.mapped = false;
  v->picture_shown = 0;
  view_pad_wake();
}

void window_focus(ViewerEngine* v) {
  PictureWindow& pw = *v->window;
  // Focus on a window that is not shown is an X protocol error, which ends the process by default.
  if (!pw.mapped) return;
  std::lock_guard<std::mutex> l(pw.send_lock);
  if (gone(pw)) return;
  XSetInputFocus(pw.dpy, pw.win, RevertToParent, CurrentTime);
  XFlush(pw.dpy);
}

void window_cut_region(ViewerEngine* v) {
  if (!v->window || v->win_w <= 0 || v->win_h <= 0) return;
  PictureWindow& pw = *v->window;
  RegionInput in;
  in.win_x = v->win_x;
  in.win_y = v->win_y;
  in.w = v->win_w;
  in.h = v->win_h;
  // Radii and holes are in the parent's pixels, like the window's place (view_create_window).
  for (int i = 0; i < 4; ++i) in.radii[i] = v->radii[i];
  in.holes = g_holes;
  const Region r = region_spans(in);
  std::lock_guard<std::mutex> l(pw.send_lock);
  if (gone(pw)) return;
  if (r.full) {
    XShapeCombineMask(pw.dpy, pw.win, ShapeBounding, 0, 0, None, ShapeSet);
  } else {
    std::vector<XRectangle> rects;
    rects.reserve(r.rects.size());
    for (const RegionRect& s : r.rects)
      rects.push_back({short(s.x), short(s.y), static_cast<unsigned short>(s.w), static_cast<unsigned short>(s.h)});
    XShapeCombineRectangles(pw.dpy, pw.win, ShapeBounding, 0, 0, rects.data(), int(rects.size()), ShapeSet, YXBanded);
  }
  XFlush(pw.dpy);
  v->repaint_wanted = true;
  v->render_wake.set();
}

void window_cut_all_regions() {
  for (ViewerEngine* v : g_windows)
    if (v) window_cut_region(v);
}

void window_post_refresh(PictureWindow& w) { post(w, kRefreshMessage); }
bool window_post_drag_out(PictureWindow& w, std::unique_ptr<kvx::clip::ClipOwnedOffer> offer) {
  if (!offer) return false;
  {
    std::lock_guard<std::mutex> l(w.send_lock);
    w.drag_out.push_back(std::move(offer));
  }
  post(w, kDragOutMessage);
  return true;
}
void window_post_cursor(PictureWindow& w) { post(w, kCursorMessage); }

std::string window_layout_text(PictureWindow& w) {
  std::lock_guard<std::mutex> l(w.send_lock);
  if (gone(w)) return "";
  XkbStateRec st{};
  if (XkbGetState(w.dpy, XkbUseCoreKbd, &st) != Success) return "";
  std::string lang;
  XkbDescPtr desc = XkbAllocKeyboard();
  if (desc && XkbGetNames(w.dpy, XkbSymbolsNameMask, desc) == Success && desc->names && desc->names->symbols) {
    char* sym = XGetAtomName(w.dpy, desc->names->symbols);
    // "pc+us+ru:2+inet(evdev)": the layouts after "pc", group n+1 marked ":n+1".
    if (sym) {
      std::vector<std::string> layouts;
      std::string s = sym;
      XFree(sym);
      size_t pos = 0;
      while (pos <= s.size()) {
        size_t end = s.find('+', pos);
        if (end == std::string::npos) end = s.size();
        std::string part = s.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == "pc" || part.rfind("inet", 0) == 0 || part.rfind("group", 0) == 0) continue;
        const size_t colon = part.find(':');
        const size_t index = colon == std::string::npos ? layouts.size() : size_t(std::atoi(part.c_str() + colon + 1) - 1);
        part = part.substr(0, std::min(colon, part.find('(')));
        if (index >= layouts.size()) layouts.resize(index + 1);
        layouts[index] = part;
      }
      if (size_t(st.group) < layouts.size()) lang = layouts[size_t(st.group)];
    }
  }
  if (desc) XkbFreeKeyboard(desc, 0, True);
  // Layout names that are countries rather than languages.
  static constexpr const char* kLang[][2] = {{"us", "en"}, {"gb", "en"}, {"ua", "uk"}, {"se", "sv"},
                                             {"dk", "da"}, {"jp", "ja"}, {"cz", "cs"}, {"gr", "el"},
                                             {"br", "pt"}, {"kr", "ko"}, {"ee", "et"}, {"il", "he"}};
  for (const auto& m : kLang)
    if (lang == m[0]) lang = m[1];
  if (lang.size() > 15) lang.resize(15);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s %08lx", lang.c_str(), static_cast<unsigned long>(st.group));
  return buf;
}

void window_destroy(ViewerEngine* v) {
  for (auto& slot : g_windows)
    if (slot == v) slot = nullptr;
  v->picture_shown = 0;
  std::unique_ptr<PictureWindow, PictureWindowDeleter> w = std::move(v->window);
  if (!w) return;
  view_drop_revoke(v, w->win);
  if (w->stop_pipe[1] >= 0) {
    const char c = 1;
    (void)!write(w->stop_pipe[1], &c, 1);
  }
  if (w->events.joinable()) w->events.join();
  w->dnd.reset();
  if (!gone(*w)) {
    if (w->cursor) XFreeCursor(w->dpy, w->cursor);
    XDestroyWindow(w->dpy, w->win);
  }
  quil::xdisplay::close(w->dpy);
  close(w->stop_pipe[0]);
  close(w->stop_pipe[1]);
}

uint64_t window_id(const PictureWindow& w) { return w.win; }
bool window_visible(const PictureWindow& w) { return w.mapped; }

void window_picture_shown(PictureWindow& w) {
  if (w.pictured.exchange(true)) return;
  // From now on no background: a move or resize of the window leaves the last picture in place
  // until the next one is drawn, rather than clearing it to black first.
  std::lock_guard<std::mutex> l(w.send_lock);
  if (gone(w)) return;
  XSetWindowBackgroundPixmap(w.dpy, w.win, None);
  XFlush(w.dpy);
}
double window_scale(const PictureWindow& w) { return w.scale; }

void set_window_holes(const double* holes, int32_t count, int32_t open) {
  g_holes_active = open != 0 || count > 0;
  g_holes.clear();
  for (int32_t i = 0; holes && i < count; ++i)
    g_holes.push_back({holes[5 * i], holes[5 * i + 1], holes[5 * i + 2], holes[5 * i + 3], holes[5 * i + 4]});
  window_cut_all_regions();
  // A hole stops gamepad forwarding at the next cycle, and closing the last one may start it again.
  view_pad_wake();
}

bool window_holes_active() { return g_holes_active.load(); }

// ---- presenter ----

struct Presenter {
  Display* dpy = nullptr;
  GC gc = nullptr;
  Window gc_window = 0;
  XShmSegmentInfo shm{};
  XImage* image = nullptr;
  int w = 0, h = 0;
};

namespace {

void drop_image(Presenter& p) {
  if (p.image) {
    XShmDetach(p.dpy, &p.shm);
    XSync(p.dpy, False);
    XDestroyImage(p.image);
    shmdt(p.shm.shmaddr);
    p.image = nullptr;
  }
}

void presenter_close(Presenter* p) {
  if (!p) return;
  if (p->dpy && !quil::xdisplay::callable(p->dpy)) {
    // The server is gone and Xlib takes no call here: only our side of the image is let go.
    if (p->image) {
      p->image->data = nullptr;
      XDestroyImage(p->image);
      shmdt(p->shm.shmaddr);
    }
    quil::xdisplay::close(p->dpy);
  } else if (p->dpy) {
    drop_image(*p);
    if (p->gc) XFreeGC(p->dpy, p->gc);
    quil::xdisplay::close(p->dpy);
  }
  delete p;
}

}  // namespace

std::unique_ptr<Presenter, void (*)(Presenter*)> presenter_open() {
  std::call_once(g_threads_once, [] { XInitThreads(); });
  auto* p = new Presenter();
  p->dpy = quil::xdisplay::open(nullptr);
  if (!p->dpy || !XShmQueryExtension(p->dpy)) {
    presenter_close(p);
    return {nullptr, presenter_close};
  }
  return {p, presenter_close};
}

bool presenter_window_size(Presenter& p, uint64_t window, int& w, int& h) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(p.dpy, Window(window), &a)) return false;
  w = a.width < 1 ? 1 : a.width;
  h = a.height < 1 ? 1 : a.height;
  return true;
}

uint8_t* presenter_image(Presenter& p, int W, int H, bool* fresh) {
  if (fresh) *fresh = false;
  if (!p.image || p.w != W || p.h != H) {
    drop_image(p);
    Visual* vis = DefaultVisual(p.dpy, DefaultScreen(p.dpy));
    const int depth = DefaultDepth(p.dpy, DefaultScreen(p.dpy));
    p.image = XShmCreateImage(p.dpy, vis, unsigned(depth), ZPixmap, nullptr, &p.shm, unsigned(W), unsigned(H));
    if (!p.image) return nullptr;
    // The canvas is drawn straight into the image: it must be rows of W 4-byte pixels.
    if (p.image->bits_per_pixel != 32 || p.image->bytes_per_line != W * 4) {
      XDestroyImage(p.image);
      p.image = nullptr;
      return nullptr;
    }
    p.shm.shmid = shmget(IPC_PRIVATE, size_t(p.image->bytes_per_line) * H, IPC_CREAT | 0600);
    if (p.shm.shmid < 0) {
      XDestroyImage(p.image);
      p.image = nullptr;
      return nullptr;
    }
    p.shm.shmaddr = p.image->data = static_cast<char*>(shmat(p.shm.shmid, nullptr, 0));
    shmctl(p.shm.shmid, IPC_RMID, nullptr);
    if (p.shm.shmaddr == reinterpret_cast<char*>(-1)) {
      p.image->data = nullptr;
      XDestroyImage(p.image);
      p.image = nullptr;
      return nullptr;
    }
    p.shm.readOnly = False;
    XShmAttach(p.dpy, &p.shm);
    p.w = W;
    p.h = H;
    if (fresh) *fresh = true;
  }
  return reinterpret_cast<uint8_t*>(p.image->data);
}

int presenter_show(Presenter& p, uint64_t window, int W, int H) {
  if (!p.image || p.w != W || p.h != H) return -1;
  if (!p.gc || p.gc_window != Window(window)) {
    if (p.gc) XFreeGC(p.dpy, p.gc);
    p.gc = XCreateGC(p.dpy, Window(window), 0, nullptr);
    p.gc_window = Window(window);
  }
  XShmPutImage(p.dpy, Window(window), p.gc, p.image, 0, 0, 0, 0, unsigned(W), unsigned(H), False);
  // Once the server has it, the image may be drawn into again.
  XSync(p.dpy, False);
  return 0;
}

}  // namespace kvx::viewer
