#include "hid_keys.h"

#include <gtest/gtest.h>

#include <vector>

namespace kvx::keys {
namespace {

TEST(Keys, UsageToScanTable) {
  struct Case {
    int usage;
    uint8_t scan;
    bool ext;
  } cases[] = {{4, 0x1E, false},  {20, 0x10, false}, {40, 0x1C, false}, {49, 0x2B, false},  {50, 0x2B, false},
               {70, 0x37, true},  {72, 0, false},    {79, 0x4D, true},  {88, 0x1C, true},   {100, 0x56, false},
               {101, 0x5D, true}, {224, 0x1D, false}, {227, 0x5B, true}, {228, 0x1D, true}, {231, 0x5C, true},
               {3, 0, false},     {102, 0, false},   {232, 0, false}};
  for (auto& c : cases) {
    bool ext = !c.ext;
    EXPECT_EQ(input_hid_to_scan(c.usage, &ext), c.scan) << c.usage;
    EXPECT_EQ(ext, c.ext && c.scan) << c.usage;
  }
  EXPECT_EQ(input_scan_to_hid(0x2B, 0), 49);
  EXPECT_EQ(input_scan_to_hid(0x1D, 1), 228);
  EXPECT_EQ(input_scan_to_hid(0x1D, 0), 224);
  EXPECT_EQ(input_scan_to_hid(0, 0), 0);
  // Every usage with a code comes back.
  for (int u = 4; u <= 231; ++u) {
    bool ext;
    uint8_t s = input_hid_to_scan(u, &ext);
    if (s && u != 50) {
      EXPECT_EQ(input_scan_to_hid(s, ext), u);
    }
  }
}

using T = std::vector<std::pair<int, int>>;
T run(KeyRemap& r, const T& steps) {
  T out;
  for (auto& [u, p] : steps) {
    KeyTransition t[2];
    int n = input_modifier_remap(r, u, p, t);
    for (int i = 0; i < n; ++i) out.emplace_back(t[i].usage, t[i].pressed);
  }
  return out;
}

TEST(KeyRemapTable, Cases) {
  struct Case {
    const char* what;
    uint32_t own;
    int32_t peer;
    bool console;
    T in, out;
  } cases[] = {
      {"windows to mac: Ctrl+C goes as GUI+C", kOsWindows, kOsMac, false, {{224, 1}, {6, 1}, {6, 0}, {224, 0}},
       {{227, 1}, {6, 1}, {6, 0}, {227, 0}}},
      {"windows to mac: the Windows key goes as Ctrl", kOsWindows, kOsMac, false, {{227, 1}, {227, 0}},
       {{224, 1}, {224, 0}}},
      {"windows to mac: each Ctrl key holds its own GUI key", kOsWindows, kOsMac, false,
       {{224, 1}, {228, 1}, {224, 0}, {228, 0}}, {{227, 1}, {231, 1}, {227, 0}, {231, 0}}},
      {"mac viewer: the right Command key stays a GUI key", kOsMac, kOsWindows, false,
       {{227, 1}, {231, 1}, {227, 0}, {231, 0}}, {{224, 1}, {231, 1}, {224, 0}, {231, 0}}},
      {"mac viewer, linux console: Cmd+C is Ctrl, Shift, C; up as C, Shift, Ctrl", kOsMac, kOsLinux, true,
       {{227, 1}, {6, 1}, {6, 0}, {227, 0}}, {{224, 1}, {225, 1}, {6, 1}, {6, 0}, {225, 0}, {224, 0}}},
      {"real Shift held keeps the added one down", kOsMac, kOsLinux, true,
       {{225, 1}, {227, 1}, {25, 1}, {25, 0}, {227, 0}, {225, 0}}, {{225, 1}, {224, 1}, {25, 1}, {25, 0}, {224, 0}, {225, 0}}},
      {"repeat on linux sends nothing", kOsWindows, kOsLinux, false, {{4, 1}, {4, 1}, {4, 0}}, {{4, 1}, {4, 0}}},
      {"repeat on windows repeats", kOsWindows, kOsWindows, false, {{4, 1}, {4, 1}, {4, 0}}, {{4, 1}, {4, 1}, {4, 0}}},
      {"modifiers and locks never repeat", kOsWindows, kOsWindows, false, {{225, 1}, {225, 1}, {57, 1}, {57, 1}},
       {{225, 1}, {57, 1}}},
      {"out of range and stray releases", kOsWindows, kOsWindows, false, {{0, 1}, {256, 1}, {9, 0}}, {}},
  };
  for (auto& c : cases) {
    KeyRemap r;
    keyremap_init(r, c.own);
    r.peer_os = c.peer;
    r.console = c.console;
    EXPECT_EQ(run(r, c.in), c.out) << c.what;
  }
}

TEST(KeyRemapTable, TwoLocalKeysSentAsOneUsage) {
  // Command and Ctrl of a Mac viewer both go as left Ctrl: pressed once, released with the last.
  KeyRemap r;
  keyremap_init(r, kOsMac);
  r.peer_os = kOsLinux;
  EXPECT_EQ(run(r, {{227, 1}, {224, 1}, {227, 0}}), (T{{224, 1}}));
  EXPECT_EQ(run(r, {{224, 0}}), (T{{224, 0}}));
}

TEST(KeyRemapTable, ReleaseHeld) {
  KeyRemap r;
  keyremap_init(r, kOsMac);
  r.peer_os = kOsLinux;
  r.console = 1;
  run(r, {{227, 1}, {6, 1}, {4, 1}});
  KeyTransition t[510];
  int n = input_release_held(r, t);
  T got;
  for (int i = 0; i < n; ++i) got.emplace_back(t[i].usage, t[i].pressed);
  EXPECT_EQ(got, (T{{4, 0}, {6, 0}, {225, 0}, {224, 0}}));
  EXPECT_EQ(input_release_held(r, t), 0);
}

TEST(Keys, PeerOsAndConsoles) {
  EXPECT_EQ(peer_os_code("windows"), 2);
  EXPECT_EQ(peer_os_code("Windows"), 0);
  EXPECT_EQ(peer_os_code("mac"), 3);
  EXPECT_EQ(peer_os_code(nullptr), 0);
  struct Case {
    const char* name;
    uint32_t console;
  } cases[] = {{"xterm", 1}, {"Konsole", 1}, {"st", 1},  {"foot", 1}, {"org.gnome.Console", 1},
               {"firefox", 0}, {"stx", 0},   {"", 0},    {nullptr, 0}};
  for (auto& c : cases) EXPECT_EQ(view_focus_is_console(c.name), c.console) << (c.name ? c.name : "null");
}

}  // namespace
}  // namespace kvx::keys
