// The watch logic under a test clock: the person's input, the stop combination and layout requests.
#include "watch.h"

#include <gtest/gtest.h>

#include <cstring>

#include "fakes.h"

namespace kvx::host {
namespace {

using quil::desk::PersonEvent;
using Sent = std::vector<std::pair<std::string, std::string>>;
constexpr uint64_t ms = 1000;

// A desktop whose windows ignore the request to switch, and whose Win+Space goes round the layouts.
struct StubbornDesktop : test::FakeDesktop {
  bool windows_listen = false;
  bool gui = false;
  void switch_layout(int index) override {
    calls.push_back("layout " + std::to_string(index));
    if (windows_listen) group = index;
  }
  void key(uint8_t scan, bool ext, bool down) override {
    FakeDesktop::key(scan, ext, down);
    if (scan == 0x5B && ext) gui = down;
    if (scan == 0x39 && down && gui) group = (group + 1) % static_cast<int>(langs.size());
  }
};

struct Rig {
  HostCore core;
  WatchState w;
  StubbornDesktop desk;
  test::RecordingLink link;
  void drive() {
    agent_state_set_agent(core.agent, "Bot", nullptr);
    core.watch_run = 1;
  }
  void person(PersonEvent::Kind k, uint32_t t, int x = 0, int y = 0, uint64_t now = 1000 * ms) {
    watch_person_event(core, w, link, PersonEvent{k, true, t, x, y}, now);
  }
  Sent agent_states() {
    Sent out;
    for (auto& s : link.sent)
      if (s.first == "agent-state") out.push_back(s);
    return out;
  }
  void ask(const char* lang, const char* id, uint64_t now) {
    std::strcpy(core.layout_language, lang);
    std::strcpy(core.layout_id, id);
    watch_layout_request(core, w, desk, link, now);
  }
};

struct Watch : ::testing::Test, Rig {};

TEST_F(Watch, ARestingHandDoesNotPauseButAMoveDoes) {
  person(PersonEvent::Motion, 100, 300, 200);  // before the drive: only the anchor
  drive();
  for (auto [t, dx] : {std::pair{150u, 1}, {200u, -1}, {260u, 2}, {300u, 0}}) person(PersonEvent::Motion, t, 300 + dx, 200);
  EXPECT_TRUE(agent_states().empty());
  person(PersonEvent::Motion, 350, 303, 200);
  EXPECT_EQ(agent_states(), (Sent{{"agent-state", "paused 5000"}}));
}

TEST_F(Watch, TheAnchorFollowsAfterAQuietWhile) {
  drive();
  person(PersonEvent::Motion, 100, 300, 200);  // first move pauses (no anchor yet)
  link.sent.clear();
  // Creeping 2 pixels at a time with 300 ms of quiet between: each step is a resting hand.
  for (int i = 1; i <= 5; ++i) person(PersonEvent::Motion, 100 + 300 * i, 300 + 2 * i, 200);
  EXPECT_TRUE(agent_states().empty());
}

TEST_F(Watch, KeysAndButtonsPauseOnlyWhileAnAgentDrives) {
  person(PersonEvent::Key, 10);
  person(PersonEvent::Button, 20);
  EXPECT_TRUE(link.sent.empty());
  drive();
  person(PersonEvent::Button, 30);
  person(PersonEvent::Key, 40);
  EXPECT_EQ(agent_states(), (Sent{{"agent-state", "paused 5000"}}));
}

TEST_F(Watch, StopCombinationEndsTheSessionItWasPressedIn) {
  drive();
  person(PersonEvent::StopCombo, 10, 0, 0, 1000 * ms);
  EXPECT_EQ(agent_states(), (Sent{{"agent-state", "stopped"}}));
  EXPECT_TRUE(link.logged("the person here stopped the agent (Ctrl+Alt+Shift+Q): the session ends"));
  uint64_t next = watch_run_due(core, w, desk, link, 1100 * ms);
  EXPECT_LE(next, 1200 * ms);
  EXPECT_TRUE(link.ended.empty());
  watch_run_due(core, w, desk, link, 1200 * ms);
  EXPECT_EQ(link.ended, (std::vector<uint64_t>{7}));

  // A newer session that came up in those 200 ms stays.
  link.ended.clear();
  person(PersonEvent::StopCombo, 20, 0, 0, 2000 * ms);
  link.session = 8;
  watch_run_due(core, w, desk, link, 2200 * ms);
  EXPECT_TRUE(link.ended.empty());
}

TEST_F(Watch, StopCombinationWithoutAnAgentDoesNothing) {
  person(PersonEvent::StopCombo, 10);
  EXPECT_TRUE(link.sent.empty());
}

TEST_F(Watch, ReportsEvery250msWhileDriving) {
  drive();
  desk.langs = {"en", "ru"};
  watch_run_due(core, w, desk, link, 1000 * ms);
  EXPECT_EQ(link.sent, (Sent{{"front", "editor\tA file"}, {"field", ""}, {"layout-now", "en en,ru"}}));
  link.sent.clear();
  desk.front.title = "B";
  EXPECT_EQ(watch_run_due(core, w, desk, link, 1100 * ms), 1250 * ms);
  EXPECT_TRUE(link.sent.empty());
  watch_run_due(core, w, desk, link, 1250 * ms);
  EXPECT_EQ(link.sent, (Sent{{"front", "editor\tB"}}));
}

TEST_F(Watch, LayoutNotInstalledIsAnsweredAtOnce) {
  drive();
  ask("de", "r1", 1000 * ms);
  EXPECT_EQ(link.sent, (Sent{{"layout-done", "en en r1"}}));
  EXPECT_TRUE(link.logged("the agent asked for layout de: none here"));
  EXPECT_FALSE(w.layout_running);
}

TEST_F(Watch, LayoutAlreadyInFrontIsAnsweredAtOnce) {
  drive();
  ask("en", "r2", 1000 * ms);
  EXPECT_EQ(link.sent, (Sent{{"layout-done", "en en r2"}}));
}

TEST_F(Watch, WindowThatListensSwitchesWithoutPresses) {
  drive();
  desk.langs = {"en", "ru"};
  desk.windows_listen = true;
  ask("ru", "r3", 1000 * ms);
  for (uint64_t t = 1000 * ms; t <= 1100 * ms; t += 40 * ms) watch_run_due(core, w, desk, link, t);
  EXPECT_TRUE(link.logged("the agent asked for layout ru: switched"));
  EXPECT_EQ(link.sent.back(), (std::pair<std::string, std::string>{"layout-done", "ru en,ru r3"}));
}

TEST_F(Watch, StubbornWindowGetsWinSpace) {
  drive();
  desk.langs = {"en", "de", "ru"};
  ask("ru", "r4", 1000 * ms);
  std::vector<uint64_t> presses;
  for (uint64_t t = 1000 * ms; t <= 3000 * ms && w.layout_running; t += 40 * ms) {
    size_t before = desk.calls.size();
    watch_run_due(core, w, desk, link, t);
    if (desk.calls.size() > before && desk.calls[before] == "key 5b 1 1") presses.push_back(t);
  }
  // First press after 400 ms, the second 350 ms later; then Russian is in front.
  ASSERT_EQ(presses.size(), 2u);
  EXPECT_GE(presses[0], 1400 * ms);
  EXPECT_LT(presses[0], 1440 * ms);
  EXPECT_GE(presses[1] - presses[0], 350 * ms);
  EXPECT_TRUE(link.logged("the agent asked for layout ru: switched with Win+Space"));
  EXPECT_EQ(core.marks.keys_held, 0) << "every Win+Space key went up again";
}

TEST_F(Watch, LayoutGivesUpInsideAVirtualMachineOrWithoutInput) {
  for (int variant = 0; variant < 2; ++variant) {
    Rig t;
    t.drive();
    t.desk.langs = {"en", "ru"};
    if (variant == 0) t.desk.front.name = "VirtualBoxVM";
    else t.core.input_off = 1;
    t.ask("ru", "r5", 1000 * ms);
    for (uint64_t now = 1000 * ms; now <= 2000 * ms; now += 40 * ms) watch_run_due(t.core, t.w, t.desk, t.link, now);
    EXPECT_TRUE(t.link.logged("the agent asked for layout ru: NOT switched")) << variant;
    EXPECT_EQ(t.link.sent.back().first, "layout-done");
  }
}

TEST_F(Watch, LayoutRequestWithoutAnAgentIsDropped) {
  ask("ru", "r6", 1000 * ms);
  EXPECT_TRUE(link.sent.empty());
}

}  // namespace
}  // namespace kvx::host
