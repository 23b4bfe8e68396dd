#pragma once
// Keys as the viewer sends them: scan codes to keyboard usages (USB HID keyboard page), and the
// modifier mapping between platforms (Ctrl and the GUI key swap places for a Mac host; copy and paste
// in a host's console get their Shift). The window's thread owns a KeyRemap; the control handler
// writes only peer_os and console, each as one whole value.
#include <atomic>
#include <cstdint>

namespace kvx::viewer {

struct KeyTransition {
  uint16_t usage;
  uint8_t pressed;
};

struct KeyRemap {
  uint32_t own_os = 0;
  std::atomic<int32_t> peer_os{0};
  uint32_t cmd_as_ctrl = 1, keep_right_cmd = 1, swap_for_mac = 1;
  std::atomic<uint32_t> console{0};
  uint16_t sent[256] = {};
  uint8_t shift_added[256] = {};
  uint8_t count[256] = {};
};

enum PlatformCode : int32_t { kOsUnknown = 0, kOsLinux = 1, kOsWindows = 2, kOsMac = 3 };

void keyremap_init(KeyRemap& r, uint32_t own_os);
// The usage of a set-1 scan code (its low byte and the E0 flag); 0 when none.
int input_scan_to_hid(uint8_t scan, int extended);
// A Linux key code (X key code - 8) as a set-1 scan code; false when it has none.
bool linux_key_to_scan(int code, uint8_t& scan, int& extended);
// Transitions for one local key (0, 1 or 2 written to out).
int input_modifier_remap(KeyRemap& r, int usage, int pressed, KeyTransition out[2]);
// Releases of every local key that is down, in usage order (out holds 512).
int input_release_held(KeyRemap& r, KeyTransition* out);
int32_t peer_os_code(const char* text);
uint32_t view_focus_is_console(const char* name);

}  // namespace kvx::viewer
