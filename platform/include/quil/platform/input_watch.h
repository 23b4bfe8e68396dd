#pragma once
// The local input guards' eyes: tells the person's own keyboard and mouse use at this computer from
// the input the host injects, and swallows the stop combination Ctrl+Alt+Shift+Q.
//
// The X11 watch selects XI2 raw events on the root window: every event whose source device is not
// one of the core XTEST devices (through which the host injects) is the person's, and so is one of
// those devices that this process did not inject (note_injected): X names the device an event came
// from, not the program, so xdotool, an on-screen keyboard or an assistive tool on the same devices
// is told apart by what the host injected and when (an event of theirs that matches one of ours
// within 5 s passes as ours). The stop
// combination is a passive grab of Ctrl+Alt+Shift+Q on the root window for every master device,
// installed only while it is wanted (set_stop_grab); a grabbed press goes to nobody else.
//
// Owned by one thread, which polls fd() and calls pump() when it is readable.
#include <cstdint>
#include <memory>
#include <optional>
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

// Told before each event this process injects through the core XTEST devices: `code` is the key
// code or the button number, `press` a press or a release (motions: note_injected_motion).
enum class Injected : uint8_t { key, button, motion };
void note_injected(Injected kind, uint32_t code, bool press);
// A motion with the two values its event carries: the place (root coordinates) of an absolute one,
// the distance of a relative one.
void note_injected_motion(int32_t a, int32_t b);
// The watch's side: whether such an event was injected here (and not yet taken). The stop
// combination's grabbed press is taken apart from the key's raw event (`grabbed`). A motion is
// told by its event's values (none: a value the event does not carry).
bool take_injected(Injected kind, uint32_t code, bool press, bool grabbed = false);
bool take_injected_motion(std::optional<int32_t> a, std::optional<int32_t> b);
// A watch opened (true) or closed: injections are noted only while one is open.
void injected_watch_opened(bool open);

// The watch on `display` (null: $DISPLAY); null with `error` filled when the display, XI 2.2 or
// the raw events cannot be had.
std::unique_ptr<InputWatch> open_x11_input_watch(const char* display, std::string* error);

}  // namespace quil::desk
