#pragma once
// The local input guards' eyes: tells the person's own keyboard and mouse use at this computer from
// the input the host injects, and swallows the stop combination Ctrl+Alt+Shift+Q.
//
// The X11 watch selects XI2 raw events on the root window: every event whose source device is not
// one of the core XTEST devices (through which the host injects) is the person's. The stop
// combination is a passive grab of Ctrl+Alt+Shift+Q on the root window for every master device,
// installed only while it is wanted (set_stop_grab); a grabbed press goes to nobody else.
//
// Owned by one thread, which polls fd() and calls pump() when it is readable.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quil::desk {

struct PersonEvent {
  enum Kind { Key, Button, Motion, StopCombo };
  Kind kind = Key;
  bool press = false;  // Key and Button: press (true) or release
  uint32_t time_ms = 0;
  int32_t x = 0, y = 0;  // Motion: where that person's pointer is now
};

class InputWatch {
 public:
  virtual ~InputWatch() = default;
  virtual int fd() = 0;
  // The display went away: fd() stays readable and nothing more comes; the owner ends its work.
  virtual bool lost() { return false; }
  // Reads what arrived and appends the person's events to `out` in order.
  virtual void pump(std::vector<PersonEvent>& out) = 0;
  // Installs (true) or removes the stop combination's grab; false when it could not be installed.
  virtual bool set_stop_grab(bool on) = 0;
};

// The watch on `display` (null: $DISPLAY); null with `error` filled when the display, XI 2.2 or
// the raw events cannot be had.
std::unique_ptr<InputWatch> open_x11_input_watch(const char* display, std::string* error);

}  // namespace quil::desk
