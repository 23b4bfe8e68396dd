#include "quil/service/supervision.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quil::service {
namespace {

// A fake console, launcher and log: every decision of the loop shows in `events`.
struct Fake {
  std::optional<uint32_t> console = 1;
  bool start_fails = false;
  uint64_t next_pid = 100;
  std::vector<std::string> events;
  SupervisionPorts ports;
  SupervisionState st;

  Fake() {
    ports.console_session = [this] { return console; };
    ports.start_worker = [this](uint32_t s) -> std::optional<WorkerRun> {
      if (start_fails) {
        events.push_back("start failed");
        return std::nullopt;
      }
      events.push_back("start " + std::to_string(next_pid) + " in " + std::to_string(s));
      return WorkerRun{next_pid++, s};
    };
    ports.kill_worker = [this](const WorkerRun& w) { events.push_back("kill " + std::to_string(w.process)); };
    ports.release_worker = [this](const WorkerRun& w) { events.push_back("release " + std::to_string(w.process)); };
    ports.send_ctrl_alt_del = [this](uint32_t s) { events.push_back("sas " + std::to_string(s)); };
    ports.request_pad_install = [this] { events.push_back("pad"); };
    ports.log = [this](const std::string& l) { events.push_back("log: " + l); };
  }
  uint64_t prepare(uint64_t now) { return supervise_prepare(st, ports, now); }
  bool wake(Wake w, uint64_t now) { return supervise_wake(st, ports, w, now); }
  std::vector<std::string> take() { return std::exchange(events, {}); }
};

TEST(RestartDelay, BackOffTable) {
  struct Case {
    uint32_t strikes;
    uint64_t lifetime;
    uint64_t delay;
    uint32_t strikes_after;
  } cases[] = {
      {0, 0, 1000, 1},          {1, 10, 2000, 2},         {2, 10, 4000, 3},
      {3, 10, 8000, 4},         {4, 10, 16000, 5},        {5, 10, 30000, 5},
      {5, 59999, 30000, 5},     {5, 60000, 0, 0},         {3, 60000, 0, 0},
      {0, 59999, 1000, 1},      {63, 0, 30000, 63},       {64, 0, 30000, 64},
      {4294967295u, 0, 30000, 4294967295u},
  };
  for (const auto& c : cases) {
    const RestartDelay r = restart_delay(c.strikes, c.lifetime);
    EXPECT_EQ(r.delay_ms, c.delay) << c.strikes << " " << c.lifetime;
    EXPECT_EQ(r.strikes, c.strikes_after) << c.strikes << " " << c.lifetime;
  }
}

TEST(Supervision, QuickExitsBackOffThenALongRunResets) {
  Fake f;
  uint64_t now = 0;
  const uint64_t want[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
  const uint32_t strikes[] = {1, 2, 3, 4, 5, 5, 5};
  for (size_t i = 0; i < std::size(want); ++i) {
    ASSERT_EQ(f.prepare(now), kWaitBoundMs);
    ASSERT_TRUE(f.st.worker);
    now += 500;
    f.take();
    ASSERT_TRUE(f.wake(Wake::worker_exit, now));
    const std::string line = "log: worker exited; restart in " + std::to_string(want[i]) + " ms (strikes " +
                             std::to_string(strikes[i]) + ")";
    EXPECT_EQ(f.take(), (std::vector<std::string>{"release " + std::to_string(99 + 1 + i), line}));
    // Until the delay has passed no worker starts, and the wait is bounded by what is left.
    EXPECT_EQ(f.prepare(now + want[i] - 1), 1u);
    EXPECT_FALSE(f.st.worker);
    now += want[i];
  }
  // 59,999 ms is still a strike; 60,000 ms resets and restarts at once.
  ASSERT_EQ(f.prepare(now), kWaitBoundMs);
  f.wake(Wake::worker_exit, now + 59999);
  EXPECT_EQ(f.st.strikes, 5u);
  now += 59999 + 30000;
  f.prepare(now);
  f.take();
  f.wake(Wake::worker_exit, now + 60000);
  EXPECT_EQ(f.take().back(), "log: worker exited; restart in 0 ms (strikes 0)");
  EXPECT_EQ(f.prepare(now + 60000), kWaitBoundMs);
  EXPECT_TRUE(f.st.worker);
}

TEST(Supervision, SessionSwitchReplacesTheWorkerWithinOnePass) {
  Fake f;
  f.prepare(0);
  f.st.strikes = 3;
  f.take();
  f.console = 2;
  EXPECT_TRUE(f.wake(Wake::session, 10));
  EXPECT_EQ(f.prepare(10), kWaitBoundMs);
  EXPECT_EQ(f.take(), (std::vector<std::string>{"log: session changed; stopping worker (was 1)", "kill 100",
                                                "start 101 in 2"}));
  EXPECT_EQ(f.st.strikes, 3u);
  EXPECT_EQ(f.st.worker->session, 2u);
}

TEST(Supervision, NoConsoleKillsTheWorkerAndPacesThePoll) {
  Fake f;
  f.prepare(0);
  f.take();
  f.console.reset();
  EXPECT_EQ(f.prepare(5000), kWaitBoundMs);
  EXPECT_EQ(f.take(), (std::vector<std::string>{"log: session changed; stopping worker (was 1)", "kill 100"}));
  // Nothing starts while there is no console, and the loop does not spin.
  EXPECT_EQ(f.prepare(7000), kWaitBoundMs);
  EXPECT_TRUE(f.take().empty());
  f.console = 4;
  f.prepare(7001);
  EXPECT_EQ(f.take(), (std::vector<std::string>{"start 101 in 4"}));
}

TEST(Supervision, FailedStartRetriesAfterASecondWithoutStrikes) {
  Fake f;
  f.start_fails = true;
  EXPECT_EQ(f.prepare(0), 1000u);
  EXPECT_EQ(f.prepare(999), 1u);
  EXPECT_EQ(f.take(), (std::vector<std::string>{"start failed"}));
  EXPECT_EQ(f.prepare(1000), 1000u);
  EXPECT_EQ(f.take(), (std::vector<std::string>{"start failed"}));
  EXPECT_EQ(f.st.strikes, 0u);
}

TEST(Supervision, RequestsAndStop) {
  Fake f;
  EXPECT_TRUE(f.wake(Wake::ctrl_alt_del, 0));
  EXPECT_TRUE(f.wake(Wake::pad_install, 0));
  EXPECT_EQ(f.take(), (std::vector<std::string>{"log: Ctrl+Alt+Del asked with no worker: not sent", "pad"}));
  f.console = 7;
  f.prepare(0);
  f.take();
  EXPECT_TRUE(f.wake(Wake::ctrl_alt_del, 1));
  EXPECT_TRUE(f.wake(Wake::timeout, 2));
  EXPECT_EQ(f.take(), (std::vector<std::string>{"sas 7"}));
  EXPECT_FALSE(f.wake(Wake::stop, 3));
  supervise_stop(f.st, f.ports);
  EXPECT_EQ(f.take(), (std::vector<std::string>{"kill 100"}));
  EXPECT_FALSE(f.st.worker);
  supervise_stop(f.st, f.ports);
  EXPECT_TRUE(f.take().empty());
}

}  // namespace
}  // namespace quil::service
