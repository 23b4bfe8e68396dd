// Gamepad forwarding on the viewer: the activity and stick rules, rumble values, tokens, and whole
// poller cycles over the simulated XInput table with fake views, under a test clock.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include <string>
#include <vector>

#include "pad_forward.h"

using namespace kvx::viewer;
using quil::xinput::Caps;
using quil::xinput::Gamepad;

namespace {

struct FakeView : PadClient {
  std::mutex m;
  uint64_t session = 0;
  int allowed = 0;
  ViewPad state;
  bool drive = false, stop = false;
  int let_go_count = 0;
  std::vector<std::string> sent;  // "session name value"
  std::vector<std::pair<uint64_t, PadState>> pads;

  bool stopping() override { return stop; }
  int may_drive(uint64_t* t) override {
    *t = allowed ? session : 0;
    return drive && !stop && *t ? 1 : 0;
  }
  void let_go() override { ++let_go_count; }
  std::mutex& input_lock() override { return m; }
  uint64_t input_session() override { return session; }
  int input_allowed() override { return allowed; }
  ViewPad& pad() override { return state; }
  int send_control(uint64_t s, const char* name, const char* value) override {
    sent.push_back(std::to_string(s) + " " + name + " " + value);
    return 0;
  }
  void queue_pad(uint64_t s, const PadState& st) override { pads.emplace_back(s, st); }
  bool has(const std::string& line) const {
    for (const auto& s : sent)
      if (s == line) return true;
    return false;
  }
};

PadState ps(uint16_t b, uint8_t lt = 0, uint8_t rt = 0, int16_t lx = 0, int16_t ly = 0, int16_t rx = 0, int16_t ry = 0) {
  return PadState{b, lt, rt, lx, ly, rx, ry};
}

struct Rig {
  quil::xinput::Table table;
  PadPoller poller;
  uint64_t now = 10'000;
  int cycle() {
    std::lock_guard<std::mutex> l(poller.lock);
    return pad_cycle(poller, table, now);
  }
  void plug(bool rumble) { table.plug(0, Caps{uint16_t(rumble ? 1 : 0), 0, 0}); }
  // Registers a view of `session` whose picture has the focus and whose input is allowed.
  bool add_driver(FakeView& v, uint64_t session) {
    v.session = session;
    v.allowed = 1;
    v.drive = true;
    return pad_register(poller, &v);
  }
};

TEST(PadForward, StickMoved) {
  struct Case {
    const char* what;
    int16_t v[2], peak[2], rest[2];
    bool moved;
  } cases[] = {
      {"inside the dead zone", {4914, 0}, {0, 0}, {0, 0}, false},
      {"past the peak by a step", {6000, 0}, {4000, 0}, {0, 0}, true},
      {"past the peak by less than a step", {6000, 0}, {5500, 0}, {0, 0}, false},
      {"below the peak, no rest point", {6000, 0}, {9000, 0}, {0, 0}, false},
      {"below the peak, on the rest line", {6000, 500}, {9000, 0}, {3000, 0}, false},
      {"below the peak, off the rest line", {6000, 2000}, {9000, 0}, {3000, 0}, true},
      {"below the peak, opposite the rest point", {-6000, 0}, {-9000, 0}, {3000, 0}, true},
      {"full deflection, no overflow", {-32768, -32768}, {32767, 32767}, {32767, -32768}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(stick_moved(c.v[0], c.v[1], c.peak[0], c.peak[1], c.rest[0], c.rest[1]), c.moved) << c.what;
}

TEST(PadForward, ActivityShowsUse) {
  struct Case {
    const char* what;
    PadState before, now;
    int used;
  } cases[] = {
      {"a button newly pressed", ps(0), ps(0x1000), 1},
      {"a button held", ps(0x1000), ps(0x1000), 0},
      {"a button released", ps(0x1000), ps(0), 0},
      {"a trigger at 30 from 0", ps(0), ps(0, 30), 1},
      {"a trigger below 30", ps(0), ps(0, 29), 0},
      {"a trigger resting at 25 moves to 32", ps(0, 25), ps(0, 32), 0},
      {"a stick pushed out", ps(0), ps(0, 0, 0, 20000, 0), 1},
      {"a stick resting off centre", ps(0, 0, 0, 6000, 0), ps(0, 0, 0, 6100, 0), 0},
  };
  for (const Case& c : cases) {
    PadActivity r;
    r.live = 1;
    r.connection = 7;
    r.enabled = 1;
    r.last = r.peak = r.rest = c.before;
    EXPECT_EQ(activity_update(r, 7, c.now), c.used) << c.what;
    EXPECT_EQ(r.active, c.used ? 7u : 0u) << c.what;
  }
  PadActivity other;
  other.live = 1;
  other.connection = 7;
  EXPECT_EQ(activity_update(other, 8, ps(1)), 0) << "another connection";
  EXPECT_EQ(activity_update(other, 7, ps(1)), 1) << "without rumble: use, bound to none";
  EXPECT_EQ(other.active, 0u);
}

TEST(PadForward, RumbleValues) {
  struct Case {
    const char* value;
    bool ok;
  } cases[] = {
      {"5 1 255 0 400", true},
      {"5 2 0 0 0", true},
      {"18446744073709551615 4294967295 255 255 1000", true},
      {"5 1  255 0 400", false},
      {"5 1 255 0 400 ", false},
      {" 5 1 255 0 400", false},
      {"5 1 255 0 1001", false},
      {"0 1 255 0 400", false},
      {"5 1 10 0 0", false},
      {"5 1 256 0 400", false},
      {"5 4294967296 1 0 400", false},
      {"18446744073709551616 1 1 0 400", false},
      {"5 +1 1 0 400", false},
      {"5 1 1 0", false},
      {"5 1 1 0 400 1", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_rumble(c.value).has_value(), c.ok) << '"' << c.value << '"';
}

TEST(PadForward, ForwardsStatesAndRepeatsPadOn) {
  Rig rig;
  rig.plug(false);
  FakeView a;
  ASSERT_TRUE(rig.add_driver(a, 41));
  Gamepad g;
  g.buttons = 0xFFFF;
  g.left_x = 1234;
  rig.table.move(0, g);
  EXPECT_EQ(rig.cycle(), 4);
  ASSERT_EQ(a.sent, std::vector<std::string>{"41 pad-on 1"});
  ASSERT_EQ(a.pads.size(), 1u);
  EXPECT_EQ(a.pads[0].second.buttons, 0xF3FF) << "bits 10 and 11 are never forwarded";
  EXPECT_EQ(a.pads[0].second.left_x, 1234);
  rig.now += 999;
  rig.cycle();
  EXPECT_EQ(a.sent.size(), 1u);
  rig.now += 1;
  rig.cycle();
  EXPECT_EQ(a.sent.size(), 2u) << "pad-on repeats every second";
  EXPECT_EQ(a.pads.size(), 3u) << "a state every cycle";
}

TEST(PadForward, TwoViewsSwitchFocus) {
  Rig rig;
  rig.plug(false);
  FakeView a, b;
  ASSERT_TRUE(rig.add_driver(a, 1));
  ASSERT_TRUE(rig.add_driver(b, 2));
  rig.cycle();
  EXPECT_TRUE(a.has("1 pad-on 1")) << "slot order breaks the tie";
  EXPECT_TRUE(b.sent.empty());
  a.drive = false;  // the focus moves to the other view's picture
  rig.now += 4;
  rig.cycle();
  EXPECT_TRUE(a.has("1 pad-off 1"));
  ASSERT_FALSE(a.pads.empty());
  const PadState zero{};
  EXPECT_EQ(std::memcmp(&a.pads.back().second, &zero, sizeof zero), 0) << "a neutral state before pad-off";
  EXPECT_TRUE(b.has("2 pad-on 1"));
  b.drive = false;  // nothing drives: 250 ms waits while views live
  EXPECT_EQ(rig.cycle(), 250);
  EXPECT_TRUE(b.has("2 pad-off 1"));
}

TEST(PadForward, RumbleUnderToken) {
  Rig rig;
  rig.plug(true);
  FakeView a;
  ASSERT_TRUE(rig.add_driver(a, 5));
  view_rumble_message(a, "rumble-cap", "1", rig.now);
  rig.cycle();
  const std::string token = std::to_string(rig.now * 1000);
  ASSERT_TRUE(a.has("5 rumble-on " + token));
  // The person uses the pad: rumble binds to it.
  Gamepad g;
  g.buttons = 0x1000;
  rig.table.move(0, g);
  rig.now += 4;
  rig.cycle();
  const int sets = rig.table.sets(0);
  view_rumble_message(a, "rumble", token + " 1 255 0 400", rig.now);
  rig.cycle();
  EXPECT_EQ(rig.table.left_motor(0), 65535);
  EXPECT_EQ(rig.table.right_motor(0), 0);
  EXPECT_EQ(rig.table.sets(0), sets + 1);
  view_rumble_message(a, "rumble", token + " 1 255 0 400", rig.now);
  view_rumble_message(a, "rumble", token + " 1 10 0 0", rig.now);
  view_rumble_message(a, "rumble", "99 2 200 0 400", rig.now);
  rig.cycle();
  EXPECT_EQ(rig.table.sets(0), sets + 1) << "same sequence, bad value and another token are ignored";
  // A key press in the picture stops the rumble; the next press on the pad starts it again.
  view_pad_local_input(a, rig.now);
  rig.now += 4;
  rig.cycle();
  EXPECT_EQ(rig.table.left_motor(0), 0);
  g.buttons = 0x2000;
  rig.table.move(0, g);
  view_rumble_message(a, "rumble", token + " 2147483648 128 0 400", rig.now);
  rig.now += 4;
  rig.cycle();
  EXPECT_EQ(rig.table.left_motor(0), 128 * 257);
  view_rumble_message(a, "rumble", token + " 1 255 0 400", rig.now);
  view_rumble_message(a, "rumble", token + " 4294967295 64 0 400", rig.now);
  rig.now += 4;
  rig.cycle();
  EXPECT_EQ(rig.table.left_motor(0), 64 * 257) << "an older sequence is ignored, a later one taken";
  view_rumble_message(a, "rumble", token + " 0 0 0 0", rig.now);
  rig.now += 4;
  rig.cycle();
  EXPECT_EQ(rig.table.left_motor(0), 0) << "sequence wraps to 0 and stops the motors";
  // Levels that are not renewed stop at their until.
  view_rumble_message(a, "rumble", token + " 1 9 9 100", rig.now);
  rig.now += 4;
  rig.cycle();
  EXPECT_EQ(rig.table.right_motor(0), 9 * 257);
  rig.now += 100;
  rig.cycle();
  EXPECT_EQ(rig.table.right_motor(0), 0);
}

TEST(PadForward, TokensGrowAndEndAtTheirOwnSession) {
  Rig rig;
  rig.plug(true);
  FakeView a;
  ASSERT_TRUE(rig.add_driver(a, 5));
  view_rumble_message(a, "rumble-cap", "1", rig.now);
  rig.cycle();
  const uint64_t first = a.state.rumble.live;
  ASSERT_NE(first, 0u);
  view_rumble_message(a, "rumble-cap", "0", rig.now);  // ends the token
  view_rumble_message(a, "rumble-cap", "1", rig.now);
  rig.cycle();  // same millisecond: the new token is still larger
  EXPECT_TRUE(a.has("5 rumble-off " + std::to_string(first)));
  const uint64_t second = a.state.rumble.live;
  EXPECT_GT(second, first);
  // The session changes: the old token's rumble-off goes to the old session only.
  {
    std::lock_guard<std::mutex> l(a.m);
    view_rumble_drop_locked(a.state, a.session);
    a.session = 6;
    a.allowed = 0;
  }
  a.sent.clear();
  rig.now += 4;
  rig.cycle();
  EXPECT_TRUE(a.has("5 rumble-off " + std::to_string(second)));
  for (const auto& s : a.sent) EXPECT_NE(s.rfind("6 rumble-off", 0), 0u) << s;
}

TEST(PadForward, UnplugWhileRumbling) {
  Rig rig;
  rig.plug(true);
  FakeView a;
  ASSERT_TRUE(rig.add_driver(a, 5));
  view_rumble_message(a, "rumble-cap", "1", rig.now);
  rig.cycle();
  const uint64_t first = rig.poller.pad.connection;
  Gamepad g;
  g.buttons = 1;
  rig.table.move(0, g);
  rig.now += 4;
  rig.cycle();
  view_rumble_message(a, "rumble", std::to_string(a.state.rumble.live) + " 1 200 0 500", rig.now);
  rig.cycle();
  ASSERT_TRUE(rig.poller.pad.rumbling);
  rig.table.unplug(0);
  rig.now += 4;
  rig.cycle();
  EXPECT_FALSE(rig.poller.pad.rumbling) << "the motor state is forgotten";
  EXPECT_TRUE(a.has("5 pad-off 1"));
  rig.plug(true);
  rig.now += 4;
  rig.cycle();
  EXPECT_NE(rig.poller.pad.connection, 0u);
  EXPECT_NE(rig.poller.pad.connection, first) << "a new connection id";
}

TEST(PadForward, NoLibraryNoPadAndStoppingViews) {
  Rig rig;
  rig.table.set_loadable(false);
  FakeView a;
  ASSERT_TRUE(rig.add_driver(a, 5));
  rig.cycle();
  EXPECT_TRUE(a.sent.empty());
  rig.table.set_loadable(true);
  rig.plug(false);
  rig.now += 4999;
  rig.cycle();
  EXPECT_TRUE(a.sent.empty()) << "the library is tried again after 5000 ms";
  rig.now += 1;
  rig.cycle();
  EXPECT_TRUE(a.has("5 pad-on 1"));
  // A stopping view is released, let go and its slot freed; with no view left the wait has no limit.
  a.stop = true;
  rig.now += 4;
  EXPECT_EQ(rig.cycle(), -1);
  EXPECT_TRUE(a.has("5 pad-off 1"));
  EXPECT_EQ(a.let_go_count, 1);
  EXPECT_EQ(rig.poller.pad.library, nullptr) << "unloaded with no view";
  // Sixteen slots, then no gamepad.
  std::vector<std::unique_ptr<FakeView>> many;
  for (int i = 0; i < kPadSlots; ++i) {
    many.push_back(std::make_unique<FakeView>());
    EXPECT_TRUE(pad_register(rig.poller, many.back().get()));
  }
  FakeView extra;
  EXPECT_FALSE(pad_register(rig.poller, &extra));
}

}  // namespace
