// The injector's gates, marks and pointer mapping over a recording desktop.
#include "inject.h"

#include <gtest/gtest.h>

#include <functional>

#include "fakes.h"

namespace kvx::host {
namespace {

using Calls = std::vector<std::string>;
constexpr uint64_t kNow = 50'000'000;

InputEvent key(int usage, int pressed) {
  InputEvent e{};
  e.kind = kInputKey;
  e.key = usage;
  e.pressed = pressed;
  return e;
}
InputEvent button(int b, int pressed, int x = kNoPosition, int y = kNoPosition) {
  InputEvent e{};
  e.kind = kInputButton;
  e.button = b;
  e.pressed = pressed;
  e.x = x;
  e.y = y;
  return e;
}
InputEvent ch(uint32_t cp) {
  InputEvent e{};
  e.kind = kInputChar;
  e.character = cp;
  return e;
}

struct Rig {
  HostCore core;
  test::FakeDesktop desk;
  test::RecordingLink link;
  Injector in{core, desk, link};
  Rig() {
    core.watch_exists = 1;
    core.guards_ready = 1;
    core.watch_desktop = "Default";
  }
  Calls put(std::initializer_list<InputEvent> evs, uint64_t now = kNow) {
    desk.calls.clear();
    for (auto& e : evs) input_inject(in, e, now);
    return desk.calls;
  }
  void drive_paused() {
    agent_state_set_agent(core.agent, "A", nullptr);
    agent_state_pause(core.agent, kNow, nullptr);
  }
};

struct Inject : ::testing::Test, Rig {};

TEST_F(Inject, KeysAsScanCodes) {
  EXPECT_EQ(put({key(20, 1), key(20, 0), key(72, 1), key(72, 0), key(49, 1), key(50, 1), key(79, 1), key(102, 1)}),
            (Calls{"key 10 0 1", "key 10 0 0", "pause 1", "pause 0", "key 2b 0 1", "key 2b 0 1", "key 4d 1 1"}));
  EXPECT_EQ(core.marks.keys_held, 3);
  EXPECT_EQ(core.marks.max_keys, 3);
}

TEST_F(Inject, Gates) {
  struct Case {
    const char* what;
    std::function<void(Rig&)> setup;
    std::vector<InputEvent> events;
    Calls calls;
  };
  std::vector<Case> cases = {
      {"input forbidden: nothing, not even a release", [](Rig& t) { t.core.input_off = 1; },
       {key(4, 1), key(4, 0)}, {}},
      {"guards not in force: only releases", [](Rig& t) { t.core.guards_ready = 0; }, {key(4, 1), key(4, 0)},
       {"key 1e 0 0"}},
      {"guards on another desktop: only releases",
       [](Rig& t) { t.core.watch_desktop = "Winlogon"; }, {key(4, 1), button(1, 1)}, {}},
      {"agent paused: the press is dropped, the release goes", [](Rig& t) { t.drive_paused(); },
       {key(4, 1), key(4, 0), button(1, 0)}, {"key 1e 0 0", "button 1 0"}},
      {"focus on a private window: typing dropped", [](Rig& t) { t.desk.focus_private = true; },
       {key(4, 1), ch('a')}, {}},
      {"code points beyond Unicode and lone surrogates are dropped", [](Rig&) {},
       {ch(0x1F600), ch(0x110000), ch(0xD800), ch(0xDFFF), ch(0xE9)}, {"text 1f600", "text e9"}},
      {"wheel without a position turns where the pointer is", [](Rig&) {},
       {[] {
         InputEvent e{};
         e.kind = kInputWheel;
         e.x = e.y = kNoPosition;
         e.dy = 2;
         return e;
       }()},
       {"wheel 0 2"}},
      {"wheel with a position moves first", [](Rig&) {},
       {[] {
         InputEvent e{};
         e.kind = kInputWheel;
         e.x = 0;
         e.y = 0;
         e.dx = -1;
         return e;
       }()},
       {"abs 0 0", "wheel -1 0"}},
      {"relative move", [](Rig&) {},
       {[] {
         InputEvent e{};
         e.kind = kInputRelative;
         e.dx = 5;
         e.dy = -3;
         return e;
       }()},
       {"rel 5 -3"}},
      {"relative move onto a private window", [](Rig& t) { t.desk.privates = {{103, 95, 10, 10}}; },
       {[] {
         InputEvent e{};
         e.kind = kInputRelative;
         e.dx = 5;
         e.dy = 0;
         return e;
       }()},
       {}},
  };
  for (auto& c : cases) {
    Rig t;
    c.setup(t);
    t.desk.calls.clear();
    for (auto& e : c.events) input_inject(t.in, e, kNow);
    EXPECT_EQ(t.desk.calls, c.calls) << c.what;
  }
}

TEST_F(Inject, StopComboFromTheViewerWhileAnAgentDrives) {
  agent_state_set_agent(core.agent, "A", nullptr);
  EXPECT_EQ(put({key(224, 1), key(226, 1), key(229, 1), key(20, 1)}),
            (Calls{"key 1d 0 1", "key 38 0 1", "key 36 0 1"}));
  EXPECT_TRUE(link.logged("the stop combo from the viewer is not passed on"));
  agent_state_set_agent(core.agent, "", nullptr);
  EXPECT_EQ(put({key(20, 1)}), (Calls{"key 10 0 1"})) << "without an agent it is an ordinary key";
}

TEST_F(Inject, PrivateWindowTakesNoClickButTheReleaseOfAHeldButton) {
  // Pressed before the window appeared.
  EXPECT_EQ(put({button(1, 1, 300, 300)}).back(), "button 1 1");
  desk.privates = {{200, 200, 400, 400}};
  desk.at = quil::desk::Point{300, 300};
  EXPECT_EQ(put({button(3, 1, 300, 300), button(1, 0, 300, 300), button(3, 0, 300, 300)}), (Calls{"button 1 0"}));
  // A key the host holds is released even when a private window has the focus.
  put({key(4, 1)});
  desk.focus_private = true;
  EXPECT_EQ(put({key(5, 1), key(4, 0)}), (Calls{"key 1e 0 0"}));
}

TEST_F(Inject, PointMapping) {
  struct Case {
    const char* what;
    int screen_w, screen_h, pic_w, pic_h, cap_w, cap_h, ox, oy;
    int x, y;
    int want_x, want_y;
  } cases[] = {
      {"last pixel of 3840x2160", 3840, 2160, 0, 0, 0, 0, 0, 0, 3839, 2159, 3839, 2159},
      {"picture 1280x720 of a 2560x1440 display", 5120, 1440, 1280, 720, 2560, 1440, 2560, 0, 640, 360, 3840, 720},
      {"beyond the picture clamps", 5120, 1440, 1280, 720, 2560, 1440, 2560, 0, 5000, 5000, 5119, 1439},
      {"negative clamps to the origin", 1920, 1080, 0, 0, 0, 0, 0, 0, -5, -5, 0, 0},
  };
  for (auto& c : cases) {
    HostCore k;
    test::FakeDesktop d;
    d.screen = {0, 0, c.screen_w, c.screen_h};
    k.video.video_width = c.pic_w;
    k.video.video_height = c.pic_h;
    k.video.picture_width = c.cap_w;
    k.video.picture_height = c.cap_h;
    k.video.origin_x = c.ox;
    k.video.origin_y = c.oy;
    int32_t x, y;
    host_map_point(k, d, c.x, c.y, &x, &y);
    EXPECT_EQ(x, c.want_x) << c.what;
    EXPECT_EQ(y, c.want_y) << c.what;
  }
  EXPECT_EQ(screen_to_absolute(3839, 0, 3840), 65535);
  EXPECT_EQ(screen_to_absolute(0, 0, 3840), 0);
  EXPECT_EQ(screen_to_absolute(5, 5, 1), 0);
}

TEST_F(Inject, SessionEndReleasesEverythingHeld) {
  put({key(4, 1), key(224, 1), key(72, 1), button(3, 1), button(1, 1)});
  EXPECT_EQ(core.marks.max_buttons, 2);
  desk.calls.clear();
  desk.focus_private = true;  // private windows do not stop these releases
  input_release_all(in, /*keep_left=*/true);
  EXPECT_EQ(desk.calls, (Calls{"key 1e 0 0", "pause 0", "key 1d 0 0", "button 3 0"}));
  EXPECT_EQ(core.marks.keys_held, 0);
  EXPECT_EQ(core.marks.buttons_down[1], 1) << "the drag keeps the left button";
  input_release_all(in, false);
  EXPECT_EQ(core.marks.buttons_down[1], 0);
}

TEST_F(Inject, LeftReleaseAfterFilesDraggedOutPressesEscape) {
  put({button(1, 1, 10, 10)});
  core.drag_out_pending = 1;
  EXPECT_EQ(put({button(1, 0, 10, 10)}), (Calls{"abs 342 607", "key 01 0 1", "key 01 0 0", "button 1 0"}));
  EXPECT_EQ(core.drag_out_pending, 0);
}

TEST_F(Inject, SlowEventsAreLogged) {
  static uint64_t t = 0;
  auto clock = []() -> uint64_t { return t += 120'000; };  // each reading 120 ms later
  host_on_input(in, key(4, 1), clock);
  EXPECT_TRUE(link.logged("an event (kind 3) took"));
}

}  // namespace
}  // namespace kvx::host
