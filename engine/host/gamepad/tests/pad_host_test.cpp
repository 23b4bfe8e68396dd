// The virtual gamepad on the simulated bus under a test clock: plugging in, serial numbers, kind
// switches, refused reports, the DualShock 4 report, rumble pacing and the driver's install states.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pad_host.h"
#include "pad_thread.h"

using namespace kvx::host;

namespace {

struct Rig {
  HostCore core;
  quil::padbus::SimBus bus;
  std::vector<std::string> sent;       // "name value" to the current session
  std::vector<std::string> sent_to;    // "session name value"
  std::vector<std::string> logs;
  bool installable = false;
  int installed_reports = 0;
  PadHost pad{core, bus, {}};
  uint64_t now = 1'000'000;

  Rig() {
    // Game detection runs in the same cycle; its own test follows it.
    pad.out.send = [this](const char* n, const char* v) {
      if (std::string(n) != "game-front") sent.push_back(std::string(n) + " " + v);
    };
    pad.out.send_to = [this](uint64_t s, const char* n, const char* v) {
      sent_to.push_back(std::to_string(s) + " " + n + " " + v);
      return 0;
    };
    pad.out.log = [this](const char*, const char* t) { logs.emplace_back(t); };
    pad.out.installable = [this] { return installable; };
    pad.out.ask_install = [] { return true; };
    pad.out.driver_installed = [this] { ++installed_reports; };
    core.video.session_up.store(1);
  }
  void cycle(uint64_t step_us = 4000) {
    now += step_us;
    host_pad_cycle(pad, now);
  }
  // A forced check (the capabilities asked for it) sends the state even when it did not change.
  void check_due_and_cycle() {
    core.pad_check_due.store(1);
    cycle();
  }
  void live_rumble(uint64_t session, uint64_t token) {
    std::lock_guard<std::mutex> l(core.pad_lock);
    core.rumble.live = 1;
    core.rumble.session = session;
    core.rumble.token = token;
    core.rumble.expiry = now + 2'500'000;
  }
};

PadState stick(int16_t lx) {
  PadState s{};
  s.left_x = lx;
  return s;
}

}  // namespace

TEST(PadHost, NeutralStatesPlugNothingPadOnDoes) {
  Rig r;
  r.cycle();  // the driver check finds the bus
  host_on_pad_report(r.pad, PadState{});
  r.cycle();
  EXPECT_TRUE(r.bus.plugged().empty());
  r.core.pad_on_request.store(1);
  r.cycle();
  ASSERT_EQ(r.bus.plugged().size(), 1u);
  const auto reports = r.bus.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].code, quil::padbus::kSubmitXbox);
  EXPECT_EQ(reports[0].body, std::vector<uint8_t>(12, 0));
  // Release: a neutral state, then unplugged.
  host_pad_release(r.pad);
  r.cycle();
  EXPECT_TRUE(r.bus.plugged().empty());
  EXPECT_EQ(r.logs.back(), "the phone's gamepad is unplugged");
}

TEST(PadHost, TakenSerialsAreSkipped) {
  Rig r;
  r.bus.take_serial(1);
  r.bus.take_serial(2);
  r.cycle();
  host_on_pad_report(r.pad, stick(1000));
  r.cycle();
  EXPECT_EQ(r.bus.plugged(), std::set<uint32_t>{3});
  EXPECT_NE(r.logs.back().find("number 3"), std::string::npos);
  // With all 16 taken: one log line, then no more tries in this session.
  Rig full;
  for (uint32_t n = 1; n <= 16; ++n) full.bus.take_serial(n);
  full.cycle();
  host_on_pad_report(full.pad, stick(1000));
  full.cycle();
  host_on_pad_report(full.pad, stick(2000));
  full.cycle();
  int failures = 0;
  for (const auto& l : full.logs) failures += l.find("could not be plugged in") != std::string::npos;
  EXPECT_EQ(failures, 1);
}

TEST(PadHost, KindSwitchPlugsADualShock4) {
  Rig r;
  r.cycle();
  host_on_pad_report(r.pad, stick(1000));
  r.cycle();
  ASSERT_EQ(r.bus.plugged_type(1), 0u);
  {
    std::lock_guard<std::mutex> l(r.core.pad_lock);
    r.core.pad_kind = PadKind::DualShock4;
  }
  host_on_pad_report(r.pad, stick(2000));
  r.cycle();
  ASSERT_EQ(r.bus.plugged().size(), 1u);
  EXPECT_EQ(r.bus.plugged_type(*r.bus.plugged().begin()), 2u);
  EXPECT_EQ(r.bus.reports().back().code, quil::padbus::kSubmitDs4);
}

TEST(PadHost, RefusedStatesAreRetried) {
  Rig r;
  r.cycle();
  host_on_pad_report(r.pad, stick(1000));
  r.cycle();
  r.bus.refuse_reports(3);
  host_on_pad_report(r.pad, stick(3000));
  r.cycle();
  EXPECT_EQ(host_pad_wait_ms(r.pad, r.now), 4);
  for (int i = 0; i < 3; ++i) r.cycle();
  const auto reports = r.bus.reports();
  EXPECT_EQ(reports.size(), 2u);
  EXPECT_EQ(host_pad_wait_ms(r.pad, r.now), 250);
}

TEST(PadHost, DualShock4Report) {
  struct Case {
    const char* name;
    PadState in;
    uint8_t byte;
    uint8_t expect;
  } cases[] = {
      {"up and right: hat 1", {0x0009, 0, 0, 0, 0, 0, 0}, 4, 1},
      {"up and down cancel: hat 8", {0x0003, 0, 0, 0, 0, 0, 0}, 4, 8},
      {"left: hat 6", {0x0004, 0, 0, 0, 0, 0, 0}, 4, 6},
      {"stick y -32768", {0, 0, 0, 0, -32768, 0, 0}, 1, 255},
      {"stick y +32767", {0, 0, 0, 0, 32767, 0, 0}, 1, 0},
      {"stick x -32768", {0, 0, 0, -32768, 0, 0, 0}, 0, 0},
      {"stick x centre", {0, 0, 0, 0, 0, 0, 0}, 0, 128},
      {"A is Cross", {0x1000, 0, 0, 0, 0, 0, 0}, 4, 8 | (1 << 5)},
      {"left trigger is L2 and its value", {0, 7, 0, 0, 0, 0, 0}, 7, 7},
      {"Guide not carried", {0x0400, 0, 0, 0, 0, 0, 0}, 6, 0},
  };
  for (const Case& c : cases) {
    uint8_t out[9];
    ds4_from_pad(c.in, out);
    EXPECT_EQ(out[c.byte], c.expect) << c.name;
  }
  uint8_t out[9];
  ds4_from_pad(PadState{0, 7, 0, 0, 0, 0, 0}, out);
  EXPECT_EQ(out[5] & (1 << 2), 1 << 2);  // bit 10: L2
}

TEST(PadHost, RumbleGoesEvery100MsUntilItExpires) {
  Rig r;
  r.cycle();
  host_on_pad_report(r.pad, stick(1000));
  r.cycle();
  r.live_rumble(77, 5);
  r.cycle();  // the first report at once, motors at rest; the notification is asked for
  ASSERT_EQ(r.sent_to.size(), 1u);
  EXPECT_EQ(r.sent_to[0], "77 rumble 5 1 0 0 0");
  r.bus.set_motors(200, 10);
  r.cycle(100'000);
  ASSERT_EQ(r.sent_to.size(), 2u);
  EXPECT_EQ(r.sent_to[1], "77 rumble 5 2 200 10 400");
  // Nothing before the next 100 ms.
  r.cycle(50'000);
  EXPECT_EQ(r.sent_to.size(), 2u);
  EXPECT_LE(host_pad_wait_ms(r.pad, r.now), 50);
  r.cycle(50'000);
  EXPECT_EQ(r.sent_to.size(), 3u);
  // The game stops the motors: duration 0.
  r.bus.set_motors(0, 0);
  r.cycle(100'000);
  r.cycle(100'000);
  EXPECT_EQ(r.sent_to.back(), "77 rumble 5 5 0 0 0");
  // No renewal for 2.5 s: no more reports.
  for (int i = 0; i < 30; ++i) r.cycle(100'000);
  const size_t count = r.sent_to.size();
  r.cycle(100'000);
  EXPECT_EQ(r.sent_to.size(), count);
  EXPECT_EQ(r.core.rumble.live, 0);
}

TEST(PadHost, FailedNotificationWaitsASecond) {
  Rig r;
  r.cycle();
  host_on_pad_report(r.pad, stick(1000));
  r.cycle();
  r.bus.fail_next_notification();
  r.live_rumble(9, 3);
  r.cycle();
  EXPECT_TRUE(r.pad.dev.notify_pending);
  r.cycle();
  EXPECT_FALSE(r.pad.dev.notify_pending);  // it failed: the next try waits a second
  r.cycle(500'000);
  EXPECT_FALSE(r.bus.notify_pending());
  r.cycle(600'000);
  EXPECT_TRUE(r.bus.notify_pending());
}

TEST(PadHost, InstallStates) {
  Rig r;
  r.bus.set_present(false);
  // No service: "pad-install" does nothing.
  r.check_due_and_cycle();
  ASSERT_FALSE(r.sent.empty());
  EXPECT_EQ(r.sent.back(), "pad none");
  host_pad_install(r.pad, r.now);
  EXPECT_EQ(r.pad.driver, PadDriver::none);
  // The service can install it.
  r.installable = true;
  r.cycle(2'000'000);
  ASSERT_FALSE(r.sent.empty());
  EXPECT_EQ(r.sent.back(), "pad xinput-install");
  host_pad_install(r.pad, r.now);
  EXPECT_EQ(r.sent.back(), "pad installing");
  EXPECT_EQ(r.pad.driver, PadDriver::installing);
  // Without the driver appearing it fails after 180 s.
  r.cycle(179'000'000);
  EXPECT_EQ(r.pad.driver, PadDriver::installing);
  r.cycle(2'000'000);
  EXPECT_EQ(r.pad.driver, PadDriver::failed);
  EXPECT_EQ(r.sent.back(), "pad failed");
  // Found later: present, and the install asked for is reported once.
  r.bus.set_present(true);
  r.cycle(2'000'000);
  EXPECT_EQ(r.pad.driver, PadDriver::present);
  EXPECT_EQ(r.sent.back(), "pad xinput");
  EXPECT_EQ(r.installed_reports, 1);
  r.cycle(20'000'000);
  EXPECT_EQ(r.installed_reports, 1);
}

TEST(PadHost, ForbiddenInputUnplugs) {
  Rig r;
  r.cycle();
  host_on_pad_report(r.pad, stick(1000));
  r.cycle();
  ASSERT_FALSE(r.bus.plugged().empty());
  r.core.input_off.store(1);
  host_on_pad_report(r.pad, stick(2000));
  r.cycle();
  EXPECT_TRUE(r.bus.plugged().empty());
}

namespace {
uint64_t steady_us() {
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}
}  // namespace

TEST(PadThread, SleepsWhileIdleAndWakesAtOnceForAState) {
  HostCore core;
  quil::padbus::SimBus bus;
  PadOutlets out;
  out.send = [](const char*, const char*) {};
  out.send_to = [](uint64_t, const char*, const char*) { return 0; };
  out.log = [](const char*, const char*) {};
  out.installable = [] { return false; };
  out.ask_install = [] { return false; };
  out.driver_installed = [] {};
  out.session = [] { return uint64_t(0); };
  out.front = [](FrontWindow&) { return false; };
  core.video.session_up.store(1);
  PadThread thread(core, bus, out, steady_us);
  ASSERT_TRUE(thread.start());
  // A session but no pad state: one wake-up every 250 ms, not one every few milliseconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const uint64_t idle = thread.wakeups();
  EXPECT_GE(idle, 2u);
  EXPECT_LE(idle, 6u);
  // A moved stick: the state wakes the thread, which plugs the pad in at once, well before the idle
  // wait would have ended.
  const auto t0 = std::chrono::steady_clock::now();
  host_on_pad_report(thread.pad(), stick(9000));
  while (bus.plugged().empty() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(bus.plugged().size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  thread.stop();
  EXPECT_TRUE(bus.plugged().empty()) << "the thread's end unplugs";
}

namespace {
uint64_t g_plug_clock = 0;
uint64_t plug_clock() { return g_plug_clock += 7000; }  // each read is 7 ms later
}  // namespace

TEST(PadHost, PlugInChecksTheVersionAndTimesTheReadyWait) {
  Rig r;
  r.pad.clock = plug_clock;
  r.cycle();
  r.core.pad_on_request.store(1);
  r.cycle();
  ASSERT_EQ(r.bus.plugged().size(), 1u);
  EXPECT_EQ(r.bus.version_checks(), 1) << "the device is opened with the version check";
  bool logged = false;
  for (const auto& l : r.logs) logged |= l == "the phone's gamepad is plugged in (an Xbox 360 one, number 1, ready in 7 ms)";
  EXPECT_TRUE(logged) << r.logs.back();

  // A bus of another version is not opened, and nothing is plugged in.
  Rig other;
  other.bus.set_version(2);
  other.cycle();
  other.core.pad_on_request.store(1);
  other.cycle();
  EXPECT_TRUE(other.bus.plugged().empty());
  EXPECT_EQ(other.logs.back(), "the phone's gamepad could not be plugged in (87)");
}
