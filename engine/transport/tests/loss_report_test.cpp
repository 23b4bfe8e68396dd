// Loss and repair reports: what the viewer sends every 20 ms, and what the host makes of them
// (loss estimate, parity share, delivery samples, the controller's rate, the relay cap, on_rate).
#include <gtest/gtest.h>

#include <cmath>

#include "harness.h"
#include "loss.h"
#include "pacing.h"
#include "rate.h"

using namespace kvxtest;

namespace {

constexpr uint64_t kConn = 0x4242;

std::vector<uint32_t>* g_rates = nullptr;

void hook_rate(EndpointConfig& c) {
  c.on_rate = [](void*, uint32_t bps) {
    if (g_rates) g_rates->push_back(bps);
  };
}

class Reports : public ::testing::Test {
protected:
  quil::TestClock clock{7'000'000'000};
  quil::ScopedClock scoped{clock};
  Keys keys;
  std::vector<uint32_t> rates;

  void SetUp() override { g_rates = &rates; }
  void TearDown() override { g_rates = nullptr; }
};

struct ReportFields {
  uint32_t number = 1;
  uint64_t highest = 0;
  uint32_t bytes = 0;
  uint32_t mean_qd = 0;
  uint32_t max_qd = 0;
  uint32_t since = 20'000;
  uint32_t requests = 0;
  uint32_t repair = 0;
  bool with_clock = true;
  uint32_t clock = 0;
  uint32_t smallest = 0xFFFFFFFF;
};

Bytes report_body(const ReportFields& f) {
  Bytes b(f.with_clock ? 58 : 50);
  kvx::put_u32(b.data(), f.number);
  kvx::put_u48(b.data() + 4, f.highest);
  kvx::put_u32(b.data() + 14, f.bytes);
  kvx::put_u32(b.data() + 22, f.mean_qd);
  kvx::put_u32(b.data() + 26, f.max_qd);
  kvx::put_u32(b.data() + 30, f.since);
  kvx::put_u32(b.data() + 42, f.requests);
  kvx::put_u32(b.data() + 46, f.repair);
  if (f.with_clock) {
    kvx::put_u32(b.data() + 50, f.clock);
    kvx::put_u32(b.data() + 54, f.smallest);
  }
  return b;
}

void take(TestEndpoint& h, const ReportFields& f) {
  Bytes b = report_body(f);
  kvx::Reader r(b.data(), b.size());
  auto l = h.lock();
  kvx::fec_on_loss_report(h.ep, r, clock_now_us());
}

// The reports the viewer queued, in order.
std::vector<Bytes> queued_reports(TestEndpoint& v) {
  std::vector<Bytes> out;
  auto l = v.lock();
  kvx::SendQueue& q = v.ep->queues[kvx::kQueueUrgent];
  kvx::queue_remove_if(q, [&](const kvx::QueuedRecord& r) {
    if (r.bytes()[0] != kvx::kRecLossReport) return false;
    EXPECT_FALSE(r.reliable);
    out.emplace_back(r.bytes() + 3, r.bytes() + r.length);
    return true;
  });
  return out;
}

TEST_F(Reports, ViewerReportCarriesItsFiguresEvery20Ms) {
  TestEndpoint v(2);
  bring_up(v, kConn, addr("10.0.0.1", 5000), keys);
  {
    auto l = v.lock();
    kvx::SessionState& s = v.ep->s;
    s.rx.highest = 0x123456789aULL;
    s.counters.packets_received = 0x100000005ULL;  // the low 32 bits travel
    s.counters.bytes_received = 777'000;
    s.counters.lost = 3;
    s.rx.qd_sum = 3000;
    s.rx.qd_count = 3;
    s.rx.qd_max = 1800;
    s.rx.qd_min = 200;
    s.rtt.srtt = 41'500;
    s.repair.first_requests = 12;
    s.repair.longest_repair = 30'000;
    s.repair.smoothed_repair = 25'000;
    s.repair.largest_late = 10'000;
    s.video.last_shown = 99;
  }
  const uint64_t t0 = clock_now_us();
  {
    auto l = v.lock();
    kvx::loss_report_send(v.ep, t0);
  }
  auto reports = queued_reports(v);
  ASSERT_EQ(reports.size(), 1u);
  const Bytes& b = reports[0];
  ASSERT_EQ(b.size(), 58u);
  const uint8_t* p = b.data();
  EXPECT_EQ(kvx::get_u32(p), 1u);
  EXPECT_EQ(kvx::get_u48(p + 4), 0x123456789aULL);
  EXPECT_EQ(kvx::get_u32(p + 10), 5u);
  EXPECT_EQ(kvx::get_u32(p + 14), 777'000u);
  EXPECT_EQ(kvx::get_u32(p + 18), 3u);
  EXPECT_EQ(kvx::get_u32(p + 22), 1000u);
  EXPECT_EQ(kvx::get_u32(p + 26), 1800u);
  EXPECT_EQ(kvx::get_u32(p + 34), 99u);
  EXPECT_EQ(kvx::get_u32(p + 38), 41'500u);
  EXPECT_EQ(kvx::get_u32(p + 42), 12u);
  EXPECT_EQ(kvx::get_u32(p + 46), 25'000u);
  EXPECT_EQ(kvx::get_u32(p + 50), static_cast<uint32_t>(t0));
  EXPECT_EQ(kvx::get_u32(p + 54), 200u);
  {
    auto l = v.lock();
    kvx::SessionState& s = v.ep->s;
    EXPECT_EQ(s.repair.longest_repair, 0u);
    EXPECT_DOUBLE_EQ(s.repair.largest_late, 9'950);
    EXPECT_EQ(s.rx.qd_count, 0u);
    EXPECT_DOUBLE_EQ(s.report_out.mean_qd_ms, 1.0);
  }

  // Not again within 20 ms; then one without delay samples or a repair since.
  clock.advance_ms(19);
  {
    auto l = v.lock();
    kvx::loss_report_send(v.ep, clock_now_us());
  }
  EXPECT_TRUE(queued_reports(v).empty());
  clock.advance_ms(1);
  {
    auto l = v.lock();
    kvx::loss_report_send(v.ep, clock_now_us());
  }
  reports = queued_reports(v);
  ASSERT_EQ(reports.size(), 1u);
  p = reports[0].data();
  EXPECT_EQ(kvx::get_u32(p), 2u);
  EXPECT_EQ(kvx::get_u32(p + 22), 0u);
  EXPECT_EQ(kvx::get_u32(p + 30), 20'000u);
  EXPECT_EQ(kvx::get_u32(p + 46), 0u);
  EXPECT_EQ(kvx::get_u32(p + 54), 0xFFFFFFFFu);
}

TEST_F(Reports, ViewerWorksOutItsReceiveRateAndLossOnceASecond) {
  TestEndpoint v(2);
  bring_up(v, kConn, addr("10.0.0.1", 5000), keys);
  auto send = [&](uint64_t packets, uint64_t bytes, uint64_t requests) {
    auto l = v.lock();
    v.ep->s.counters.packets_received += packets;
    v.ep->s.counters.bytes_received += bytes;
    v.ep->s.repair.first_requests += requests;
    kvx::loss_report_send(v.ep, clock_now_us());
  };
  const kvx::ReportOut& r = v.ep->s.report_out;
  send(0, 0, 0);  // the first report only notes the counters
  clock.advance_ms(500);
  send(90, 125'000, 10);
  EXPECT_EQ(r.rx_rate, 0);
  clock.advance_ms(500);
  send(0, 0, 0);
  EXPECT_DOUBLE_EQ(r.rx_rate, 1'000'000);
  EXPECT_DOUBLE_EQ(r.loss, 0.1);
  clock.advance_ms(1000);
  send(30, 375'000, 0);  // too few packets for a loss sample: the fraction stays
  EXPECT_DOUBLE_EQ(r.rx_rate, 2'000'000);
  EXPECT_DOUBLE_EQ(r.loss, 0.1);
  clock.advance_ms(1000);
  send(0, 0, 0);  // nothing at all came: the fraction fades
  EXPECT_DOUBLE_EQ(r.loss, 0.07);
  EXPECT_DOUBLE_EQ(r.rx_rate, 1'000'000);
}

TEST_F(Reports, StaleReportsAreIgnoredEntirely) {
  TestEndpoint h(1, hook_rate);
  bring_up(h, kConn, addr("10.0.0.2", 5000), keys);
  take(h, {.number = 9, .bytes = 1000, .clock = 1'000'000});
  EXPECT_EQ(h.ep->s.report_in.last_number, 9u);
  take(h, {.number = 7, .bytes = 5000, .repair = 50'000, .clock = 1'020'000});
  take(h, {.number = 9, .bytes = 5000, .repair = 50'000, .clock = 1'020'000});
  EXPECT_EQ(h.ep->s.report_in.last_number, 9u);
  EXPECT_EQ(h.ep->s.report_in.last_bytes, 1000u);
  EXPECT_EQ(h.ep->s.report_in.last_repair_us, 0u);
  take(h, {.number = 8, .with_clock = false});
  take(h, {.number = 10, .with_clock = false});
  EXPECT_EQ(h.ep->s.report_in.last_number, 10u);
  Bytes short_body = report_body({.number = 11, .with_clock = false});
  short_body.pop_back();
  kvx::Reader r(short_body.data(), short_body.size());
  auto l = h.lock();
  kvx::fec_on_loss_report(h.ep, r, clock_now_us());
  EXPECT_EQ(h.ep->s.report_in.last_number, 10u);
}

// Packets asked for again while the viewer saw a queue over the high threshold: a burst overflowed
// a narrow link's queue, which the rate controller then takes for its own.
TEST_F(Reports, PacketsAskedForBehindAQueueMarkAnOverflow) {
  TestEndpoint h(1);
  bring_up(h, kConn, addr("10.0.0.2", 5000), keys);
  const kvx::RateController& rc = h.ep->s.rc;
  const uint32_t high_us = static_cast<uint32_t>(rc.high_ms * 1000);
  uint32_t number = 0, requests = 0;
  auto report = [&](uint32_t asked, uint32_t max_qd) {
    requests += asked;
    clock.advance_ms(20);
    take(h, {.number = ++number, .max_qd = max_qd, .requests = requests, .with_clock = false});
  };
  report(5, 2 * high_us);  // the first report only notes the counts
  report(0, 2 * high_us);
  EXPECT_EQ(rc.overflow_time, 0u) << "a queue without packets asked for";
  report(3, high_us / 2);
  EXPECT_EQ(rc.overflow_time, 0u) << "packets asked for without a queue (loss on the way)";
  report(3, high_us + 1000);
  EXPECT_EQ(rc.overflow_time, clock_now_us());
}

TEST_F(Reports, LossEstimateAndParityShare) {
  TestEndpoint h(1);
  bring_up(h, kConn, addr("10.0.0.2", 5000), keys);
  kvx::SessionState& s = h.ep->s;
  uint32_t number = 0;
  uint32_t requests = 0;
  // Each report: `sent` more datagrams went, `asked` of them were asked for again, repairs took `repair`.
  auto report = [&](uint64_t sent, uint32_t asked, uint32_t repair) {
    s.counters.datagrams_sent += sent;
    requests += asked;
    take(h, {.number = ++number, .requests = requests, .repair = repair, .with_clock = false});
  };
  report(0, 0, 0);  // notes the counts
  report(99, 50, 0);  // not 100 datagrams yet
  EXPECT_EQ(s.report_in.loss, 0);
  report(901, 0, 0);  // 1000 datagrams since the note, 50 of them asked for
  EXPECT_DOUBLE_EQ(s.report_in.loss, 0.05);
  EXPECT_EQ(s.parity_share, 0);  // no slow repair reported yet

  struct Step {
    const char* what;
    uint64_t advance_ms;
    int reports;
    uint64_t sent;
    uint32_t asked;
    uint32_t repair;
    double share;
  };
  const Step steps[] = {
      {"losses of 5 % with repairs of 30 ms: a half", 20, 1, 1000, 50, 30'000, 0.5},
      {"the estimate fades to 3.2 %: a quarter", 20, 2, 1000, 0, 0, 0.25},
      {"no new samples: the estimate and the share stay", 4900, 1, 0, 0, 0, 0.25},
  };
  for (const Step& st : steps) {
    clock.advance_ms(st.advance_ms);
    for (int i = 0; i < st.reports; ++i) report(st.sent, st.asked, st.repair);
    EXPECT_EQ(s.parity_share, st.share) << st.what << " (loss " << s.report_in.loss << ")";
  }
  // Every report confirms the share while the estimate stays above 0.2 %; it fades as clean samples come.
  for (int i = 0; i < 40 && s.report_in.loss > 0.002; ++i) report(1000, 0, 0);
  const uint64_t confirmed = s.report_in.share_time;
  clock.advance_us(confirmed + 5'000'000 - clock_now_us());
  report(0, 0, 0);
  EXPECT_EQ(s.parity_share, 0.25) << "exactly 5 s";
  clock.advance_ms(1);
  report(0, 0, 0);
  EXPECT_EQ(s.parity_share, 0) << "more than 5 s after the last report that justified it";

  // One sample: 10 first requests over 1000 datagrams is 0.01.
  TestEndpoint fresh(1);
  bring_up(fresh, kConn, addr("10.0.0.2", 5000), keys);
  fresh.ep->s.counters.datagrams_sent = 500;
  take(fresh, {.number = 1, .requests = 4, .with_clock = false});
  fresh.ep->s.counters.datagrams_sent = 1500;
  take(fresh, {.number = 2, .requests = 14, .with_clock = false});
  EXPECT_DOUBLE_EQ(fresh.ep->s.report_in.loss, 0.01);
}

// Losses that come with a standing queue (the viewer's largest queueing delay over the high threshold,
// or shortly after one) are the queue's: they count in the loss estimate but raise no parity, and the
// pacing falls back to its least gains. Losses on a path without a queue keep their parity.
TEST_F(Reports, LossesBehindAStandingQueueRaiseNoParityButSlowThePacing) {
  TestEndpoint h(1);
  bring_up(h, kConn, addr("10.0.0.2", 5000), keys);
  kvx::SessionState& s = h.ep->s;
  const auto high_us = static_cast<uint32_t>(s.rc.high_ms * 1000);
  uint32_t number = 0, requests = 0;
  // Each report comes `after_ms` after the one before: 1000 more datagrams, `asked` of them asked
  // for again, repairs of 30 ms, and the viewer's largest queueing delay.
  auto report = [&](uint64_t after_ms, uint32_t asked, uint32_t max_qd) {
    clock.advance_ms(after_ms);
    s.counters.datagrams_sent += 1000;
    requests += asked;
    take(h, {.number = ++number, .max_qd = max_qd, .requests = requests, .repair = 30'000, .with_clock = false});
  };
  report(20, 0, 0);  // notes the counts
  s.pacing.gain = kvx::kMaxPacingGain;
  s.pacing.backlog_gain = 3;

  struct Step {
    const char* what;
    uint64_t after_ms;
    uint32_t asked, max_qd;
    double loss, path_loss, share;
  };
  const Step steps[] = {
      {"5 % lost behind a queue of twice the threshold", 20, 50, 2 * high_us, 0.05, 0, 0},
      {"asked for 100 ms after the queue stood: still the queue's", 100, 50, high_us / 2, 0.05, 0, 0},
      {"the queue is older than that: the path's", 101, 50, high_us / 2, 0.05, 0.05, 0.5},
  };
  for (const Step& st : steps) {
    report(st.after_ms, st.asked, st.max_qd);
    EXPECT_DOUBLE_EQ(s.report_in.loss, st.loss) << st.what;
    EXPECT_DOUBLE_EQ(s.report_in.path_loss, st.path_loss) << st.what;
    EXPECT_EQ(s.parity_share, st.share) << st.what;
    if (st.path_loss == 0) {
      EXPECT_DOUBLE_EQ(s.pacing.gain, kvx::kMinPacingGain) << st.what;
      EXPECT_DOUBLE_EQ(s.pacing.backlog_gain, kvx::kMinBacklogGain) << st.what;
      EXPECT_DOUBLE_EQ(s.pacing.pacing_rate, kvx::kMinPacingGain * s.rc.rate) << st.what;
    }
  }
}

TEST_F(Reports, TheVideoGetsTheRateLessParityAndRetransmissions) {
  TestEndpoint h(1, hook_rate);
  bring_up(h, kConn, addr("10.0.0.2", 5000), keys);
  kvx::SessionState& s = h.ep->s;
  uint32_t number = 0, requests = 0;
  auto report = [&](uint64_t sent, uint32_t asked, uint32_t repair) {
    s.counters.datagrams_sent += sent;
    requests += asked;
    take(h, {.number = ++number, .requests = requests, .repair = repair, .with_clock = false});
  };
  report(0, 0, 0);
  report(100, 0, 0);
  EXPECT_EQ(rates, std::vector<uint32_t>{4'000'000});
  // 5 % asked again, repaired slowly: half as much parity, and 5 % again, ride on the video.
  report(1000, 50, 30'000);
  EXPECT_EQ(s.parity_share, 0.5);
  EXPECT_DOUBLE_EQ(s.rc.rate, 4'000'000);
  EXPECT_EQ(rates, (std::vector<uint32_t>{4'000'000, 2'580'645}));
}

TEST_F(Reports, FixedParityShareFromTheSettings) {
  kvx::EngineSettings settings;
  settings.fec_fixed = 0.1;
  TestEndpoint h(1, settings);
  bring_up(h, kConn, addr("10.0.0.2", 5000), keys);
  EXPECT_EQ(h.ep->s.parity_share, 0.1);
  h.ep->s.counters.datagrams_sent = 1000;
  take(h, {.number = 1, .requests = 0, .repair = 40'000, .with_clock = false});
  h.ep->s.counters.datagrams_sent = 2000;
  take(h, {.number = 2, .requests = 100, .repair = 40'000, .with_clock = false});
  EXPECT_GT(h.ep->s.report_in.loss, 0.04);
  EXPECT_EQ(h.ep->s.parity_share, 0.1);
  clock.advance_ms(6000);
  take(h, {.number = 3, .with_clock = false});
  EXPECT_EQ(h.ep->s.parity_share, 0.1);
}

TEST_F(Reports, ReceivedRateFromTheViewerClocksAndTheRateReport) {
  TestEndpoint h(1, hook_rate);
  bring_up(h, kConn, addr("10.0.0.2", 5000), keys);
  kvx::SessionState& s = h.ep->s;
  take(h, {.number = 1, .bytes = 0xFFFFF000u, .clock = 0xFFFF0000u});  // the first: only noted
  EXPECT_TRUE(rates.empty());
  // 25,000 bytes in 20 ms of the viewer's clock (both counters wrap): 10 Mbit/s.
  take(h, {.number = 2, .bytes = 25'000 - 0x1000, .since = 999, .clock = 0xFFFF0000u + 20'000});
  EXPECT_DOUBLE_EQ(s.report_in.rx_rate, 10'000'000);
  ASSERT_EQ(rates, std::vector<uint32_t>{4'000'000}) << "the first report past the interval check";
  EXPECT_EQ(s.pacing.pacing_rate, 8e6);
  // An interval of 0 or over 2 s only updates the loss figures.
  take(h, {.number = 3, .bytes = 50'000, .clock = 0xFFFF0000u + 20'000});
  take(h, {.number = 4, .bytes = 75'000, .clock = 0xFFFF0000u + 2'020'001});
  EXPECT_DOUBLE_EQ(s.report_in.rx_rate, 10'000'000);
  // Without the clock, the report's own interval counts.
  take(h, {.number = 5, .bytes = 75'000 + 5000, .since = 20'000, .with_clock = false});
  EXPECT_DOUBLE_EQ(s.report_in.rx_rate, 0.8 * 10e6 + 0.2 * 2e6);

  // on_rate: only moves of more than 7 % from the value last reported (4,000,000). The relay cap moves
  // the rate within each report here (the controller has no delay window, so it leaves it alone).
  const struct {
    double rate;
    bool reported;
  } moves[] = {{4'200'000, false}, {4'300'000, true}, {4'300'000, false}, {3'900'000, true}, {3'700'000, false}};
  h.ep->conn.via_relay = 1;
  uint32_t number = 5;
  for (const auto& m : moves) {
    rates.clear();
    s.rc.rate = 10e6;
    h.ep->conn.relay_rate = (m.rate + 150'000) / 0.8;
    take(h, {.number = ++number, .bytes = 80'000, .since = 20'000, .with_clock = false});
    EXPECT_NEAR(s.rc.rate, m.rate, 1e-3);
    if (m.reported)
      EXPECT_EQ(rates, std::vector<uint32_t>{static_cast<uint32_t>(m.rate)}) << m.rate;
    else
      EXPECT_TRUE(rates.empty()) << m.rate;
    EXPECT_NEAR(s.pacing.pacing_rate, 2 * m.rate, 1e-3);
  }
}

TEST_F(Reports, OnRateNeedsAChangeWithinTheReport) {
  TestEndpoint h(1, hook_rate);
  bring_up(h, kConn, addr("10.0.0.2", 5000), keys);
  kvx::SessionState& s = h.ep->s;
  take(h, {.number = 1, .with_clock = false});
  take(h, {.number = 2, .with_clock = false});
  ASSERT_EQ(rates.size(), 1u);
  // The rate moved far from the reported value between reports, not in this one: nothing.
  s.rc.rate = 6e6;
  take(h, {.number = 3, .with_clock = false});
  EXPECT_EQ(rates.size(), 1u);
}

// While a backlog waits, in the send queues beyond 20 ms of the rate or in the link's queue beyond
// the low threshold, the video is given that much less that it drains in 100 ms, down to a quarter.
TEST_F(Reports, VideoGivesWayWhileABacklogDrains) {
  TestEndpoint h(1, hook_rate);
  bring_up(h, kConn, addr("10.0.0.2", 5000), keys);
  const kvx::RateController& rc = h.ep->s.rc;
  take(h, {.number = 1, .with_clock = false});
  take(h, {.number = 2, .with_clock = false});
  ASSERT_EQ(rates, std::vector<uint32_t>{4'000'000});
  auto media = [&](int records) {
    auto l = h.lock();
    kvx::queue_clear(h.ep->queues[kvx::kQueueMedia]);
    for (int i = 0; i < records; ++i)
      kvx::sess_queue_record(h.ep, kvx::kQueueMedia, kvx::kRecVideo, Bytes(997, 1).data(), 997, 1);
  };
  const struct {
    int records;       // of 1000 bytes; 20 ms of 4 Mbit/s is 10,000 bytes
    uint32_t mean_qd;  // µs
    uint32_t video;
  } steps[] = {
      {25, 0, 4'000'000 - 15'000 * 8 * 10},                                     // 2.8 Mbit/s
      {0, 20'000, static_cast<uint32_t>(4'000'000 - (20 - rc.low_ms) * 4'000 * 10)},  // 16 ms of 4 Mbit/s
      {200, 0, 1'000'000},
      {10, 0, 4'000'000},
  };
  uint32_t number = 2;
  for (const auto& step : steps) {
    media(step.records);
    rates.clear();
    take(h, {.number = ++number, .mean_qd = step.mean_qd, .with_clock = false});
    EXPECT_EQ(rc.rate, 4e6);
    EXPECT_EQ(rates, std::vector<uint32_t>{step.video}) << step.records << " records, " << step.mean_qd << " µs";
  }
}

TEST_F(Reports, RelayCapHoldsTheRateUnderTheTicket) {
  kvx::EngineSettings settings;
  settings.fec_fixed = 0.25;
  TestEndpoint h(1, settings, hook_rate);
  bring_up(h, kConn, addr("10.0.0.2", 5000), keys);
  kvx::SessionState& s = h.ep->s;
  h.ep->conn.via_relay = 1;
  h.ep->conn.relay_rate = 2'000'000;
  take(h, {.number = 1, .with_clock = false});
  take(h, {.number = 2, .with_clock = false});
  // Video and its parity together stay under the ticket: the video gets 1.45 / 1.25 Mbit/s of it.
  EXPECT_NEAR(s.rc.rate, 1'450'000, 1e-3);
  EXPECT_EQ(rates, std::vector<uint32_t>{1'160'000});
  EXPECT_EQ(s.pacing.pacing_rate, 2'900'000);
  // A tiny ticket: never below 200 kbit/s.
  h.ep->conn.relay_rate = 300'000;
  take(h, {.number = 3, .with_clock = false});
  EXPECT_DOUBLE_EQ(s.rc.rate, 200'000);
}

// The delivery sample pairs the report's highest packet number with what the host had sent then.
TEST_F(Reports, DeliverySamplesFromTheRing) {
  TestEndpoint h(1);
  bring_up(h, kConn, addr("10.0.0.2", 5000), keys);
  auto l = h.lock();
  kvx::DeliveryEntry* ring = h.ep->delivery;
  ring[10] = {10, 1'000'000, 100'000};
  ring[20] = {20, 1'010'000, 112'500};  // 12,500 bytes in 10 ms: 10 Mbit/s sent
  ring[30] = {30, 1'020'000, 125'000};
  double send = 0, receive = 0;
  EXPECT_EQ(kvx::rate_sample(h.ep, 10, 50'000, 5'000'000, &send, &receive), 0);  // the first only notes
  // The viewer saw the same bytes over 20 ms and received 10,000 of its own count: 5 and 4 Mbit/s.
  EXPECT_EQ(kvx::rate_sample(h.ep, 20, 60'000, 5'020'000, &send, &receive), 1);
  EXPECT_DOUBLE_EQ(send, 10e6);
  EXPECT_DOUBLE_EQ(receive, 4e6);
  EXPECT_DOUBLE_EQ(h.ep->s.delivery_sample.delivery_rate, 5e6);
  EXPECT_EQ(kvx::rate_sample(h.ep, 20, 60'000, 5'040'000, &send, &receive), 0);  // same packet again
  EXPECT_EQ(kvx::rate_sample(h.ep, 30, 70'000, 5'030'000, &send, &receive), 1);
  EXPECT_DOUBLE_EQ(send, 10e6);
  EXPECT_DOUBLE_EQ(receive, 0.8 * 4e6 + 0.2 * 8e6);
  // The ring no longer holds the number: everything is forgotten, and the next two rebuild it.
  EXPECT_EQ(kvx::rate_sample(h.ep, 30 + kvx::kRingEntries, 80'000, 5'040'000, &send, &receive), 0);
  EXPECT_EQ(h.ep->s.delivery_sample.exists, 0);
  EXPECT_EQ(h.ep->s.delivery_sample.send_rate, 0);
  ring[40] = {40, 1'030'000, 137'500};
  ring[50] = {50, 1'040'000, 150'000};
  EXPECT_EQ(kvx::rate_sample(h.ep, 40, 80'000, 5'050'000, &send, &receive), 0);
  EXPECT_EQ(kvx::rate_sample(h.ep, 50, 92'500, 5'060'000, &send, &receive), 1);
  EXPECT_DOUBLE_EQ(receive, 10e6);
  // A viewer clock that did not move, or moved more than 2 s, makes an invalid sample: rates 0.
  ring[60] = {60, 1'050'000, 162'500};
  EXPECT_EQ(kvx::rate_sample(h.ep, 60, 95'000, 5'060'000, &send, &receive), 0);
  EXPECT_EQ(h.ep->s.delivery_sample.receive_rate, 0);
}

}  // namespace
