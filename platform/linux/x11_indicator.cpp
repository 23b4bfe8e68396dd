#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <mutex>

#include "quil/platform/app_presence.h"
#include "quil/platform/desktop.h"
#include "quil/platform/x11_display.h"
#include "x11_props.h"

namespace quil::presence {

namespace {

// WM_STATE's first value: 3 is IconicState.
constexpr long kIconicState = 3;

class X11IndicatorWindows final : public IndicatorWindows {
public:
  explicit X11IndicatorWindows(Display* d)
      : d_(d),
        wm_state_(XInternAtom(d, "WM_STATE", False)),
        net_wm_state_(XInternAtom(d, "_NET_WM_STATE", False)),
        hidden_(XInternAtom(d, "_NET_WM_STATE_HIDDEN", False)),
        net_wm_pid_(XInternAtom(d, "_NET_WM_PID", False)) {}
  ~X11IndicatorWindows() override { xdisplay::close(d_); }

  bool shown(uint64_t window, uint32_t pid) override {
    if (window == 0 || pid == 0) return false;
    std::lock_guard lk(lock_);
    const auto w = static_cast<::Window>(window);
    XWindowAttributes a{};
    // A window that is gone answers BadWindow (kept quiet) and a zero status.
    if (!XGetWindowAttributes(d_, w, &a) || a.map_state != IsViewable) return false;
    if (auto s = first_long(w, wm_state_, wm_state_); s && *s == kIconicState) return false;
    if (has_atom(w, net_wm_state_, hidden_)) return false;
    auto owner = first_long(w, net_wm_pid_, XA_CARDINAL);
    return owner && static_cast<uint32_t>(*owner) == pid;
  }

  void round_trip() override {
    std::lock_guard lk(lock_);
    XWindowAttributes a{};
    XGetWindowAttributes(d_, DefaultRootWindow(d_), &a);
  }

private:
  std::optional<long> first_long(::Window w, Atom prop, Atom type) {
    auto v = x11::card32_property(d_, w, prop, type);
    return v ? std::optional<long>(static_cast<long>(*v)) : std::nullopt;
  }

  bool has_atom(::Window w, Atom prop, Atom wanted) {
    Atom got = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(d_, w, prop, 0, 64, False, XA_ATOM, &got, &format, &n, &after, &data) == Success &&
        got == XA_ATOM && format == 32 && data) {
      const auto* atoms = reinterpret_cast<Atom*>(data);
      for (unsigned long i = 0; i < n && !found; ++i) found = atoms[i] == wanted;
    }
    if (data) XFree(data);
    return found;
  }

  std::mutex lock_;
  Display* d_;
  Atom wm_state_, net_wm_state_, hidden_, net_wm_pid_;
};

}  // namespace

std::unique_ptr<IndicatorWindows> open_x11_indicator_windows(const char* display) {
  desk::quiet_x_errors();
  Display* d = xdisplay::open(display);
  if (!d) return nullptr;
  return std::make_unique<X11IndicatorWindows>(d);
}

}  // namespace quil::presence
