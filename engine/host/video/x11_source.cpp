#include "x11_source.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/shape.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "quil/media/resample.h"
#include "quil/platform/capture_exclusion.h"
#include "quil/platform/x11_display.h"

namespace quil::hostvideo {

struct ShmImage {
  XImage* image = nullptr;
  XShmSegmentInfo info{};
  bool attached = false;
};

namespace {

// Xlib's default handler ends the process on any protocol error; a capture error must only fail the
// grab. The handler is process-wide, so it only counts.
std::atomic<int> g_x_errors{0};
int count_x_error(Display*, XErrorEvent*) {
  g_x_errors.fetch_add(1);
  return 0;
}
void install_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(count_x_error); });
}

void free_shm(Display* dpy, ShmImage* s) {
  if (s == nullptr) return;
  if (s->attached && dpy) XShmDetach(dpy, &s->info);
  if (s->image) {
    s->image->data = nullptr;
    XDestroyImage(s->image);
  }
  if (s->info.shmaddr && s->info.shmaddr != reinterpret_cast<char*>(-1)) shmdt(s->info.shmaddr);
  delete s;
}

}  // namespace

X11CaptureSource::X11CaptureSource(std::string display_name) : name_(std::move(display_name)) {}

bool X11CaptureSource::lost() const { return dpy_ && quil::xdisplay::lost(dpy_); }

X11CaptureSource::~X11CaptureSource() {
  close();
  if (lost()) {
    free_shm(nullptr, img_);
    free_shm(nullptr, part_);
  }
  if (dpy_) quil::xdisplay::close(dpy_);
}

bool X11CaptureSource::connect() {
  if (dpy_ && lost()) {
    // The server went away: the old connection is only freed, a new one is made.
    free_shm(nullptr, img_);
    free_shm(nullptr, part_);
    img_ = part_ = nullptr;
    damage_ = 0;
    quil::xdisplay::close(dpy_);
    dpy_ = nullptr;
  }
  if (dpy_) return true;
  install_error_handler();
  // A lost X server only fails the capture, which then opens again (on the server that comes back).
  dpy_ = quil::xdisplay::open(name_.empty() ? nullptr : name_.c_str());
  if (!dpy_) return false;
  root_ = DefaultRootWindow(dpy_);
  int major = 0, minor = 0;
  Bool pixmaps = False;
  if (!XShmQueryVersion(dpy_, &major, &minor, &pixmaps) || !XDamageQueryExtension(dpy_, &damage_event_, &damage_error_) ||
      !XFixesQueryExtension(dpy_, &xfixes_event_, &xfixes_error_) ||
      !XRRQueryExtension(dpy_, &randr_event_, &randr_error_)) {
    quil::xdisplay::close(dpy_);
    dpy_ = nullptr;
    return false;
  }
  // Without the shape extension a window is its rectangle (no window can be shaped then).
  int shape_error = 0;
  if (!XShapeQueryExtension(dpy_, &shape_event_, &shape_error)) shape_event_ = -1;
  XFixesSelectCursorInput(dpy_, root_, XFixesDisplayCursorNotifyMask);
  XRRSelectInput(dpy_, root_, RRScreenChangeNotifyMask);
  // Toplevels coming, going, moving: the excluded windows are looked up again.
  XSelectInput(dpy_, root_, SubstructureNotifyMask);
  excluded_atom_ = XInternAtom(dpy_, capture::kExcludedProperty, False);
  excluded_dirty_ = true;
  return true;
}

std::vector<CapturedMonitor> X11CaptureSource::monitors() {
  std::vector<CapturedMonitor> out;
  if (!connect()) return out;
  int n = 0;
  XRRMonitorInfo* list = XRRGetMonitors(dpy_, root_, True, &n);
  for (int i = 0; list && i < n && int(out.size()) < kMaxMonitors; ++i)
    out.push_back({i, {list[i].x, list[i].y, list[i].x + list[i].width, list[i].y + list[i].height}});
  if (list) XRRFreeMonitors(list);
  return out;
}

CaptureRect X11CaptureSource::virtual_screen() {
  if (!connect()) return {};
  const int s = DefaultScreen(dpy_);
  return {0, 0, DisplayWidth(dpy_, s), DisplayHeight(dpy_, s)};
}

bool X11CaptureSource::shm_image(int w, int h, ShmImage* s) {
  const int scr = DefaultScreen(dpy_);
  s->image = XShmCreateImage(dpy_, DefaultVisual(dpy_, scr), unsigned(DefaultDepth(dpy_, scr)), ZPixmap, nullptr,
                             &s->info, unsigned(w), unsigned(h));
  if (!s->image || s->image->bits_per_pixel != 32) return false;
  s->info.shmid = shmget(IPC_PRIVATE, size_t(s->image->bytes_per_line) * size_t(h), IPC_CREAT | 0600);
  if (s->info.shmid < 0) return false;
  s->info.shmaddr = static_cast<char*>(shmat(s->info.shmid, nullptr, 0));
  // Marked for removal at once: the segment goes away with the last detach, also after a crash.
  shmctl(s->info.shmid, IPC_RMID, nullptr);
  if (s->info.shmaddr == reinterpret_cast<char*>(-1)) {
    s->info.shmaddr = nullptr;
    return false;
  }
  s->image->data = s->info.shmaddr;
  s->info.readOnly = False;
  const int errors = g_x_errors.load();
  if (!XShmAttach(dpy_, &s->info)) return false;
  XSync(dpy_, False);
  if (g_x_errors.load() != errors) return false;
  s->attached = true;
  return true;
}

int X11CaptureSource::open(const CaptureRect& rect, int* rotation) {
  close();
  if (!connect()) return -1;
  auto* s = new ShmImage;
  if (!shm_image(rect.width(), rect.height(), s)) {
    free_shm(dpy_, s);
    return -1;
  }
  img_ = s;
  auto* p = new ShmImage;
  if (shm_image(rect.width(), rect.height(), p)) {
    part_ = p;
  } else {
    free_shm(dpy_, p);  // whole grabs only
  }
  damage_ = XDamageCreate(dpy_, root_, XDamageReportRawRectangles);
  XSync(dpy_, False);
  // Reports from before this open belong to an older picture: the first grab takes everything.
  drain_events(nullptr, nullptr);
  rect_ = rect;
  first_ = true;
  pending_.clear();
  excluded_dirty_ = true;
  excluded_seen_.clear();
  screen_changed_ = false;
  if (rotation) *rotation = 0;  // the server delivers the root upright
  return 0;
}

void X11CaptureSource::close() {
  if (!dpy_ || lost()) return;
  if (damage_) XDamageDestroy(dpy_, damage_);
  damage_ = 0;
  free_shm(dpy_, img_);
  img_ = nullptr;
  free_shm(dpy_, part_);
  part_ = nullptr;
  XSync(dpy_, False);
}

void X11CaptureSource::drain_events(ChangedRects* changed, bool* screen_changed) {
  while (XPending(dpy_) > 0) {
    XEvent ev;
    XNextEvent(dpy_, &ev);
    if (ev.type == damage_event_ + XDamageNotify) {
      const auto* d = reinterpret_cast<XDamageNotifyEvent*>(&ev);
      const CaptureRect r{std::max(int(d->area.x), rect_.left) - rect_.left, std::max(int(d->area.y), rect_.top) - rect_.top,
                          std::min(d->area.x + d->area.width, rect_.right) - rect_.left,
                          std::min(d->area.y + d->area.height, rect_.bottom) - rect_.top};
      // Many small reports collapse into "everything" like any list past 32.
      cap_dirty_add(changed ? *changed : pending_, 0, r.left, r.top, r.right, r.bottom);
    } else if (ev.type == xfixes_event_ + XFixesCursorNotify) {
      cursor_changed_ = true;
    } else if (ev.type == randr_event_ + RRScreenChangeNotify) {
      XRRUpdateConfiguration(&ev);
      if (screen_changed) *screen_changed = true;
    } else if (ev.type == PropertyNotify) {
      if (ev.xproperty.atom == excluded_atom_) excluded_dirty_ = true;
    } else if (shape_event_ >= 0 && ev.type == shape_event_ + ShapeNotify) {
      // A marked window's shape changed: what it shows is read again.
      excluded_dirty_ = true;
    } else if (ev.type == ConfigureNotify) {
      // A marked window's every position counts until the next picture: it may have been there
      // when the picture was taken. Its shape moves with it (cut to its new size).
      const XConfigureEvent& c = ev.xconfigure;
      for (const ExcludedWindow& e : excluded_ids_) {
        if (e.id != c.window) continue;
        const int right = c.x + c.width + 2 * c.border_width, bottom = c.y + c.height + 2 * c.border_width;
        for (const CaptureRect& r : e.shape) {
          const CaptureRect m{c.x + r.left, c.y + r.top, std::min(c.x + r.right, right), std::min(c.y + r.bottom, bottom)};
          if (m.left < m.right && m.top < m.bottom) excluded_seen_.push_back(m);
        }
      }
      excluded_dirty_ = true;
    } else if (ev.type == MapNotify || ev.type == UnmapNotify || ev.type == CreateNotify || ev.type == DestroyNotify ||
               ev.type == ReparentNotify) {
      excluded_dirty_ = true;
    }
  }
}

int X11CaptureSource::grab(int wait_ms, SourceImage* image, ChangedRects* changed) {
  if (!dpy_ || !img_ || lost()) return -1;
  ChangedRects local;
  ChangedRects& ch = changed ? *changed : local;
  ch = pending_;
  pending_.clear();
  bool screen = false;
  drain_events(&ch, &screen);
  if (!first_ && !screen && ch.rects.empty() && !ch.everything && wait_ms > 0) {
    pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
    if (poll(&p, 1, wait_ms) > 0) {
      drain_events(&ch, &screen);
      // A client draws one frame with several requests, whose reports follow the first within a
      // millisecond or so: taking the picture at the first one caught part of the frame, and the
      // rest waited a whole frame interval. So the picture waits until the screen has been quiet for
      // 1 ms, at most 4 ms.
      for (int settle = 0; settle < 4 && !screen; ++settle) {
        p.revents = 0;
        if (poll(&p, 1, 1) <= 0) break;
        drain_events(&ch, &screen);
      }
    }
  }
  // A new screen size or monitor layout: the capture is opened again on the new one.
  if (lost()) return -1;
  if (screen || screen_changed_) {
    screen_changed_ = false;
    return -1;
  }
  if (!refresh_excluded(&ch)) return -1;
  if (!first_ && ch.rects.empty() && !ch.everything) return 0;
  std::vector<CaptureRect> fill = excluded_;
  fill.insert(fill.end(), excluded_seen_.begin(), excluded_seen_.end());
  excluded_seen_.clear();
  // After the picture: what happened before it was taken has been reported by then (the image's
  // reply follows every event the server sent before it).
  auto fill_after = [&](SourceImage* img) {
    drain_events(nullptr, &screen_changed_);
    if (excluded_dirty_ && !refresh_excluded(&pending_)) return false;
    fill.insert(fill.end(), excluded_.begin(), excluded_.end());
    fill.insert(fill.end(), excluded_seen_.begin(), excluded_seen_.end());
    fill_excluded(fill, img);
    return true;
  };
  const int errors = g_x_errors.load();
  // Small changes: only their bounding box is read, into the second segment with rows packed (the
  // server lays out what it writes by the request's width).
  CaptureRect box{rect_.width(), rect_.height(), 0, 0};
  for (const CaptureRect& r : ch.rects)
    box = {std::min(box.left, r.left), std::min(box.top, r.top), std::max(box.right, r.right), std::max(box.bottom, r.bottom)};
  const bool part = part_ && !first_ && !ch.everything && !ch.rects.empty() &&
                    int64_t(box.width()) * box.height() * 2 < int64_t(rect_.width()) * rect_.height();
  if (part) {
    XImage* sub = XShmCreateImage(dpy_, DefaultVisual(dpy_, DefaultScreen(dpy_)),
                                  unsigned(DefaultDepth(dpy_, DefaultScreen(dpy_))), ZPixmap, part_->info.shmaddr,
                                  &part_->info, unsigned(box.width()), unsigned(box.height()));
    const bool ok = sub && sub->bits_per_pixel == 32 &&
                    XShmGetImage(dpy_, root_, sub, rect_.left + box.left, rect_.top + box.top, AllPlanes) &&
                    g_x_errors.load() == errors;
    if (sub) {
      image->pixels = reinterpret_cast<const uint8_t*>(part_->info.shmaddr);
      image->width = box.width();
      image->height = box.height();
      image->pitch = size_t(sub->bytes_per_line);
      image->x = box.left;
      image->y = box.top;
      sub->data = nullptr;
      XDestroyImage(sub);
    }
    if (!ok || lost() || !fill_after(image)) return -1;
    return 1;
  }
  if (!XShmGetImage(dpy_, root_, img_->image, rect_.left, rect_.top, AllPlanes) || g_x_errors.load() != errors || lost())
    return -1;
  if (first_) ch.everything = true;
  first_ = false;
  image->x = image->y = 0;
  image->pixels = reinterpret_cast<const uint8_t*>(img_->image->data);
  image->width = img_->image->width;
  image->height = img_->image->height;
  image->pitch = size_t(img_->image->bytes_per_line);
  if (!fill_after(image)) return -1;
  return 1;
}

bool X11CaptureSource::refresh_excluded(ChangedRects* changed) {
  if (!excluded_dirty_) return true;
  excluded_dirty_ = false;
  const std::vector<CaptureRect> before = excluded_;
  excluded_.clear();
  excluded_ids_.clear();
  Window rr = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy_, root_, &rr, &parent, &kids, &n)) {
    excluded_dirty_ = true;
    return false;
  }
  auto marked = [&](Window w) {
    // Watched before it is read: a mark set after this read sends an event.
    XSelectInput(dpy_, w, PropertyChangeMask);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const bool has = XGetWindowProperty(dpy_, w, excluded_atom_, 0, 1, False, AnyPropertyType, &type, &format, &items,
                                        &after, &data) == Success &&
                     type != 0 && items > 0;
    if (data) XFree(data);
    return has;
  };
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a;
    // A window gone meanwhile fails here and shows nothing.
    if (!XGetWindowAttributes(dpy_, kids[i], &a)) continue;
    bool excluded = marked(kids[i]);
    if (!excluded && a.map_state == IsViewable && !a.override_redirect) {
      // A window manager's frame: the mark sits on the program's window inside it.
      Window r2 = 0, p2 = 0, *inner = nullptr;
      unsigned m = 0;
      if (XQueryTree(dpy_, kids[i], &r2, &p2, &inner, &m)) {
        for (unsigned j = 0; j < m && !excluded; ++j) excluded = marked(inner[j]);
        if (inner) XFree(inner);
      }
    }
    if (!excluded) continue;
    // Only what the toplevel shows is kept out: a window shaped to what it draws (a see-through
    // window on a screen without a compositor) leaves the desktop around that visible.
    ExcludedWindow e{kids[i], shown_part(kids[i], a.width + 2 * a.border_width, a.height + 2 * a.border_width)};
    if (a.map_state == IsViewable)
      for (const CaptureRect& r : e.shape) excluded_.push_back({a.x + r.left, a.y + r.top, a.x + r.right, a.y + r.bottom});
    excluded_ids_.push_back(std::move(e));
  }
  if (kids) XFree(kids);
  // What was and what is excluded is drawn again from the new picture.
  if (changed && before != excluded_) {
    for (const std::vector<CaptureRect>* list : {&before, static_cast<const std::vector<CaptureRect>*>(&excluded_)})
      for (const CaptureRect& r : *list) {
        const CaptureRect c{std::max(r.left, rect_.left) - rect_.left, std::max(r.top, rect_.top) - rect_.top,
                            std::min(r.right, rect_.right) - rect_.left, std::min(r.bottom, rect_.bottom) - rect_.top};
        if (c.left < c.right && c.top < c.bottom) cap_dirty_add(*changed, 0, c.left, c.top, c.right, c.bottom);
      }
  }
  return true;
}

std::vector<CaptureRect> X11CaptureSource::shown_part(unsigned long w, int width, int height) {
  const CaptureRect whole{0, 0, width, height};
  if (shape_event_ < 0) return {whole};
  // Told of its shape's changes before the shape is read: a change after this read sends an event.
  XShapeSelectInput(dpy_, w, ShapeNotifyMask);
  Bool bounding = False, clip = False;
  int bx = 0, by = 0, cx = 0, cy = 0;
  unsigned bw = 0, bh = 0, cw = 0, chh = 0;
  if (!XShapeQueryExtents(dpy_, w, &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw, &chh) || !bounding)
    return {whole};
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(dpy_, w, ShapeBounding, &count, &ordering);
  std::vector<CaptureRect> out;
  // The shape is measured from the window's inside corner; a border (ours have none) is kept out whole.
  for (int i = 0; rects && i < count; ++i) {
    const CaptureRect r{std::max(0, int(rects[i].x)), std::max(0, int(rects[i].y)),
                        std::min(width, rects[i].x + int(rects[i].width)), std::min(height, rects[i].y + int(rects[i].height))};
    if (r.left < r.right && r.top < r.bottom) out.push_back(r);
  }
  if (rects) XFree(rects);
  return out;
}

void X11CaptureSource::fill_excluded(const std::vector<CaptureRect>& fill, SourceImage* image) const {
  // The image covers (x, y) .. (x + width, y + height) of the captured rectangle.
  for (const CaptureRect& r : fill) {
    const int l = std::max(r.left - rect_.left, image->x), t = std::max(r.top - rect_.top, image->y);
    const int rt = std::min(r.right - rect_.left, image->x + image->width);
    const int b = std::min(r.bottom - rect_.top, image->y + image->height);
    if (l >= rt || t >= b) continue;
    auto* base = const_cast<uint8_t*>(image->pixels);
    for (int y = t; y < b; ++y) {
      auto* row = reinterpret_cast<uint32_t*>(base + size_t(y - image->y) * image->pitch) + (l - image->x);
      std::fill(row, row + (rt - l), capture::kExcludedFill);
    }
  }
}

bool X11CaptureSource::take_cursor_changed() {
  if (dpy_ && !lost()) drain_events(nullptr, &screen_changed_);
  const bool was = cursor_changed_;
  cursor_changed_ = false;
  return was;
}

bool X11CaptureSource::pointer_shape_step(std::vector<uint8_t>* shape, bool* showing) {
  if (!take_cursor_changed()) return false;
  Cursor c;
  if (!read_cursor(&c)) return false;
  *shape = cursor_shape_from_argb(c.width, c.height, c.hot_x, c.hot_y, c.argb.data());
  *showing = !(shape->size() == 8 && std::all_of(shape->begin(), shape->end(), [](uint8_t b) { return b == 0; }));
  return true;
}

bool X11CaptureSource::read_cursor(Cursor* out) {
  if (!connect() || lost()) return false;
  XFixesCursorImage* c = XFixesGetCursorImage(dpy_);
  if (!c) return false;
  out->serial = c->cursor_serial;
  out->width = c->width;
  out->height = c->height;
  out->hot_x = c->xhot;
  out->hot_y = c->yhot;
  out->argb.resize(size_t(c->width) * c->height);
  // XFixes hands out one pixel per unsigned long (64 bits here), the ARGB in its low 32.
  for (size_t i = 0; i < out->argb.size(); ++i) out->argb[i] = uint32_t(c->pixels[i]);
  XFree(c);
  return true;
}

std::vector<uint8_t> cursor_shape_from_argb(int width, int height, int hot_x, int hot_y, const uint32_t* argb) {
  if (width < 1 || width > 128 || height < 1 || height > 128 || argb == nullptr) return {};
  std::vector<uint8_t> out(8 + size_t(width) * size_t(height) * 4);
  bool any = false;
  for (int i = 0; i < width * height; ++i) {
    const uint32_t p = argb[i];
    const uint32_t a = p >> 24;
    uint8_t* o = &out[8 + size_t(i) * 4];
    if (a == 0) continue;  // straight alpha: a transparent pixel carries no colour
    any = true;
    auto un = [a](uint32_t c) { return uint8_t(std::min<uint32_t>(255, (c * 255 + a / 2) / a)); };
    o[0] = un(p & 0xff);
    o[1] = un((p >> 8) & 0xff);
    o[2] = un((p >> 16) & 0xff);
    o[3] = uint8_t(a);
  }
  if (!any) return std::vector<uint8_t>(8, 0);
  auto put16 = [&](size_t at, int v) {
    out[at] = uint8_t(v & 0xff);
    out[at + 1] = uint8_t((v >> 8) & 0xff);
  };
  put16(0, width);
  put16(2, height);
  put16(4, std::clamp(hot_x, 0, width - 1));
  put16(6, std::clamp(hot_y, 0, height - 1));
  return out;
}

std::vector<uint8_t> X11CaptureSource::paint_desktop(int width, int* height) {
  if (!connect()) return {};
  const int scr = DefaultScreen(dpy_);
  const int sw = DisplayWidth(dpy_, scr), sh = DisplayHeight(dpy_, scr);
  if (sw < 1 || sh < 1 || sw > 32768 || sh > 32768 || int64_t(sw) * sh > 1'073'741'823 || width < 1 || width > 480)
    return {};
  const int h = (int(int64_t(width) * sh / sw)) & ~1;
  if (h < 2 || h > 32768) return {};
  std::vector<uint8_t> out(size_t(width) * size_t(h) * 4);

  // The background picture that desktop setters leave on the root.
  Pixmap pixmap = 0;
  for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"}) {
    const Atom atom = XInternAtom(dpy_, name, True);
    if (atom == 0) continue;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, root_, atom, 0, 1, False, XA_PIXMAP, &type, &format, &items, &after, &data) == Success &&
        data && type == XA_PIXMAP && format == 32 && items == 1)
      pixmap = *reinterpret_cast<Pixmap*>(data);
    if (data) XFree(data);
    if (pixmap) break;
  }
  if (pixmap) {
    Window r = 0;
    int x = 0, y = 0;
    unsigned pw = 0, ph = 0, border = 0, depth = 0;
    const int errors = g_x_errors.load();
    if (XGetGeometry(dpy_, pixmap, &r, &x, &y, &pw, &ph, &border, &depth) && g_x_errors.load() == errors && pw > 0 &&
        ph > 0 && pw <= 32768 && ph <= 32768 && depth == unsigned(DefaultDepth(dpy_, scr))) {
      ShmImage* s = new ShmImage;
      if (shm_image(int(pw), int(ph), s) && XShmGetImage(dpy_, pixmap, s->image, 0, 0, AllPlanes) &&
          g_x_errors.load() == errors) {
        std::vector<media::ResampleTap> ht(static_cast<size_t>(width)), vt(static_cast<size_t>(h));
        media::cap_resample_weights(int(pw), width, ht.data());
        media::cap_resample_weights(int(ph), h, vt.data());
        std::vector<uint8_t> tmp(size_t(width) * ph * 4);
        media::cap_resample_bgra(reinterpret_cast<const uint8_t*>(s->image->data), int(pw), int(ph),
                                 s->image->bytes_per_line, out.data(), width, h, tmp.data(), ht.data(), vt.data());
        free_shm(dpy_, s);
        *height = h;
        return out;
      }
      free_shm(dpy_, s);
    }
  }

  // A solid background: X keeps no readable record of the root's colour, so read it where no window
  // covers the root (corners and centre); black when windows cover them all.
  uint32_t colour = 0xff000000u;
  Window rr = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  std::vector<CaptureRect> covered;
  if (XQueryTree(dpy_, root_, &rr, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(dpy_, kids[i], &a) && a.map_state == IsViewable)
        covered.push_back({a.x, a.y, a.x + a.width + 2 * a.border_width, a.y + a.height + 2 * a.border_width});
    }
    if (kids) XFree(kids);
  }
  const int probes[5][2] = {{0, 0}, {sw - 1, 0}, {0, sh - 1}, {sw - 1, sh - 1}, {sw / 2, sh / 2}};
  for (const auto& p : probes) {
    const bool hidden = std::any_of(covered.begin(), covered.end(), [&](const CaptureRect& c) {
      return p[0] >= c.left && p[0] < c.right && p[1] >= c.top && p[1] < c.bottom;
    });
    if (hidden) continue;
    ShmImage* s = new ShmImage;
    const int errors = g_x_errors.load();
    if (shm_image(1, 1, s) && XShmGetImage(dpy_, root_, s->image, p[0], p[1], AllPlanes) && g_x_errors.load() == errors) {
      std::memcpy(&colour, s->image->data, 4);
      colour |= 0xff000000u;
      free_shm(dpy_, s);
      break;
    }
    free_shm(dpy_, s);
  }
  for (size_t i = 0; i < out.size(); i += 4) std::memcpy(&out[i], &colour, 4);
  *height = h;
  return out;
}

}  // namespace quil::hostvideo
