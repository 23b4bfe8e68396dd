#pragma once
// Keys between viewer and host travel as keyboard usages of the USB HID keyboard page. The host
// turns a usage into a set-1 scan code to put it in; the viewer turns its scan codes into usages and
// maps modifiers between platforms (Ctrl and the GUI key trade places with a Mac peer, and copy and
// paste in a console get their Shift). No state but the viewer's `KeyRemap`; no lock.
//
//   KeyRemap r; keyremap_init(&r, kOsWindows); r.peer_os = kOsMac;
//   KeyTransition t[2]; int n = input_modifier_remap(&r, 224, 1, t);  // {227, 1}: Ctrl goes as GUI
#include <cstdint>

namespace kvx::host {

enum : uint32_t { kOsUnknown = 0, kOsLinux = 1, kOsWindows = 2, kOsMac = 3 };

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
// The first usage of 4..101, then of 224..231, with that scan code; 0 when none.
int input_scan_to_hid(uint8_t scan, int extended);

struct KeyRemap {
  uint32_t own_os = 0;
  int32_t peer_os = 0;
  uint32_t cmd_as_ctrl = 0;
  uint32_t keep_right_cmd = 0;
  uint32_t swap_for_mac = 0;
  uint32_t console = 0;
  uint16_t sent[256] = {};
  uint8_t shift_added[256] = {};
  uint8_t count[256] = {};
};

struct KeyTransition {
  uint16_t usage;
  uint8_t pressed;
};

void keyremap_init(KeyRemap* r, uint32_t own_os);
int input_modifier_remap(KeyRemap* r, int usage, int pressed, KeyTransition* out);
// Room for 2 x 255 transitions.
int input_release_held(KeyRemap* r, KeyTransition* out);
int32_t peer_os_code(const char* text);
int view_focus_is_console(const char* name);

}  // namespace kvx::host
