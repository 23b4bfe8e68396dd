#include "keys.h"

#include <cstring>
#include <string>

namespace kvx::host {
namespace {

// Set 1 scan codes of the usages 4..101 (0xE0nn: extended; 0: none).
constexpr uint16_t kScan4To101[] = {
    0x1E,   0x30,   0x2E,   0x20,   0x12,   0x21,   0x22,   0x23,   0x17,   0x24,   0x25,   0x26,   0x32,
    0x31,   0x18,   0x19,   0x10,   0x13,   0x1F,   0x14,   0x16,   0x2F,   0x11,   0x2D,   0x15,   0x2C,  // a..z
    0x02,   0x03,   0x04,   0x05,   0x06,   0x07,   0x08,   0x09,   0x0A,   0x0B,                          // 1..0
    0x1C,   0x01,   0x0E,   0x0F,   0x39,   0x0C,   0x0D,   0x1A,   0x1B,   0x2B,   0x2B,   0x27,   0x28,
    0x29,   0x33,   0x34,   0x35,   0x3A,                                                                  // 40..57
    0x3B,   0x3C,   0x3D,   0x3E,   0x3F,   0x40,   0x41,   0x42,   0x43,   0x44,   0x57,   0x58,          // F1..F12
    0xE037, 0x46,   0,      0xE052, 0xE047, 0xE049, 0xE053, 0xE04F, 0xE051, 0xE04D, 0xE04B, 0xE050, 0xE048,
    0x45,   0xE035, 0x37,   0x4A,   0x4E,   0xE01C, 0x4F,   0x50,   0x51,   0x4B,   0x4C,   0x4D,   0x47,
    0x48,   0x49,   0x52,   0x53,   0x56,   0xE05D};
static_assert(sizeof kScan4To101 / sizeof kScan4To101[0] == 98);
// The usages 224..231: left Ctrl, Shift, Alt, GUI, right Ctrl, Shift, Alt, GUI.
constexpr uint16_t kScan224To231[] = {0x1D, 0x2A, 0x38, 0xE05B, 0xE01D, 0x36, 0xE038, 0xE05C};

uint16_t scan_of(int usage) {
  if (usage >= 4 && usage <= 101) return kScan4To101[usage - 4];
  if (usage >= 224 && usage <= 231) return kScan224To231[usage - 224];
  return 0;
}

bool is_ctrl(int u) { return u == 224 || u == 228; }

}  // namespace

uint8_t input_hid_to_scan(int usage, bool* extended) {
  uint16_t s = scan_of(usage);
  if (extended) *extended = s > 0xFF;
  return static_cast<uint8_t>(s & 0xFF);
}

int input_scan_to_hid(uint8_t scan, int extended) {
  if (!scan) return 0;
  for (int u : {0, 1}) {
    int lo = u ? 224 : 4, hi = u ? 231 : 101;
    for (int usage = lo; usage <= hi; ++usage) {
      uint16_t s = scan_of(usage);
      if (s && (s & 0xFF) == scan && (s > 0xFF) == (extended != 0)) return usage;
    }
  }
  return 0;
}

void keyremap_init(KeyRemap* r, uint32_t own_os) {
  *r = KeyRemap{};
  r->own_os = own_os;
  r->cmd_as_ctrl = 1;
  r->keep_right_cmd = 1;
  r->swap_for_mac = 1;
}

int input_modifier_remap(KeyRemap* r, int usage, int pressed, KeyTransition* out) {
  if (usage < 1 || usage > 255) return 0;
  int n = 0;
  auto emit = [&](int u, int p) { out[n++] = KeyTransition{static_cast<uint16_t>(u), static_cast<uint8_t>(p)}; };
  if (pressed) {
    if (r->sent[usage]) {
      // The local key repeats: a Linux host repeats by itself, modifiers and locks never repeat.
      if (r->peer_os == static_cast<int32_t>(kOsLinux) || (usage >= 224 && usage <= 231) || usage == 57 ||
          usage == 71 || usage == 83)
        return 0;
      emit(r->sent[usage], 1);
      return n;
    }
    int t = usage;
    bool straight = false;
    if (r->own_os == kOsMac) {
      if (r->peer_os != static_cast<int32_t>(kOsMac)) {
        if (usage == 231 && r->keep_right_cmd) {
          straight = true;
        } else if (r->cmd_as_ctrl) {
          if (usage == 227) t = 224;
          else if (usage == 231) t = 228;
        }
      }
    } else if (r->peer_os == static_cast<int32_t>(kOsMac) && r->swap_for_mac) {
      static const int kSwap[][2] = {{224, 227}, {227, 224}, {228, 231}, {231, 228}};
      for (auto& s : kSwap)
        if (usage == s[0]) {
          t = s[1];
          straight = true;
        }
    }
    if (!straight && (usage == 6 || usage == 25) && r->console && (is_ctrl(r->sent[227]) || is_ctrl(r->sent[231])) &&
        !r->sent[224] && !r->sent[228]) {
      if (r->count[225]++ == 0) emit(225, 1);
      r->shift_added[usage] = 1;
    }
    if (r->count[t]++ == 0) emit(t, 1);
    r->sent[usage] = static_cast<uint16_t>(t);
    return n;
  }
  if (!r->sent[usage]) return 0;
  int t = r->sent[usage];
  if (r->count[t] > 0 && --r->count[t] == 0) emit(t, 0);
  if (r->shift_added[usage]) {
    if (r->count[225] > 0 && --r->count[225] == 0) emit(225, 0);
    r->shift_added[usage] = 0;
  }
  r->sent[usage] = 0;
  return n;
}

int input_release_held(KeyRemap* r, KeyTransition* out) {
  int n = 0;
  for (int u = 1; u <= 255; ++u)
    if (r->sent[u]) n += input_modifier_remap(r, u, 0, out + n);
  return n;
}

int32_t peer_os_code(const char* text) {
  if (!text) return 0;
  if (!std::strcmp(text, "linux")) return kOsLinux;
  if (!std::strcmp(text, "windows")) return kOsWindows;
  if (!std::strcmp(text, "mac")) return kOsMac;
  return 0;
}

int view_focus_is_console(const char* name) {
  if (!name || !*name) return 0;
  std::string s(name, strnlen(name, 127));
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (s == "st") return 1;
  for (const char* w : {"term", "rxvt", "konsole", "kitty", "alacritty", "tilix", "guake", "tilda", "yakuake", "kgx",
                        "org.gnome.console", "ptyxis", "foot", "st-256color"})
    if (s.find(w) != std::string::npos) return 1;
  return 0;
}

}  // namespace kvx::host
