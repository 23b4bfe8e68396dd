#include "hid_keys.h"

#include <cstring>
#include <string>

namespace kvx::keys {

namespace {

// Set-1 scan codes of usages 4..101 and 224..231; above 0xFF means E0-prefixed; 0 none.
constexpr uint16_t kScan4to101[98] = {
    0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19,   // 4..19
    0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C,                                       // 20..29
    0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,                                       // 30..39
    0x1C, 0x01, 0x0E, 0x0F, 0x39, 0x0C, 0x0D, 0x1A, 0x1B, 0x2B, 0x2B, 0x27, 0x28, 0x29, 0x33, 0x34,   // 40..55
    0x35, 0x3A,                                                                                       // 56..57
    0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42, 0x43, 0x44, 0x57, 0x58,                           // 58..69
    0xE037, 0x46, 0, 0xE052, 0xE047, 0xE049, 0xE053, 0xE04F, 0xE051, 0xE04D, 0xE04B, 0xE050, 0xE048,  // 70..82
    0x45, 0xE035, 0x37, 0x4A, 0x4E, 0xE01C, 0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49,     // 83..97
    0x52, 0x53, 0x56, 0xE05D};                                                                        // 98..101
constexpr uint16_t kScan224to231[8] = {0x1D, 0x2A, 0x38, 0xE05B, 0xE01D, 0x36, 0xE038, 0xE05C};

bool is_ctrl(int u) { return u == 224 || u == 228; }

uint16_t scan_of(int usage) {
  if (usage >= 4 && usage <= 101) return kScan4to101[usage - 4];
  if (usage >= 224 && usage <= 231) return kScan224to231[usage - 224];
  return 0;
}

}  // namespace

uint8_t input_hid_to_scan(int usage, bool* extended) {
  const uint16_t s = scan_of(usage);
  if (extended) *extended = s > 0xFF;
  return static_cast<uint8_t>(s & 0xFF);
}

void keyremap_init(KeyRemap& r, uint32_t own_os) {
  r.own_os = own_os;
  r.peer_os = 0;
  r.cmd_as_ctrl = r.keep_right_cmd = r.swap_for_mac = 1;
  r.console = 0;
  std::memset(r.sent, 0, sizeof r.sent);
  std::memset(r.shift_added, 0, sizeof r.shift_added);
  std::memset(r.count, 0, sizeof r.count);
}

int input_scan_to_hid(uint8_t scan, int extended) {
  if (scan == 0) return 0;
  const uint16_t want = uint16_t((extended ? 0xE000 : 0) | scan);
  for (int u = 4; u <= 101; ++u)
    if (kScan4to101[u - 4] == want) return u;
  for (int u = 224; u <= 231; ++u)
    if (kScan224to231[u - 224] == want) return u;
  return 0;
}

bool linux_key_to_scan(int code, uint8_t& scan, int& extended) {
  extended = 0;
  if (code >= 1 && code <= 88) {
    scan = uint8_t(code);
    return true;
  }
  static constexpr struct {
    int code;
    uint8_t scan;
  } kExtended[] = {{96, 0x1C},  {97, 0x1D},  {98, 0x35},  {99, 0x37},  {100, 0x38}, {102, 0x47},
                   {103, 0x48}, {104, 0x49}, {105, 0x4B}, {106, 0x4D}, {107, 0x4F}, {108, 0x50},
                   {109, 0x51}, {110, 0x52}, {111, 0x53}, {125, 0x5B}, {126, 0x5C}, {127, 0x5D}};
  for (const auto& e : kExtended)
    if (e.code == code) {
      scan = e.scan;
      extended = 1;
      return true;
    }
  return false;
}

int input_modifier_remap(KeyRemap& r, int usage, int pressed, KeyTransition out[2]) {
  if (usage < 1 || usage > 255) return 0;
  int n = 0;
  if (pressed) {
    if (r.sent[usage]) {
      // The local key repeats: a Linux host repeats by itself, modifiers and locks never repeat.
      if (r.peer_os == kOsLinux || (usage >= 224 && usage <= 231) || usage == 57 || usage == 71 || usage == 83)
        return 0;
      out[0] = {r.sent[usage], 1};
      return 1;
    }
    int t = usage;
    bool direct = false;
    if (r.own_os == kOsMac) {
      if (r.peer_os != kOsMac) {
        if (usage == 231 && r.keep_right_cmd) direct = true;
        else if (r.cmd_as_ctrl && usage == 227) t = 224;
        else if (r.cmd_as_ctrl && usage == 231) t = 228;
      }
    } else if (r.peer_os == kOsMac && r.swap_for_mac) {
      static constexpr int kSwap[4][2] = {{224, 227}, {227, 224}, {228, 231}, {231, 228}};
      for (const auto& s : kSwap)
        if (usage == s[0]) {
          t = s[1];
          direct = true;
        }
    }
    if (!direct && (usage == 6 || usage == 25) && r.console &&
        (is_ctrl(r.sent[227]) || is_ctrl(r.sent[231])) && r.sent[224] == 0 && r.sent[228] == 0) {
      if (r.count[225]++ == 0) out[n++] = {225, 1};
      r.shift_added[usage] = 1;
    }
    if (r.count[t]++ == 0) out[n++] = {uint16_t(t), 1};
    r.sent[usage] = uint16_t(t);
    return n;
  }
  if (r.sent[usage] == 0) return 0;
  const int t = r.sent[usage];
  if (r.count[t] > 0 && --r.count[t] == 0) out[n++] = {uint16_t(t), 0};
  if (r.shift_added[usage]) {
    if (r.count[225] > 0 && --r.count[225] == 0) out[n++] = {225, 0};
    r.shift_added[usage] = 0;
  }
  r.sent[usage] = 0;
  return n;
}

int input_release_held(KeyRemap& r, KeyTransition* out) {
  int n = 0;
  for (int u = 1; u <= 255; ++u)
    if (r.sent[u]) n += input_modifier_remap(r, u, 0, out + n);
  return n;
}

int32_t peer_os_code(const char* text) {
  if (!text) return kOsUnknown;
  if (std::strcmp(text, "linux") == 0) return kOsLinux;
  if (std::strcmp(text, "windows") == 0) return kOsWindows;
  if (std::strcmp(text, "mac") == 0) return kOsMac;
  return kOsUnknown;
}

uint32_t view_focus_is_console(const char* name) {
  if (!name || !*name) return 0;
  std::string s;
  for (size_t i = 0; name[i] && i < 127; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    s += c;
  }
  if (s == "st") return 1;
  static constexpr const char* kNames[] = {"term",   "rxvt", "konsole", "kitty",  "alacritty", "tilix",
                                           "guake",  "tilda", "yakuake", "kgx",   "org.gnome.console",
                                           "ptyxis", "foot", "st-256color"};
  for (const char* k : kNames)
    if (s.find(k) != std::string::npos) return 1;
  return 0;
}

}  // namespace kvx::keys
