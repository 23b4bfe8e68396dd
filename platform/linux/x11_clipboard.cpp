// CLIPBOARD on X11 with XFixes notices and INCR transfers both ways.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <set>

#include "quil/platform/x11_clipboard.h"
#include "quil/platform/x11_display.h"

namespace quil::clip {
namespace {

using Clock = std::chrono::steady_clock;

// Xlib's default error handler ends the process. A requestor may go away while we make its value
// (a pull can take seconds), and another owner may name atoms that do not exist: errors on our
// displays only mean the request found nothing. Other displays' errors go where they went before.
std::mutex g_io_lock;
std::set<Display*> g_ours;
XErrorHandler g_previous_error = nullptr;
bool g_error_handler_set = false;

int on_error(Display* dpy, XErrorEvent* e) {
  {
    std::lock_guard<std::mutex> l(g_io_lock);
    if (g_ours.count(dpy)) return 0;
  }
  return g_previous_error ? g_previous_error(dpy, e) : 0;
}

void watch_display(Display* dpy) {
  std::lock_guard<std::mutex> l(g_io_lock);
  if (!g_error_handler_set) {
    g_previous_error = XSetErrorHandler(on_error);
    g_error_handler_set = true;
  }
  g_ours.insert(dpy);
}

void forget_display(Display* dpy) {
  std::lock_guard<std::mutex> l(g_io_lock);
  g_ours.erase(dpy);
}

struct Outgoing {
  Window requestor;
  Atom property;
  Atom type;
  std::string data;
  size_t offset = 0;
  Clock::time_point started;
};

class X11ClipboardImpl final : public X11Clipboard {
 public:
  ~X11ClipboardImpl() override {
    if (dpy_) {
      // A lost connection is closed all the same (Xlib no longer talks to the server on it).
      if (win_ && !xdisplay::lost(dpy_)) XDestroyWindow(dpy_, win_);
      xdisplay::close(dpy_);
      forget_display(dpy_);
    }
  }

  bool init(const char* display) {
    dpy_ = xdisplay::open(display);
    if (!dpy_) return false;
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    if (!win_) return false;
    XSelectInput(dpy_, win_, PropertyChangeMask);
    watch_display(dpy_);
    clipboard_ = atom("CLIPBOARD");
    utf8_ = atom("UTF8_STRING");
    text_ = atom("TEXT");
    targets_ = atom("TARGETS");
    incr_ = atom("INCR");
    prop_ = atom("QUIL_CLIPBOARD");
    int err = 0;
    if (XFixesQueryExtension(dpy_, &fixes_event_, &err)) {
      XFixesSelectSelectionInput(dpy_, win_, clipboard_,
                                 XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
      listening_ = true;
    }
    // Serving one request at most this large at once; larger texts go in INCR steps.
    chunk_ = size_t(XMaxRequestSize(dpy_)) * 4 / 2;
    last_owner_ = XGetSelectionOwner(dpy_, clipboard_);
    XFlush(dpy_);
    return true;
  }

  bool listening() const override { return listening_; }
  bool alive() const override { return !xdisplay::lost(dpy_); }
  int fd() const override { return ConnectionNumber(dpy_); }
  uint32_t sequence() const override { return sequence_; }

  std::vector<OwnerChange> pump() override {
    std::vector<OwnerChange> out;
    out.swap(pending_);
    while (alive() && XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      handle(ev, out);
    }
    expire_outgoing();
    XFlush(dpy_);
    return out;
  }

  std::optional<OwnerChange> poll_owner() override {
    const Window owner = XGetSelectionOwner(dpy_, clipboard_);
    // Events still queued may hold the notice of this very change: they go first.
    if (owner == last_owner_ || (listening_ && XPending(dpy_) > 0)) return std::nullopt;
    last_owner_ = owner;
    return OwnerChange{owner == win_, owner == None, ++sequence_};
  }

  bool superseded(const OwnerChange& c) override {
    if (listening_ && alive()) {
      // Notices Xlib read during our round trips wait in its queue: they are collected first, in order.
      XEvent ev;
      while (XCheckIfEvent(dpy_, &ev, &X11ClipboardImpl::is_clipboard_notice, reinterpret_cast<XPointer>(this)))
        handle(ev, pending_);
    }
    return c.sequence != sequence_;
  }

  bool owned_by_us() override { return XGetSelectionOwner(dpy_, clipboard_) == win_; }

  std::vector<std::string> targets(int timeout_ms) override {
    std::vector<std::string> names;
    Atom type = None;
    auto raw = convert(targets_, timeout_ms, &type);
    if (!raw || raw->size() % sizeof(Atom) != 0) return names;
    const size_t n = raw->size() / sizeof(Atom);
    for (size_t i = 0; i < n; ++i) {
      Atom a;
      std::memcpy(&a, raw->data() + i * sizeof(Atom), sizeof(Atom));
      if (a == None) continue;
      if (char* name = XGetAtomName(dpy_, a)) {
        names.emplace_back(name);
        XFree(name);
      }
    }
    return names;
  }

  std::optional<std::string> read(const char* target, int timeout_ms) override {
    Atom type = None;
    return convert(atom(target), timeout_ms, &type);
  }

  std::optional<std::string> read_text(int timeout_ms) override {
    Atom type = None;
    auto text = convert(utf8_, timeout_ms, &type);
    if (!text) text = convert(XA_STRING, timeout_ms, &type);
    return text;
  }

  bool set_text(const std::string& text, const std::vector<std::pair<std::string, std::string>>& extra) override {
    forget_promise();
    owned_text_ = text;
    owned_extra_.clear();
    for (const auto& [name, value] : extra) owned_extra_.emplace_back(atom(name.c_str()), value);
    XSetSelectionOwner(dpy_, clipboard_, win_, CurrentTime);
    const bool ok = XGetSelectionOwner(dpy_, clipboard_) == win_;
    XFlush(dpy_);
    return ok;
  }

  bool set_promise(const std::vector<std::string>& targets, Render render, Hold hold) override {
    forget_promise();
    owned_text_.clear();
    owned_extra_.clear();
    for (const auto& t : targets) promised_.emplace_back(atom(t.c_str()), t);
    render_ = std::move(render);
    hold_ = std::move(hold);
    promise_ = true;
    XSetSelectionOwner(dpy_, clipboard_, win_, CurrentTime);
    const bool ok = XGetSelectionOwner(dpy_, clipboard_) == win_;
    if (!ok) forget_promise();
    XFlush(dpy_);
    return ok;
  }

  void drop_promise() override {
    if (!promise_) return;
    forget_promise();
    // An empty selection rather than one whose values can no longer be made.
    if (XGetSelectionOwner(dpy_, clipboard_) == win_) XSetSelectionOwner(dpy_, clipboard_, None, CurrentTime);
    XFlush(dpy_);
  }

  bool promising() const override { return promise_; }

  void answer(uint64_t ticket, std::optional<std::string> value) override {
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->ticket != ticket) continue;
      const Held h = *it;
      held_.erase(it);
      reply(h.request, value ? h.property : None, value ? &*value : nullptr);
      XFlush(dpy_);
      return;
    }
  }

 private:
  // A request kept waiting for a value made elsewhere.
  struct Held {
    uint64_t ticket;
    XSelectionRequestEvent request;
    Atom property;
  };

  Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }

  void forget_promise() {
    promise_ = false;
    promised_.clear();
    render_ = nullptr;
    hold_ = nullptr;
    // Nobody is left waiting for a value that will never come.
    std::list<Held> held;
    held.swap(held_);
    for (const Held& h : held) reply(h.request, None, nullptr);
    if (!held.empty()) XFlush(dpy_);
  }

  // Puts the value (when there is one) and tells the requestor the property, or None for a refusal.
  void reply(const XSelectionRequestEvent& r, Atom property, const std::string* value) {
    if (value) send_value(r.requestor, property, r.target, *value);
    notify(r, value ? property : None);
  }

  // Tells the requestor where its answer is (None: refused).
  void notify(const XSelectionRequestEvent& r, Atom property) {
    XSelectionEvent ev{};
    ev.type = SelectionNotify;
    ev.display = r.display;
    ev.requestor = r.requestor;
    ev.selection = r.selection;
    ev.target = r.target;
    ev.time = r.time;
    ev.property = property;
    XSendEvent(dpy_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&ev));
  }

  // A promised target's value, made now; the time it took is ours, not the INCR requestors'. A held
  // request is answered later (*held set).
  bool serve_promised(const XSelectionRequestEvent& r, Atom property, bool* held) {
    std::string target;
    for (const auto& [a, name] : promised_)
      if (a == r.target) target = name;
    if (target.empty()) return false;
    if (hold_) {
      const uint64_t ticket = ++tickets_;
      Hold hold = hold_;  // called on a copy, as the render below
      if (hold(target, ticket)) {
        held_.push_back(Held{ticket, r, property});
        *held = true;
        return false;
      }
    }
    // The render runs code of ours that may replace or drop the promise: it is called on a copy.
    Render render = render_;
    auto value = render ? render(target) : std::nullopt;
    const auto now = Clock::now();
    for (auto& o : outgoing_) o.started = now;
    if (!value) return false;
    send_value(r.requestor, property, r.target, *value);
    return true;
  }

  static Bool is_clipboard_notice(Display*, XEvent* ev, XPointer self) {
    const auto* me = reinterpret_cast<const X11ClipboardImpl*>(self);
    return ev->type == me->fixes_event_ + XFixesSelectionNotify &&
           reinterpret_cast<const XFixesSelectionNotifyEvent*>(ev)->selection == me->clipboard_;
  }

  void handle(XEvent& ev, std::vector<OwnerChange>& out) {
    if (listening_ && ev.type == fixes_event_ + XFixesSelectionNotify) {
      auto& n = reinterpret_cast<XFixesSelectionNotifyEvent&>(ev);
      if (n.selection != clipboard_) return;
      last_owner_ = n.owner;
      out.push_back(OwnerChange{n.owner == win_, n.owner == None, ++sequence_});
      return;
    }
    switch (ev.type) {
      case SelectionRequest:
        serve(ev.xselectionrequest);
        break;
      case SelectionClear:
        if (ev.xselectionclear.selection == clipboard_) {
          owned_text_.clear();
          owned_extra_.clear();
          forget_promise();
        }
        break;
      case PropertyNotify:
        if (ev.xproperty.state == PropertyDelete) step_outgoing(ev.xproperty.window, ev.xproperty.atom);
        break;
      default:
        break;
    }
  }

  void serve(const XSelectionRequestEvent& r) {
    Atom answered = None;
    // Old clients name no property: the target is the property then.
    const Atom property = r.property != None ? r.property : r.target;
    if (r.selection == clipboard_ && r.owner == win_ && promise_) {
      if (r.target == targets_) {
        std::vector<Atom> list = {targets_};
        for (const auto& p : promised_) list.push_back(p.first);
        XChangeProperty(dpy_, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()), int(list.size()));
        answered = property;
      } else {
        bool held = false;
        if (serve_promised(r, property, &held)) answered = property;
        if (held) return;  // answered when the value is made
      }
    } else if (r.selection == clipboard_ && r.owner == win_) {
      if (r.target == targets_) {
        std::vector<Atom> list = {targets_, utf8_, XA_STRING, text_};
        for (const auto& e : owned_extra_) list.push_back(e.first);
        XChangeProperty(dpy_, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()), int(list.size()));
        answered = property;
      } else if (r.target == utf8_ || r.target == XA_STRING || r.target == text_) {
        send_value(r.requestor, property, r.target == utf8_ || r.target == text_ ? utf8_ : XA_STRING, owned_text_);
        answered = property;
      } else {
        for (const auto& e : owned_extra_) {
          if (e.first != r.target) continue;
          send_value(r.requestor, property, r.target, e.second);
          answered = property;
        }
      }
    }
    notify(r, answered);
  }

  void send_value(Window requestor, Atom property, Atom type, const std::string& data) {
    if (data.size() <= chunk_) {
      XChangeProperty(dpy_, requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
      return;
    }
    // INCR: announce the size; each deletion of the property by the requestor asks for the next step.
    XSelectInput(dpy_, requestor, PropertyChangeMask);
    const long size = long(data.size());
    XChangeProperty(dpy_, requestor, property, incr_, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&size),
                    1);
    outgoing_.push_back(Outgoing{requestor, property, type, data, 0, Clock::now()});
  }

  void step_outgoing(Window requestor, Atom property) {
    for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
      if (it->requestor != requestor || it->property != property) continue;
      const size_t n = std::min(chunk_, it->data.size() - it->offset);
      XChangeProperty(dpy_, requestor, property, it->type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(it->data.data() + it->offset), int(n));
      it->offset += n;
      it->started = Clock::now();
      // The zero-length step ends the transfer.
      if (n == 0) {
        XSelectInput(dpy_, requestor, NoEventMask);
        outgoing_.erase(it);
      }
      return;
    }
  }

  // A requestor that stopped taking its steps is forgotten after 5 s.
  void expire_outgoing() {
    const auto now = Clock::now();
    outgoing_.remove_if([now](const Outgoing& o) { return now - o.started > std::chrono::seconds(5); });
  }

  // Waits for one event (up to the deadline); false when the time is up.
  bool next_event(XEvent& ev, Clock::time_point deadline) {
    for (;;) {
      if (!alive()) return false;
      if (XPending(dpy_) > 0) {
        XNextEvent(dpy_, &ev);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&p, 1, int(left));
    }
  }

  // Reads our property whole and deletes it.
  std::optional<std::string> take_property(Atom* type) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, win_, prop_, 0, 0x1FFFFFFF, True, AnyPropertyType, &actual, &format, &count, &after,
                           &data) != Success)
      return std::nullopt;
    std::string out;
    if (data) {
      // Xlib hands 32-bit items as longs.
      const size_t unit = format == 32 ? sizeof(long) : size_t(format / 8);
      out.assign(reinterpret_cast<const char*>(data), size_t(count) * unit);
      XFree(data);
    }
    *type = actual;
    return out;
  }

  std::optional<std::string> convert(Atom target, int timeout_ms, Atom* type) {
    XDeleteProperty(dpy_, win_, prop_);
    XConvertSelection(dpy_, clipboard_, target, prop_, win_, CurrentTime);
    XFlush(dpy_);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    XEvent ev;
    while (next_event(ev, deadline)) {
      if (ev.type == SelectionNotify && ev.xselection.requestor == win_ && ev.xselection.selection == clipboard_) {
        if (ev.xselection.property == None) return std::nullopt;
        auto value = take_property(type);
        if (!value) return std::nullopt;
        if (*type != incr_) return value;
        return read_incr(deadline, type);
      }
      handle(ev, pending_);
    }
    return std::nullopt;
  }

  std::optional<std::string> read_incr(Clock::time_point deadline, Atom* type) {
    std::string all;
    XEvent ev;
    // Each step extends the deadline: a large text may take longer than one wait in all.
    auto until = deadline;
    while (next_event(ev, until)) {
      if (ev.type == PropertyNotify && ev.xproperty.window == win_ && ev.xproperty.atom == prop_ &&
          ev.xproperty.state == PropertyNewValue) {
        auto part = take_property(type);
        if (!part) return std::nullopt;
        if (part->empty()) return all;
        all += *part;
        until = Clock::now() + std::chrono::seconds(2);
        continue;
      }
      handle(ev, pending_);
    }
    return std::nullopt;
  }

  Display* dpy_ = nullptr;
  Window win_ = 0;
  Atom clipboard_ = None, utf8_ = None, text_ = None, targets_ = None, incr_ = None, prop_ = None;
  int fixes_event_ = 0;
  bool listening_ = false;
  size_t chunk_ = 65536;
  uint32_t sequence_ = 0;
  Window last_owner_ = None;
  std::string owned_text_;
  std::vector<std::pair<Atom, std::string>> owned_extra_;
  bool promise_ = false;
  std::vector<std::pair<Atom, std::string>> promised_;
  Render render_;
  Hold hold_;
  std::list<Held> held_;
  uint64_t tickets_ = 0;
  std::list<Outgoing> outgoing_;
  std::vector<OwnerChange> pending_;
};

}  // namespace

std::unique_ptr<X11Clipboard> X11Clipboard::open(const char* display) {
  auto c = std::make_unique<X11ClipboardImpl>();
  if (!c->init(display)) return nullptr;
  return c;
}

}  // namespace quil::clip
