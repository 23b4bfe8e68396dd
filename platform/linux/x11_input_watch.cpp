// The local input guards on X11: XI2 raw events tell the person's input from ours, and a passive
// grab swallows the stop combination.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "quil/platform/desktop.h"
#include "quil/platform/input_watch.h"
#include "quil/platform/x11_display.h"

namespace quil::desk {
namespace {

class X11InputWatch final : public InputWatch {
 public:
  X11InputWatch(Display* d, int opcode) : dpy_(d), root_(DefaultRootWindow(d)), xi_(opcode) {
    q_ = XKeysymToKeycode(dpy_, XK_q);
    read_devices();
    injected_watch_opened(true);
  }
  ~X11InputWatch() override {
    injected_watch_opened(false);
    if (!xdisplay::lost(dpy_)) set_stop_grab(false);
    xdisplay::close(dpy_);
  }

  bool select() {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    XISetMask(bits, XI_RawMotion);
    XISetMask(bits, XI_HierarchyChanged);
    XIEventMask m{XIAllDevices, sizeof bits, bits};
    if (XISelectEvents(dpy_, root_, &m, 1) != Success) return false;
    XSync(dpy_, False);
    return true;
  }

  int fd() override { return ConnectionNumber(dpy_); }
  bool lost() override { return xdisplay::lost(dpy_); }

  void pump(std::vector<PersonEvent>& out) override {
    while (XPending(dpy_)) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      XGenericEventCookie* c = &ev.xcookie;
      if (c->type != GenericEvent || c->extension != xi_ || !XGetEventData(dpy_, c)) continue;
      handle(c, out);
      XFreeEventData(dpy_, c);
    }
  }

  bool set_stop_grab(bool on) override {
    if (on == grabbed_) return true;
    // Ctrl+Alt+Shift, with and without Caps Lock and Num Lock.
    XIGrabModifiers mods[4] = {{ControlMask | ShiftMask | Mod1Mask, 0},
                               {ControlMask | ShiftMask | Mod1Mask | LockMask, 0},
                               {ControlMask | ShiftMask | Mod1Mask | Mod2Mask, 0},
                               {ControlMask | ShiftMask | Mod1Mask | LockMask | Mod2Mask, 0}};
    if (on) {
      unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
      XISetMask(bits, XI_KeyPress);
      XISetMask(bits, XI_KeyRelease);
      XIEventMask m{XIAllMasterDevices, sizeof bits, bits};
      int failed = XIGrabKeycode(dpy_, XIAllMasterDevices, q_, root_, XIGrabModeAsync, XIGrabModeAsync, False, &m,
                                 4, mods);
      XSync(dpy_, False);
      grabbed_ = failed == 0 && q_ != 0;
      return grabbed_;
    }
    XIUngrabKeycode(dpy_, XIAllMasterDevices, q_, root_, 4, mods);
    XSync(dpy_, False);
    grabbed_ = false;
    return true;
  }

 private:
  void read_devices() {
    ours_.clear();
    master_of_.clear();
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(dpy_, XIAllDevices, &n);
    for (int i = 0; i < n; ++i) {
      const XIDeviceInfo& d = info[i];
      if (d.use == XISlavePointer || d.use == XISlaveKeyboard) master_of_[d.deviceid] = d.attachment;
      // The host injects through the core devices' XTEST slaves.
      if (std::strcmp(d.name, "Virtual core XTEST pointer") == 0 ||
          std::strcmp(d.name, "Virtual core XTEST keyboard") == 0)
        ours_.insert(d.deviceid);
    }
    if (info) XIFreeDeviceInfo(info);
  }

  void handle(XGenericEventCookie* c, std::vector<PersonEvent>& out) {
    if (c->evtype == XI_HierarchyChanged) {
      read_devices();
      return;
    }
    if (c->evtype == XI_KeyPress || c->evtype == XI_KeyRelease) {
      // Only the stop combination's grab delivers these.
      auto* e = static_cast<XIDeviceEvent*>(c->data);
      if (c->evtype == XI_KeyPress && !(e->flags & XIKeyRepeat) &&
          !(ours_.count(e->sourceid) && take_injected(Injected::key, uint32_t(e->detail), true, true)))
        out.push_back(PersonEvent{PersonEvent::StopCombo, true, static_cast<uint32_t>(e->time), 0, 0});
      return;
    }
    auto* r = static_cast<XIRawEvent*>(c->data);
    // Each raw event comes once from the device and once more from its master: keep the first.
    if (r->deviceid != r->sourceid) return;
    if (ours_.count(r->sourceid) && was_injected(c->evtype, r)) return;
    PersonEvent p;
    p.time_ms = static_cast<uint32_t>(r->time);
    switch (c->evtype) {
      case XI_RawKeyPress:
      case XI_RawKeyRelease:
        p.kind = PersonEvent::Key;
        p.press = c->evtype == XI_RawKeyPress;
        break;
      case XI_RawButtonPress:
      case XI_RawButtonRelease:
        p.kind = PersonEvent::Button;
        p.press = c->evtype == XI_RawButtonPress;
        break;
      case XI_RawMotion: {
        p.kind = PersonEvent::Motion;
        auto m = master_of_.find(r->sourceid);
        if (m == master_of_.end()) return;
        Window rr, cc;
        double rx = 0, ry = 0, wx, wy;
        XIButtonState b{};
        XIModifierState mods{};
        XIGroupState g{};
        if (!XIQueryPointer(dpy_, m->second, root_, &rr, &cc, &rx, &ry, &wx, &wy, &b, &mods, &g)) return;
        if (b.mask) XFree(b.mask);
        p.x = static_cast<int32_t>(rx);
        p.y = static_cast<int32_t>(ry);
        break;
      }
      default:
        return;
    }
    out.push_back(p);
  }

  // An event of the core XTEST devices that this process injected.
  static bool was_injected(int type, const XIRawEvent* r) {
    const uint32_t detail = uint32_t(r->detail);
    switch (type) {
      case XI_RawKeyPress:
      case XI_RawKeyRelease: return take_injected(Injected::key, detail, type == XI_RawKeyPress);
      case XI_RawButtonPress:
      case XI_RawButtonRelease: return take_injected(Injected::button, detail, type == XI_RawButtonPress);
      case XI_RawMotion: {
        // The XTEST pointer's values are the place of an absolute motion, the distance of a relative one.
        std::optional<int32_t> v[2];
        const double* value = r->raw_values;
        for (int axis = 0; axis < r->valuators.mask_len * 8 && axis < 2; ++axis)
          if (XIMaskIsSet(r->valuators.mask, axis)) v[axis] = static_cast<int32_t>(*value++);
        return (v[0] || v[1]) && take_injected_motion(v[0], v[1]);
      }
      default: return true;
    }
  }

  Display* dpy_;
  Window root_;
  int xi_;
  KeyCode q_ = 0;
  bool grabbed_ = false;
  std::set<int> ours_;
  std::map<int, int> master_of_;
};

}  // namespace

std::unique_ptr<InputWatch> open_x11_input_watch(const char* display, std::string* error) {
  quiet_x_errors();
  std::string why;
  Display* d = xdisplay::open(display, &why);
  if (!d) {
    if (error) *error = "cannot open the display: " + why;
    return nullptr;
  }
  int opcode, ev, err;
  int major = 2, minor = 2;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &ev, &err) || XIQueryVersion(d, &major, &minor) != Success ||
      major < 2 || (major == 2 && minor < 2)) {
    xdisplay::close(d);
    if (error) *error = "no XInput 2.2";
    return nullptr;
  }
  auto w = std::make_unique<X11InputWatch>(d, opcode);
  if (!w->select()) {
    if (error) *error = "raw events cannot be selected";
    return nullptr;
  }
  return w;
}

}  // namespace quil::desk
