// The delay-based rate controller, driven step by step with chosen queueing delays and rates.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>

#include "harness.h"
#include "log.h"
#include "rate.h"

using kvx::RateController;

namespace {

constexpr uint64_t kStart = 50'000'000;
constexpr double kSrtt = 50'000;

RateController fresh() {
  RateController rc{};
  rc.rate = kvx::kResetRate;
  rc.low_ms = 4;
  rc.high_ms = 8;
  return rc;
}

// Feeds one report every 20 ms. The first five only fill the delay window (it must span 100 ms), so
// the sixth, at +100 ms, is the first step that decides anything.
struct Driver {
  RateController rc = fresh();
  uint64_t now = kStart;
  double srtt = kSrtt;

  void step(double delay_ms, double b, double c, double d = -1) {
    kvx::rate_on_feedback(rc, delay_ms < 0 ? -1 : delay_ms * 1000, b, c, d, srtt, now);
    now += 20'000;
  }
  void warm(double delay_ms, double b, double c, double d = -1) {
    for (int i = 0; i < 5; ++i) step(delay_ms, b, c, d);
  }
  // Steps until `t_ms` after the start (exclusive).
  void until(uint64_t t_ms, double delay_ms, double b, double c, double d = -1) {
    while (now < kStart + t_ms * 1000) step(delay_ms, b, c, d);
  }
};

struct Decision {
  const char* what;
  std::function<void(RateController&)> setup;
  double delay_ms, b, c;
  double want_rate;
};

TEST(RateControl, FirstDecisionOnAFullWindow) {
  const Decision cases[] = {
      {"queue of 9 ms over 8: cut to 0.85 of the rate", nullptr, 9, 5e6, 4e6, 3'400'000},
      {"cut to 0.85 of a lower receive rate", nullptr, 9, 3e6, 4e6, 2'550'000},
      {"queue between the thresholds: hold", nullptr, 6, 5e6, 4e6, 4'000'000},
      {"queue low, far under the ceiling: +5% for 20 ms",
       [](RateController& rc) {
         rc.rate = 2e6;
         rc.ceiling = 6e6;
       },
       1, 3e6, 2e6, 2'100'000},
      {"queue low, far under the ceiling, but the sender limited by its content: hold",
       [](RateController& rc) {
         rc.rate = 2e6;
         rc.ceiling = 6e6;
       },
       1, 3e6, 0.5e6, 2'000'000},
      {"at the ceiling, sending: +2.4% for 20 ms",
       [](RateController& rc) {
         rc.rate = 5.5e6;
         rc.ceiling = 6e6;
       },
       1, 3e6, 5e6, 5'632'000},
      {"within 10 s of a cut and near the rate before it: +0.4%",
       [](RateController& rc) {
         rc.rate = 5.5e6;
         rc.ceiling = 6e6;
         rc.rate_before_cut = 5.8e6;
         rc.last_cut = kStart - 1'000'000;
       },
       1, 3e6, 5e6, 5'522'000},
      {"at the ceiling but not sending: hold",
       [](RateController& rc) {
         rc.rate = 5.5e6;
         rc.ceiling = 6e6;
       },
       1, 3e6, 1e6, 5'500'000},
      {"jitter widens both thresholds by 12 ms: 9 ms counts as a low queue",
       [](RateController& rc) { rc.jitter = 10'000; },
       9, 5e6, 4e6, 4'200'000},
      {"never above 20 Mbit/s",
       [](RateController& rc) { rc.rate = 19.9e6; },
       1, 3e6, 19e6, 20'000'000},
      {"never below 400 kbit/s",
       [](RateController& rc) { rc.rate = 300'000; },
       6, 3e6, 1e6, 400'000},
  };
  for (const Decision& c : cases) {
    Driver d;
    if (c.setup) c.setup(d.rc);
    const double before = d.rc.rate;
    d.warm(c.delay_ms, c.b, c.c);
    EXPECT_EQ(d.rc.rate, before) << c.what << ": nothing decided before the window is full";
    d.step(c.delay_ms, c.b, c.c);
    EXPECT_NEAR(d.rc.rate, c.want_rate, 1) << c.what;
  }
}

TEST(RateControl, NoDecisionWithoutRecentDelaySamples) {
  Driver d;
  for (int i = 0; i < 20; ++i) d.step(-1, 5e6, 4e6);  // reports without a smallest delay
  EXPECT_EQ(d.rc.rate, 4e6);
  EXPECT_EQ(d.rc.delay_floor_time, 0u);

  d.warm(9, 5e6, 4e6);
  d.step(9, 5e6, 4e6);
  EXPECT_EQ(d.rc.rate, 3.4e6);
  // The samples stop: once the floor is more than 200 ms old nothing moves, however low the queue.
  d.now += 300'000;
  const RateController before = d.rc;
  d.step(-1, 50e6, 4e6);
  EXPECT_EQ(d.rc.rate, before.rate);
  EXPECT_EQ(d.rc.ceiling, before.ceiling);
}

TEST(RateControl, SecondCutWaitsForTheRoundTrip) {
  Driver d;
  d.srtt = 300'000;
  d.warm(9, 5e6, 4e6);
  d.step(9, 5e6, 4e6);  // cut at +100 ms
  ASSERT_EQ(d.rc.rate, 3.4e6);
  ASSERT_TRUE(d.rc.active);
  // The queue grows (the floor sees it once the 9 ms samples leave the window at +320 ms): the
  // episode no longer holds, but a new cut waits until srtt + 100 ms after the last one.
  d.until(520, 20, 5e6, 3.4e6);
  EXPECT_EQ(d.rc.rate, 3.4e6);
  EXPECT_TRUE(d.rc.rose);
  d.step(20, 5e6, 3.4e6);  // +520 ms: 420 ms after the cut
  EXPECT_NEAR(d.rc.rate, 0.85 * 3.4e6, 1);
}

TEST(RateControl, QuickRaiseStopsAtTheCeiling) {
  Driver d;
  d.rc.rate = 5e6;
  d.rc.ceiling = 5.9e6;
  d.warm(1, 3e6, 5e6);
  d.step(1, 3e6, 5e6);
  EXPECT_NEAR(d.rc.rate, 5.25e6, 1);
  // Reports stop for 200 ms: the floor is just fresh enough, and the step is 200 ms long (x 1.5).
  d.now += 180'000;
  d.step(-1, 3e6, 5e6);
  EXPECT_NEAR(d.rc.rate, 5.9e6 * std::pow(0.99, 0.2), 1);
}

TEST(RateControl, DelayThatIsNotOursRestoresTheRateAndMovesTheBaseline) {
  Driver d;
  d.rc.ceiling = 4.5e6;
  d.warm(9, 5e6, 4e6);
  d.step(9, 5e6, 4e6);  // cut at +100 ms
  ASSERT_EQ(d.rc.rate, 3.4e6);
  // The queue neither falls nor rises after the cut: someone else's delay. Judged after srtt + 300 ms.
  d.until(460, 9, 5e6, 3.4e6);
  EXPECT_EQ(d.rc.rate, 3.4e6);
  EXPECT_TRUE(d.rc.active);
  d.step(9, 5e6, 3.4e6);
  EXPECT_FALSE(d.rc.active);
  EXPECT_EQ(d.rc.rate, 4e6);
  EXPECT_EQ(d.rc.ceiling, 4.5e6);
  EXPECT_EQ(d.rc.baseline_ms, 9);
  EXPECT_EQ(d.rc.rebasings, 1u);
  EXPECT_EQ(d.rc.last_cut, 0u);  // restored
  // The same standing delay is no queue any more: the rate rises.
  d.step(9, 5e6, 4e6);
  EXPECT_GT(d.rc.rate, 4e6);
}

// The same level of delay while reports asked for packets again: bursts overflowed a short queue
// that held its level only because it was full. The delay is ours; the baseline stays and so does the
// cut, until the packets asked for are 2 s old.
TEST(RateControl, DelayWithPacketsLostBehindItIsOurs) {
  Driver d;
  d.rc.ceiling = 4.5e6;
  d.warm(9, 5e6, 4e6);
  d.step(9, 5e6, 4e6);
  ASSERT_EQ(d.rc.rate, 3.4e6);
  d.until(460, 9, 5e6, 3.4e6);
  d.rc.overflow_time = d.now - 1'000'000;
  d.step(9, 5e6, 3.4e6);
  EXPECT_FALSE(d.rc.active);
  EXPECT_EQ(d.rc.rate, 3.4e6);
  EXPECT_EQ(d.rc.baseline_ms, 0);
  EXPECT_EQ(d.rc.rebasings, 0u);
  // The standing delay is still a queue: the next decision cuts again.
  d.until(1000, 9, 5e6, 3.4e6);
  EXPECT_LT(d.rc.rate, 3.4e6);

  // Loss from long ago does not count: the delay is someone else's as before.
  Driver e;
  e.rc.ceiling = 4.5e6;
  e.warm(9, 5e6, 4e6);
  e.step(9, 5e6, 4e6);
  e.until(460, 9, 5e6, 3.4e6);
  e.rc.overflow_time = e.now - 2'000'001;
  e.step(9, 5e6, 3.4e6);
  EXPECT_EQ(e.rc.rate, 4e6);
  EXPECT_EQ(e.rc.rebasings, 1u);
}

TEST(RateControl, QueueThatFallsAfterTheCutKeepsIt) {
  Driver d;
  d.warm(9, 5e6, 4e6);
  d.step(9, 5e6, 4e6);
  d.until(500, 3, 5e6, 3.4e6);  // our cut drained it
  EXPECT_FALSE(d.rc.active);
  EXPECT_EQ(d.rc.rebasings, 0u);
  EXPECT_EQ(d.rc.baseline_ms, 0);
  EXPECT_GT(d.rc.rate, 3.4e6);  // and the low queue lets it climb again, up to the ceiling
  EXPECT_LE(d.rc.rate, 5e6);
}

TEST(RateControl, CutWhileSendingLittleIsSuspect) {
  // Sending well under the rate when the queue appears: the cut is suspect. When the delivery kept
  // pace with the sending the delay was not ours and the rate comes back.
  Driver d;
  d.warm(9, 1e6, 1e6, 1e6);
  d.step(9, 1e6, 1e6, 1e6);
  ASSERT_TRUE(d.rc.suspect);
  ASSERT_EQ(d.rc.rate, 3.4e6);
  d.until(260, 9, 1e6, 1e6, 1e6);
  EXPECT_TRUE(d.rc.active);
  d.step(9, 1e6, 1e6, 1e6);  // +260 ms: more than srtt + 100 ms after the episode began
  EXPECT_FALSE(d.rc.active);
  EXPECT_EQ(d.rc.rate, 4e6);
  EXPECT_EQ(d.rc.rebasings, 1u);

  // When the sender catches up while the episode runs, the cut stands and the ceiling is held down.
  Driver e;
  e.rc.ceiling = 8e6;
  e.warm(9, 1e6, 1e6);
  e.step(9, 1e6, 1e6);
  ASSERT_TRUE(e.rc.suspect);
  e.step(9, 2.5e6, 3e6);  // c >= 0.6 x 3.4 Mbit/s
  EXPECT_FALSE(e.rc.active);
  EXPECT_EQ(e.rc.rate, 3.4e6);
  EXPECT_LE(e.rc.ceiling, 2.5e6);
}

TEST(RateControl, CeilingDecaysAndFollowsTheReceiveRateOnALowQueue) {
  Driver d;
  d.rc.ceiling = 6e6;
  d.warm(1, 3e6, 2e6);
  d.step(1, 3e6, 2e6);
  EXPECT_EQ(d.rc.ceiling, 6e6);  // the first decision only notes the time
  d.until(1100, 1, 3e6, 2e6);
  d.step(1, 3e6, 2e6);  // one second after the first decision
  EXPECT_NEAR(d.rc.ceiling, 6e6 * 0.99, 1);
  d.step(1, 7e6, 2e6);
  EXPECT_EQ(d.rc.ceiling, 7e6);
}

TEST(RateControl, LogLinesOnlyWithTheSwitch) {
  char tmpl[] = "/tmp/kvx-rc-XXXXXX";
  const std::string path = std::string(mkdtemp(tmpl)) + "/engine.log";
  ASSERT_EQ(log_open(path.c_str()), 0);
  for (int log : {0, 1}) {
    Driver d;
    d.rc.log = log;
    d.warm(9, 5e6, 4e6);
    d.step(9, 5e6, 4e6);
    d.until(480, 9, 5e6, 3.4e6);
  }
  log_open("/dev/null");
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string text = ss.str();
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("rc     standing queue 9.0 ms (over 0.0, threshold 8.0) -> 3400 kbit/s"), 1u) << text;
  EXPECT_EQ(count("rc     a delay of 9.0 ms that is not ours: back to 4000 kbit/s"), 1u) << text;
}

TEST(RateControl, ResetReadsTheThresholdsAndTheLogSwitch) {
  kvx::EngineSettings settings;
  settings.sq_low_ms = 6.5;
  settings.sq_high_ms = 12;
  settings.rc_log = true;
  kvxtest::TestEndpoint t(1, settings);
  auto l = t.lock();
  const RateController& rc = t.ep->s.rc;
  EXPECT_EQ(rc.low_ms, 6.5);
  EXPECT_EQ(rc.high_ms, 12);
  EXPECT_EQ(rc.log, 1);  // set, even empty
  EXPECT_EQ(rc.rate, 4e6);
  EXPECT_EQ(t.ep->s.pacing.pacing_rate, 8e6);
  t.ep->settings.sq_high_ms = 8;
  t.ep->settings.rc_log = false;
  kvx::rate_reset(t.ep);
  EXPECT_EQ(rc.high_ms, 8);
  EXPECT_EQ(rc.log, 0);
}

}  // namespace
