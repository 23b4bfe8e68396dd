#pragma once
// Keys between viewer and host travel as keyboard usages of the USB HID keyboard page. The host turns
// a usage into a set-1 scan code to put it in; the viewer turns its scan codes into usages and maps
// modifiers between platforms (Ctrl and the GUI key trade places with a Mac peer, and copy and paste in
// a console get their Shift). Both sides link this small library; it needs nothing of the engine, so
// the host worker links it without the viewer side.
//
// Threads: the viewer's window thread owns a KeyRemap; its control handler writes only peer_os and
// console, each as one whole value (atomics). No lock.
//
//   KeyRemap r; keyremap_init(r, kOsWindows); r.peer_os = kOsMac;
//   KeyTransition t[2]; int n = input_modifier_remap(r, 224, 1, t);  // {227, 1}: Ctrl goes as GUI
#include <atomic>
#include <cstdint>

namespace kvx::keys {

enum PlatformCode : int32_t { kOsUnknown = 0, kOsLinux = 1, kOsWindows = 2, kOsMac = 3 };

// Well-known usages.
enum : int {
  kUsageQ = 20,
  kUsageEscape = 41,
  kUsageSpace = 44,
  kUsagePause = 72,
  kUsageLeftCtrl = 224,
  kUsageLeftShift = 225,
  kUsageLeftAlt = 226,
  kUsageLeftGui = 227,
  kUsageRightCtrl = 228,
  kUsageRightGui = 231,
};

// The scan code's low byte of a usage (0: none) and whether it is an E0 (extended) code.
uint8_t input_hid_to_scan(int usage, bool* extended);
// The first usage of 4..101, then of 224..231, with that set-1 scan code (its low byte and the E0
// flag); 0 when none.
int input_scan_to_hid(uint8_t scan, int extended);
// A Linux key code (X key code - 8) as a set-1 scan code; false when it has none.
bool linux_key_to_scan(int code, uint8_t& scan, int& extended);

struct KeyTransition {
  uint16_t usage;
  uint8_t pressed;
};

struct KeyRemap {
  uint32_t own_os = 0;
  std::atomic<int32_t> peer_os{0};
  uint32_t cmd_as_ctrl = 1, keep_right_cmd = 1, swap_for_mac = 1;
  std::atomic<uint32_t> console{0};
  uint16_t sent[256] = {};        // the usage each local key went out as; 0: up
  uint8_t shift_added[256] = {};  // a Shift was added for this key (copy and paste in a console)
  uint8_t count[256] = {};        // local keys holding each usage down
};

void keyremap_init(KeyRemap& r, uint32_t own_os);
// Transitions for one local key (0, 1 or 2 written to out).
int input_modifier_remap(KeyRemap& r, int usage, int pressed, KeyTransition out[2]);
// Releases of every local key that is down, in usage order (out holds 2 x 255).
int input_release_held(KeyRemap& r, KeyTransition* out);
// "linux", "windows", "mac" as a PlatformCode; anything else kOsUnknown.
int32_t peer_os_code(const char* text);
// 1 when the focused program's name (its first 127 bytes, any case) is a terminal's.
uint32_t view_focus_is_console(const char* name);

}  // namespace kvx::keys
