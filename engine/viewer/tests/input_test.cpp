#include <gtest/gtest.h>

#include "input_map.h"
#include "keyremap.h"

using namespace kvx::viewer;

TEST(ViewerInput, MapPointTable) {
  // A 1000 x 540 window showing 1920 x 1080: s = 0.5, the picture 960 wide from x = 20.
  struct Case {
    int x, y;
    bool held;
    bool maps;
    int px, py;
  } cases[] = {
      {20, 0, false, true, 0, 0},      {500, 270, false, true, 960, 540}, {10, 0, false, false, 0, 0},
      {979, 539, false, true, 1918, 1078}, {980, 10, false, false, 0, 0},
      {10, 0, true, true, 0, 0},        // a drag leaving the picture is clamped to its edge
      {995, 600, true, true, 1919, 1079},
  };
  for (const Case& c : cases) {
    const auto p = view_map_point(1920, 1080, 1000, 540, c.x, c.y, c.held);
    ASSERT_EQ(p.has_value(), c.maps) << c.x << "," << c.y;
    if (p) {
      EXPECT_EQ(p->x, c.px);
      EXPECT_EQ(p->y, c.py);
    }
  }
  EXPECT_FALSE(view_map_point(0, 0, 1000, 540, 500, 270, false));  // no picture yet
}

TEST(ViewerInput, WheelAccumulatesRemainders) {
  WindowInput w;
  EXPECT_EQ(wheel_steps(w, false, 1500, 120), 1);
  EXPECT_DOUBLE_EQ(w.wheel_acc_v, 0.5);
  EXPECT_EQ(wheel_steps(w, false, 1500, 120), 2);
  EXPECT_EQ(wheel_steps(w, true, 1000, -120), -1);
  EXPECT_EQ(wheel_steps(w, true, 500, -120), 0);
  EXPECT_EQ(wheel_steps(w, true, 500, -120), -1);

  struct {
    double in;
    int32_t out;
  } speeds[] = {{0, 100}, {25, 10000}, {1.5, 1500}, {0.1, 100}, {-3, 100}, {1.0004, 1000}, {1.0006, 1001}};
  for (const auto& s : speeds) EXPECT_EQ(wheel_speed_value(s.in), s.out) << s.in;
}

TEST(ViewerInput, ReleasesCarryNoPoint) {
  WindowInput w;
  w.button_mask = (1u << 1) | (1u << 3) | (1u << 5);
  const auto r = release_buttons(w);
  ASSERT_EQ(r.size(), 3u);
  const int buttons[] = {1, 3, 5};
  for (size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i].kind, 1);
    EXPECT_EQ(r[i].button, buttons[i]);
    EXPECT_EQ(r[i].pressed, 0);
    EXPECT_EQ(r[i].x, kNoPoint);
    EXPECT_EQ(r[i].y, kNoPoint);
  }
  EXPECT_EQ(w.button_mask, 0u);
  EXPECT_TRUE(release_buttons(w).empty());
}

TEST(ViewerKeys, ScanCodesAndLinuxKeyCodes) {
  struct {
    int linux_code;
    int usage;
  } cases[] = {{30, 4} /* A */,  {1, 41} /* Esc */,     {43, 49} /* backslash: 0x2B */, {28, 40},
               {97, 228} /* right Ctrl */, {103, 82} /* Up */, {111, 76} /* Delete */, {125, 227},
               {42, 225},        {86, 100},            {88, 69} /* F12 */,               {96, 88} /* keypad Enter */};
  for (const auto& c : cases) {
    uint8_t scan;
    int ext;
    ASSERT_TRUE(linux_key_to_scan(c.linux_code, scan, ext)) << c.linux_code;
    EXPECT_EQ(input_scan_to_hid(scan, ext), c.usage) << c.linux_code;
  }
  EXPECT_EQ(input_scan_to_hid(0, 0), 0);
  uint8_t scan;
  int ext;
  EXPECT_FALSE(linux_key_to_scan(0, scan, ext));
  EXPECT_FALSE(linux_key_to_scan(200, scan, ext));
}

TEST(ViewerKeys, ModifierMappingForAMacHostAndConsoles) {
  KeyRemap r;
  keyremap_init(r, kOsWindows);
  KeyTransition t[2];
  // Peer Mac: left Ctrl goes out as the GUI key and comes back up as it.
  r.peer_os = kOsMac;
  ASSERT_EQ(input_modifier_remap(r, 224, 1, t), 1);
  EXPECT_EQ(t[0].usage, 227);
  ASSERT_EQ(input_modifier_remap(r, 224, 0, t), 1);
  EXPECT_EQ(t[0].usage, 227);
  EXPECT_EQ(t[0].pressed, 0);
  // A repeat of a held key repeats its press; a Linux peer gets no repeats.
  r.peer_os = kOsWindows;
  input_modifier_remap(r, 4, 1, t);
  EXPECT_EQ(input_modifier_remap(r, 4, 1, t), 1);
  r.peer_os = kOsLinux;
  EXPECT_EQ(input_modifier_remap(r, 4, 1, t), 0);
  // Releasing everything held: Shift and A, in usage order.
  input_modifier_remap(r, 225, 1, t);
  KeyTransition all[512];
  ASSERT_EQ(input_release_held(r, all), 2);
  EXPECT_EQ(all[0].usage, 4);
  EXPECT_EQ(all[1].usage, 225);
  EXPECT_EQ(input_release_held(r, all), 0);

  EXPECT_EQ(peer_os_code("mac"), kOsMac);
  EXPECT_EQ(peer_os_code("beos"), kOsUnknown);
  EXPECT_EQ(view_focus_is_console("gnome-Terminal-server"), 1u);
  EXPECT_EQ(view_focus_is_console("ST"), 1u);
  EXPECT_EQ(view_focus_is_console("firefox"), 0u);
  EXPECT_EQ(view_focus_is_console(""), 0u);
}
