// The X11 desktop: XTest injection, windows and focus, XKB layouts.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "quil/platform/desktop.h"
#include "quil/platform/front_window.h"
#include "quil/platform/input_watch.h"
#include "quil/platform/process.h"
#include "quil/platform/x11_display.h"
#include "x11_props.h"

// Last: its min and max macros would break the standard headers.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace quil::desk {

uint32_t scan_to_linux_key(uint8_t scan, bool extended) {
  if (!extended) {
    // Set 1 and the Linux key codes agree up to F10 and the keypad; the rest is listed.
    if (scan >= 0x01 && scan <= 0x53) return scan;
    switch (scan) {
      case 0x56: return 86;  // the key left of Z on ISO keyboards
      case 0x57: return 87;  // F11
      case 0x58: return 88;  // F12
      default: return 0;
    }
  }
  switch (scan) {
    case 0x1C: return 96;   // keypad Enter
    case 0x1D: return 97;   // right Ctrl
    case 0x35: return 98;   // keypad /
    case 0x37: return 99;   // Print Screen
    case 0x38: return 100;  // right Alt
    case 0x47: return 102;  // Home
    case 0x48: return 103;  // Up
    case 0x49: return 104;  // Page Up
    case 0x4B: return 105;  // Left
    case 0x4D: return 106;  // Right
    case 0x4F: return 107;  // End
    case 0x50: return 108;  // Down
    case 0x51: return 109;  // Page Down
    case 0x52: return 110;  // Insert
    case 0x53: return 111;  // Delete
    case 0x5B: return 125;  // left GUI
    case 0x5C: return 126;  // right GUI
    case 0x5D: return 127;  // Application (menu)
    default: return 0;
  }
}

std::string layout_language(const std::string& layout, const std::string& xml) {
  // Each <layout> opens with its <configItem>: the first <name> is the layout's, and its
  // <shortDescription> (when the layout has one) comes before any variant.
  const std::string want = "<name>" + layout + "</name>";
  size_t pos = 0;
  while ((pos = xml.find("<layout>", pos)) != std::string::npos) {
    size_t end = xml.find("</configItem>", pos);
    if (end == std::string::npos) break;
    size_t name = xml.find("<name>", pos);
    if (name != std::string::npos && name < end && xml.compare(name, want.size(), want) == 0) {
      size_t sd = xml.find("<shortDescription>", name);
      if (sd == std::string::npos || sd > end) return "";
      sd += std::strlen("<shortDescription>");
      size_t sde = xml.find("</shortDescription>", sd);
      if (sde == std::string::npos || sde > end || sde - sd > 15) return "";
      // The short description is the indicator's text: a language code, sometimes with a tag after
      // a hyphen ("fr-tg" for Togo, "mon-a1"). The language is what comes before it.
      const size_t hyphen = xml.find('-', sd);
      return xml.substr(sd, (hyphen < sde ? hyphen : sde) - sd);
    }
    pos = end;
  }
  return "";
}

namespace {

const std::string& rules_xml() {
  static std::once_flag once;
  static std::string xml;
  std::call_once(once, [] {
    std::ifstream f("/usr/share/X11/xkb/rules/evdev.xml");
    std::stringstream ss;
    ss << f.rdbuf();
    xml = ss.str();
  });
  return xml;
}

// The keysym of a code point: Latin-1 as itself, the rest in the Unicode keysym range.
KeySym keysym_of(uint32_t cp) {
  switch (cp) {
    case 0x08: return XK_BackSpace;
    case 0x09: return XK_Tab;
    case 0x0A:
    case 0x0D: return XK_Return;
    case 0x1B: return XK_Escape;
    case 0x7F: return XK_Delete;
    default: break;
  }
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x01000000 | cp;
}

class X11Desktop final : public Desktop {
 public:
  explicit X11Desktop(Display* d) : dpy_(d), root_(DefaultRootWindow(d)) {
    wm_state_ = XInternAtom(dpy_, "WM_STATE", False);
    net_wm_pid_ = XInternAtom(dpy_, "_NET_WM_PID", False);
    net_wm_name_ = XInternAtom(dpy_, "_NET_WM_NAME", False);
    utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
    rules_names_ = XInternAtom(dpy_, "_XKB_RULES_NAMES", False);
    find_spare_codes();
    // The top-level windows come and go under our eyes: the private ones are known without asking.
    XSelectInput(dpy_, root_, SubstructureNotifyMask);
    Window r = 0, p = 0, *kids = nullptr;
    unsigned n = 0;
    if (XQueryTree(dpy_, root_, &r, &p, &kids, &n)) {
      for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes a{};
        if (XGetWindowAttributes(dpy_, kids[i], &a) && a.map_state != IsUnmapped && is_private(kids[i]))
          shown_private_.push_back(kids[i]);
      }
      if (kids) XFree(kids);
    }
  }
  ~X11Desktop() override {
    // Give the borrowed key codes back their empty mapping (on a server still there).
    for (auto& s : spare_) {
      if (s.sym == NoSymbol || xdisplay::lost(dpy_)) continue;
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(dpy_, s.code, 2, none, 1);
    }
    xdisplay::close(dpy_);
  }

  Rect virtual_screen() override {
    Screen* s = DefaultScreenOfDisplay(dpy_);
    return Rect{0, 0, WidthOfScreen(s), HeightOfScreen(s)};
  }

  std::optional<Point> pointer() override {
    Window r, c;
    int rx, ry, wx, wy;
    unsigned mask;
    if (!XQueryPointer(dpy_, root_, &r, &c, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
    return Point{rx, ry};
  }

  WindowId focus_window() override {
    Window f = 0;
    int revert = 0;
    XGetInputFocus(dpy_, &f, &revert);
    if (f == None) return 0;
    if (f == PointerRoot) {
      auto p = pointer();
      return p ? window_at(*p) : 0;
    }
    return top_level(f);
  }

  WindowId window_at(Point p) override {
    Window child = 0;
    int x, y;
    if (!XTranslateCoordinates(dpy_, root_, root_, p.x, p.y, &x, &y, &child)) return 0;
    return child;
  }

  bool is_private(WindowId w) override {
    if (!w) return false;
    // Under a window manager the top level is its frame; the program's window is inside.
    Window c = client_of(w);
    if (has_private_class(w) || has_private_class(c)) return true;
    Window owner = 0;
    if (XGetTransientForHint(dpy_, c, &owner) && owner && owner != root_) {
      Window top = top_level(owner);
      return has_private_class(owner) || (top && has_private_class(client_of(top)));
    }
    return false;
  }

  bool point_private(Point p) override { return none_private() ? false : is_private(window_at(p)); }
  bool focus_private() override { return none_private() ? false : is_private(focus_window()); }
  std::optional<bool> pointer_private() override {
    if (none_private()) return false;
    return Desktop::pointer_private();
  }

  bool elevated(WindowId w, std::string* name) override {
    if (name) name->clear();
    pid_t pid = w ? window_pid(client_of(w)) : 0;
    if (pid <= 0 || pid == ::getpid()) return false;
    auto img = proc::image_path(pid);
    if (img && name) {
      std::string base = img->filename().string();
      size_t dot = base.rfind('.');
      *name = dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
    }
    struct stat st {};
    std::string dir = "/proc/" + std::to_string(pid);
    if (::stat(dir.c_str(), &st) != 0) return false;  // gone
    if (st.st_uid != ::getuid()) return true;         // another user's process
    return !img.has_value();                          // hidden from us
  }

  FrontProgram front_program() override {
    FrontProgram out;
    WindowId top = focus_window();
    if (!top) return out;
    Window w = client_of(top);
    out.title = window_title(w);
    pid_t pid = window_pid(w);
    if (pid > 0)
      if (auto img = proc::image_path(pid)) out.name = img->filename().string();
    return out;
  }

  // The active window as a window manager names it, else the top level holding the focus.
  // The monitors RandR describes (the active ones); none without RandR 1.5.
  std::vector<Rect> monitors() {
    std::vector<Rect> out;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(dpy_, &event, &error) || !XRRQueryVersion(dpy_, &major, &minor) ||
        (major == 1 && minor < 5))
      return out;
    int n = 0;
    XRRMonitorInfo* list = XRRGetMonitors(dpy_, root_, True, &n);
    for (int i = 0; list && i < n; ++i) out.push_back(Rect{list[i].x, list[i].y, list[i].width, list[i].height});
    if (list) XRRFreeMonitors(list);
    return out;
  }

  std::optional<FrontFacts> front_facts() {
    none_private();  // reads the notices this connection collects, so they do not pile up
    Window top = 0;
    if (auto active = x11::card32_property(dpy_, root_, XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW);
        active && *active)
      top = top_level(static_cast<Window>(*active));
    if (!top) top = focus_window();
    if (!top) return std::nullopt;
    Window c = client_of(top);
    FrontFacts f;
    f.pid = window_pid(c);
    f.title = window_title(c);
    XClassHint hint{};
    if (XGetClassHint(dpy_, c, &hint)) {
      if (hint.res_class) f.class_name = hint.res_class;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy_, c, &a)) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(dpy_, c, root_, 0, 0, &x, &y, &child);
    f.window = Rect{x, y, a.width, a.height};
    const std::vector<Rect> screens = monitors();
    const int nearest = nearest_monitor(screens, f.window);
    f.monitor = nearest >= 0 ? screens[size_t(nearest)] : virtual_screen();
    f.decorated = c != top;
    return f;
  }

  std::string input_desktop() override { return "Default"; }
  bool lost() override { return xdisplay::lost(dpy_); }

  bool ours(WindowId w) override { return w && window_pid(client_of(w)) == ::getpid(); }

  bool usable(WindowId w) override {
    XWindowAttributes a{};
    if (!w || !XGetWindowAttributes(dpy_, w, &a) || a.map_state != IsViewable) return false;
    // A window manager marks a minimised window's WM_STATE as iconic (3).
    return x11::card32_property(dpy_, client_of(w), wm_state_, wm_state_) != 3ul;
  }

  bool bring_to_front(WindowId w) override {
    if (!usable(w)) return false;
    Window c = client_of(w);
    // Ask a window manager (it may refuse quietly), and do it ourselves where there is none.
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = c;
    ev.xclient.message_type = XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // a pager's request: the person asked for it
    XSendEvent(dpy_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XRaiseWindow(dpy_, w);
    XSetInputFocus(dpy_, c, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    return focus_window() == static_cast<WindowId>(w);
  }

  void key(uint8_t scan, bool extended, bool down) override {
    uint32_t k = scan_to_linux_key(scan, extended);
    if (!k) return;
    note_injected(Injected::key, k + 8, down);
    XTestFakeKeyEvent(dpy_, k + 8, down, CurrentTime);
    send_input();
  }

  void key_pause(bool down) override {
    note_injected(Injected::key, 119 + 8, down);
    XTestFakeKeyEvent(dpy_, 119 + 8, down, CurrentTime);
    send_input();
  }

  void button(int n, bool down) override {
    static const unsigned kButtons[] = {0, 1, 2, 3, 8, 9};
    if (n < 1 || n > 5) return;
    note_injected(Injected::button, kButtons[n], down);
    XTestFakeButtonEvent(dpy_, kButtons[n], down, CurrentTime);
    send_input();
  }

  void move_abs(uint16_t nx, uint16_t ny) override {
    Rect v = virtual_screen();
    // Back from 0..65535 to pixels: rounding makes it exact up to 16,384 pixels.
    int64_t x = v.x + (int64_t{nx} * std::max(v.w - 1, 1) + 32767) / 65535;
    int64_t y = v.y + (int64_t{ny} * std::max(v.h - 1, 1) + 32767) / 65535;
    note_injected_motion(static_cast<int32_t>(x), static_cast<int32_t>(y));
    XTestFakeMotionEvent(dpy_, -1, static_cast<int>(x), static_cast<int>(y), CurrentTime);
    send_input();
  }

  void move_rel(int32_t dx, int32_t dy) override {
    note_injected_motion(dx, dy);
    XTestFakeRelativeMotionEvent(dpy_, dx, dy, CurrentTime);
    send_input();
  }

  void wheel(int32_t dx, int32_t dy) override {
    clicks(dy > 0 ? 4 : 5, dy);
    clicks(dx > 0 ? 7 : 6, dx);
    send_input();
  }

  void text(uint32_t cp) override {
    KeySym sym = keysym_of(cp);
    KeyCode code = XKeysymToKeycode(dpy_, sym);
    // A key code of the current group's first level types the symbol as it is; else borrow one.
    if (!code || XkbKeycodeToKeysym(dpy_, code, current_group(), 0) != sym) code = borrow(sym);
    if (!code) return;
    note_injected(Injected::key, code, true);
    note_injected(Injected::key, code, false);
    XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    send_input();
  }

  std::string front_language() override {
    auto langs = layout_languages();
    int g = current_group();
    return g >= 0 && static_cast<size_t>(g) < langs.size() ? langs[static_cast<size_t>(g)] : "";
  }

  std::vector<std::string> layout_languages() override {
    std::vector<std::string> out;
    std::string layouts = rules_field(2);
    size_t pos = 0;
    while (pos <= layouts.size() && !layouts.empty()) {
      size_t comma = layouts.find(',', pos);
      std::string name = layouts.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      out.push_back(layout_language(name, rules_xml()));
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
    return out;
  }

  void switch_layout(int index) override {
    if (index < 0 || index > 3) return;
    XkbLockGroup(dpy_, XkbUseCoreKbd, static_cast<unsigned>(index));
    XFlush(dpy_);
  }

 private:
  // Hands the injected input to the server at once. XFlush would also read whatever the server has
  // sent since: a second read per event, of no use here, since the private-window check before
  // each input reads the connection anyway (none_private). Only the write remains.
  void send_input() {
    LockDisplay(dpy_);
    _XSend(dpy_, nullptr, 0);
    UnlockDisplay(dpy_);
  }

  struct Spare {
    KeyCode code = 0;
    KeySym sym = NoSymbol;
  };

  void clicks(unsigned b, int32_t n) {
    for (int64_t i = 0, m = n < 0 ? -int64_t{n} : n; i < m; ++i) {
      note_injected(Injected::button, b, true);
      note_injected(Injected::button, b, false);
      XTestFakeButtonEvent(dpy_, b, True, CurrentTime);
      XTestFakeButtonEvent(dpy_, b, False, CurrentTime);
    }
  }

  // No private window is shown: the shortcuts need not ask the server.
  bool none_private() {
    // Every look reads what the server has told us so far (one non-blocking read): a window mapped
    // before our input is known before the input goes.
    while (XPending(dpy_)) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      Window w = 0;
      bool shown = false;
      switch (ev.type) {
        case MapNotify: w = ev.xmap.window; shown = true; break;
        case UnmapNotify: w = ev.xunmap.window; break;
        case DestroyNotify: w = ev.xdestroywindow.window; break;
        case ReparentNotify: w = ev.xreparent.window; shown = false; break;
        default: continue;
      }
      std::erase(shown_private_, w);
      if (shown && is_private(w)) shown_private_.push_back(w);
    }
    return shown_private_.empty();
  }

  // The window of a program under a frame: the first with WM_STATE, at most two levels down.
  Window client_of(Window frame) {
    if (has_property(frame, wm_state_)) return frame;
    Window r = 0, p = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy_, frame, &r, &p, &kids, &n)) return frame;
    Window found = frame;
    for (unsigned i = 0; i < n && found == frame; ++i) {
      if (has_property(kids[i], wm_state_)) found = kids[i];
      else {
        Window r2 = 0, p2 = 0, *grand = nullptr;
        unsigned m = 0;
        if (XQueryTree(dpy_, kids[i], &r2, &p2, &grand, &m)) {
          for (unsigned j = 0; j < m && found == frame; ++j)
            if (has_property(grand[j], wm_state_)) found = grand[j];
          if (grand) XFree(grand);
        }
      }
    }
    if (kids) XFree(kids);
    return found;
  }

  bool has_property(Window w, Atom a) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    bool has = XGetWindowProperty(dpy_, w, a, 0, 0, False, AnyPropertyType, &type, &format, &n, &after, &data) ==
                   Success &&
               type != None;
    if (data) XFree(data);
    return has;
  }

  int current_group() {
    XkbStateRec st{};
    if (XkbGetState(dpy_, XkbUseCoreKbd, &st) != Success) return 0;
    return st.group;
  }

  // Key codes without any symbol: the typing of characters borrows them in turn, so that a client
  // that reads the mapping late still finds the symbol of a key pressed a few characters ago.
  void find_spare_codes() {
    int lo = 0, hi = 0;
    XDisplayKeycodes(dpy_, &lo, &hi);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(lo), hi - lo + 1, &per);
    if (!map) return;
    for (int c = hi; c >= lo && spare_.size() < 8; --c) {
      bool empty = true;
      for (int i = 0; i < per; ++i)
        if (map[(c - lo) * per + i] != NoSymbol) empty = false;
      if (empty) spare_.push_back(Spare{static_cast<KeyCode>(c), NoSymbol});
    }
    XFree(map);
  }

  KeyCode borrow(KeySym sym) {
    if (spare_.empty()) return 0;
    for (auto& s : spare_)
      if (s.sym == sym) return s.code;
    Spare& s = spare_[next_spare_++ % spare_.size()];
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(dpy_, s.code, 2, syms, 1);
    s.sym = sym;
    // The server must hold the new mapping before the key goes in.
    XSync(dpy_, False);
    return s.code;
  }

  Window top_level(Window w) {
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    Window cur = w;
    for (int depth = 0; depth < 64; ++depth) {
      if (!XQueryTree(dpy_, cur, &root, &parent, &kids, &n)) return 0;
      if (kids) XFree(kids);
      if (cur == root_) return 0;
      if (parent == root_ || parent == 0) return cur;
      cur = parent;
    }
    return 0;
  }

  bool has_private_class(Window w) {
    XClassHint hint{};
    if (!XGetClassHint(dpy_, w, &hint)) return false;
    bool is = hint.res_class && std::strcmp(hint.res_class, kPrivateWindowClass) == 0;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return is;
  }

  pid_t window_pid(Window w) {
    if (!w) return 0;
    return static_cast<pid_t>(x11::card32_property(dpy_, w, net_wm_pid_, XA_CARDINAL).value_or(0));
  }

  std::string window_title(Window w) {
    std::string out = x11::bytes_property(dpy_, w, net_wm_name_, utf8_, 256).value_or("");
    if (out.empty()) {
      char* name = nullptr;
      if (XFetchName(dpy_, w, &name) && name) {
        out = name;
        XFree(name);
      }
    }
    return out;
  }

  // One of the five texts of the root's _XKB_RULES_NAMES (rules, model, layout, variant, options).
  std::string rules_field(int index) {
    std::string out;
    if (auto names = x11::bytes_property(dpy_, root_, rules_names_, XA_STRING, 1024)) {
      const std::string& all = *names;
      size_t pos = 0;
      for (int i = 0; i < index && pos != std::string::npos; ++i) {
        pos = all.find('\0', pos);
        if (pos != std::string::npos) ++pos;
      }
      if (pos != std::string::npos && pos < all.size()) out = std::string(all.c_str() + pos);
    }
    return out;
  }

  Display* dpy_;
  Window root_;
  Atom wm_state_, net_wm_pid_, net_wm_name_, utf8_, rules_names_;
  std::vector<Spare> spare_;
  size_t next_spare_ = 0;
  std::vector<Window> shown_private_;
};

}  // namespace

namespace {
// Windows come and go while we look at them: an X error about a vanished window must not end the
// process (Xlib's default handler exits), the call just finds nothing.
int quiet_x_error(Display*, XErrorEvent*) { return 0; }
}  // namespace

void quiet_x_errors() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(quiet_x_error); });
}

std::unique_ptr<Desktop> open_x11_desktop(const char* display) {
  quiet_x_errors();
  Display* d = xdisplay::open(display);
  if (!d) return nullptr;
  int ev, err, major, minor;
  if (!XTestQueryExtension(d, &ev, &err, &major, &minor)) {
    xdisplay::close(d);
    return nullptr;
  }
  return std::make_unique<X11Desktop>(d);
}

namespace {
// The window in front on a connection of its own: the desktop's readers without its injection.
class X11FrontReader final : public FrontReader {
 public:
  explicit X11FrontReader(Display* d) : desk_(d) {}
  std::optional<FrontFacts> read() override { return desk_.front_facts(); }

 private:
  X11Desktop desk_;
};
}  // namespace

int nearest_monitor(const std::vector<Rect>& monitors, const Rect& window) {
  int best = -1;
  int64_t best_area = 0;
  for (size_t i = 0; i < monitors.size(); ++i) {
    const Rect& m = monitors[i];
    const int64_t w = std::min<int64_t>(int64_t(m.x) + m.w, int64_t(window.x) + window.w) - std::max(m.x, window.x);
    const int64_t h = std::min<int64_t>(int64_t(m.y) + m.h, int64_t(window.y) + window.h) - std::max(m.y, window.y);
    if (w > 0 && h > 0 && w * h > best_area) best = int(i), best_area = w * h;
  }
  if (best >= 0) return best;
  // On none of them: the closest, by the gap between the two rectangles.
  int64_t best_gap = 0;
  for (size_t i = 0; i < monitors.size(); ++i) {
    const Rect& m = monitors[i];
    const int64_t dx = std::max<int64_t>({0, int64_t(m.x) - (int64_t(window.x) + window.w), int64_t(window.x) - (int64_t(m.x) + m.w)});
    const int64_t dy = std::max<int64_t>({0, int64_t(m.y) - (int64_t(window.y) + window.h), int64_t(window.y) - (int64_t(m.y) + m.h)});
    const int64_t gap = dx * dx + dy * dy;
    if (best < 0 || gap < best_gap) best = int(i), best_gap = gap;
  }
  return best;
}

std::unique_ptr<FrontReader> open_x11_front_reader(const char* display) {
  quiet_x_errors();
  Display* d = xdisplay::open(display);
  if (!d) return nullptr;
  return std::make_unique<X11FrontReader>(d);
}

}  // namespace quil::desk
