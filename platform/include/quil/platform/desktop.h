#pragma once
// The screen, its windows and the input that goes into them: what the host side of the engine needs
// of the window system to put a viewer's input in, to keep it away from the app's private windows,
// to tell which program is in front and to read and switch keyboard layouts.
//
// One `Desktop` belongs to one thread (a window-system connection is not shared). The X11 one:
// - injects with XTest through the core devices, so that the input guards (input_watch.h) can tell
//   it from the person's own input by its source device;
// - takes a key as a set-1 scan code (E0 codes with `extended`) and turns it into the Linux key code
//   (+8 for the X key code);
// - takes an absolute move as the 0..65535 value of the virtual screen and turns it back into pixels
//   (exact up to 16,384 pixels wide);
// - types a code point by binding its keysym to a spare key code, pressing and releasing it;
// - knows no input desktops: the one it reports is always "Default".
//
//   auto d = quil::desk::open_x11_desktop(":5");
//   if (d && !d->is_private(d->focus_window())) d->key(0x10, false, true);  // Q down
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quil::desk {

using WindowId = uint64_t;  // 0: none

struct Point {
  int32_t x = 0, y = 0;
};
struct Rect {
  int32_t x = 0, y = 0, w = 0, h = 0;
};

// The program in front: its image's file name without the folder, and its window's title.
struct FrontProgram {
  std::string name, title;
};

// The window class of the app's own windows that a viewer must never operate.
inline constexpr const char* kPrivateWindowClass = "Quilmar.PrivateLocalControl";

class Desktop {
 public:
  virtual ~Desktop() = default;

  // ---- Screen and windows
  virtual Rect virtual_screen() = 0;
  // Where the pointer is, or none when it cannot be read.
  virtual std::optional<Point> pointer() = 0;
  // The top-level window that has the keyboard focus; 0 when none.
  virtual WindowId focus_window() = 0;
  // The top-level window under a screen point; 0 when none.
  virtual WindowId window_at(Point p) = 0;
  // The window, or the window it belongs to (its transient owner), is one of the app's private ones.
  virtual bool is_private(WindowId w) = 0;
  // The window belongs to another user's process, or to one the system hides from us; `name` gets
  // the program's name without folder and extension when it can be read.
  virtual bool elevated(WindowId w, std::string* name) = 0;
  virtual FrontProgram front_program() = 0;
  // Shortcuts the injector asks for every event. The X11 desktop answers them without a round trip
  // to the server while none of the app's private windows is shown.
  virtual bool point_private(Point p) { return is_private(window_at(p)); }
  virtual bool focus_private() { return is_private(focus_window()); }
  // Whether the pointer is over a private window; none when the pointer cannot be read.
  virtual std::optional<bool> pointer_private() {
    auto p = pointer();
    if (!p) return std::nullopt;
    return point_private(*p);
  }
  // The window belongs to this process.
  virtual bool ours(WindowId) { return false; }
  // The window still exists, is shown and is not minimised.
  virtual bool usable(WindowId) { return false; }
  // Raises the window and gives it the keyboard focus; false when that was refused.
  virtual bool bring_to_front(WindowId) { return false; }
  // The name of the desktop that receives input.
  virtual std::string input_desktop() = 0;
  // The window system went away (its server ended): every call does nothing from now on.
  virtual bool lost() { return false; }

  // ---- Injection (each call goes out at once)
  virtual void key(uint8_t scan, bool extended, bool down) = 0;
  virtual void key_pause(bool down) = 0;
  // Buttons 1 left, 2 middle, 3 right, 4 back, 5 forward; others are ignored.
  virtual void button(int n, bool down) = 0;
  virtual void move_abs(uint16_t nx, uint16_t ny) = 0;
  virtual void move_rel(int32_t dx, int32_t dy) = 0;
  // One click per unit: vertical first (positive = away from the person), then horizontal
  // (positive = right).
  virtual void wheel(int32_t dx, int32_t dy) = 0;
  // One character pressed and released; the caller passes only scalar values (no surrogates).
  virtual void text(uint32_t code_point) = 0;

  // ---- Keyboard layouts
  // The language of the layout in front ("en"), or "" when unknown.
  virtual std::string front_language() = 0;
  // The language of each installed layout, in the system's order ("" when unknown).
  virtual std::vector<std::string> layout_languages() = 0;
  // Asks for the installed layout `index` (of layout_languages()).
  virtual void switch_layout(int index) = 0;
};

// The X11 desktop of `display` (null: $DISPLAY), or null when it cannot be reached or lacks XTest.
std::unique_ptr<Desktop> open_x11_desktop(const char* display);

// A desktop with no window system behind it, for a host that could not reach one: nothing is in
// front, no window is private or elevated, input goes nowhere, no layout is known and the input
// desktop is "Default". virtual_screen() reports `screen`.
std::unique_ptr<Desktop> null_desktop(Rect screen);

// Makes X errors (a window that vanished while we looked at it) quiet for the whole process instead
// of ending it; the X11 desktop and input watch call it when they open.
void quiet_x_errors();

// The set-1 scan code (E0 codes with `extended`) as a Linux key code; 0 when there is none.
uint32_t scan_to_linux_key(uint8_t scan, bool extended);

// The language that xkeyboard-config's rules give a layout name ("us" -> "en", "br" -> "pt", "tg" ->
// "fr"): the short description of the layout in `rules_xml` (its evdev.xml) up to its first "-"; ""
// when unknown.
std::string layout_language(const std::string& layout, const std::string& rules_xml);

}  // namespace quil::desk
