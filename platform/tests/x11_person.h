#pragma once
// The person at the test's X server: a second master device (xinput create-master) with its own
// XTEST devices, pressed and moved through them, so that the input guards see someone else's input.
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <cstring>

#include "xvfb.h"

namespace quil::testing {

struct Person {
  Display* dpy = nullptr;
  XDevice* kbd = nullptr;
  XDevice* ptr = nullptr;
  int master_kbd = 0;
  bool open(const quil::testing::Xvfb& x) {
    if (x.run("xinput create-master person") != 0) return false;
    dpy = XOpenDisplay(x.display().c_str());
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(dpy, XIAllDevices, &n);
    for (int i = 0; i < n; ++i) {
      if (!std::strcmp(info[i].name, "person XTEST keyboard")) kbd = XOpenDevice(dpy, info[i].deviceid);
      if (!std::strcmp(info[i].name, "person XTEST pointer")) ptr = XOpenDevice(dpy, info[i].deviceid);
      if (!std::strcmp(info[i].name, "person keyboard")) master_kbd = info[i].deviceid;
    }
    XIFreeDeviceInfo(info);
    return kbd && ptr;
  }
  void key(unsigned code, bool down) {
    XTestFakeDeviceKeyEvent(dpy, kbd, code, down, nullptr, 0, CurrentTime);
    XFlush(dpy);
  }
  void move(int x, int y) {
    int axes[2] = {x, y};
    XTestFakeDeviceMotionEvent(dpy, ptr, False, 0, axes, 2, CurrentTime);
    XFlush(dpy);
  }
  void focus(Window w) {
    XISetFocus(dpy, master_kbd, w, CurrentTime);
    XSync(dpy, False);
  }
  ~Person() {
    if (kbd) XCloseDevice(dpy, kbd);
    if (ptr) XCloseDevice(dpy, ptr);
    if (dpy) XCloseDisplay(dpy);
  }
};

}  // namespace quil::testing
