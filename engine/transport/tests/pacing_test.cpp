#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "fx.h"
#include "harness.h"
#include "pacing.h"

using namespace kvxtest;

namespace {

class Pacing : public ::testing::Test {
protected:
  static constexpr uint64_t kConn = 0x77;
  quil::TestClock clock{9'000'000'000};
  quil::ScopedClock scoped{clock};
  Keys keys;
  TestEndpoint h{1};
  Peer peer{keys, kConn, false};

  void SetUp() override {
    bring_up(h, kConn, addr("10.0.0.2", 4000), keys);
    auto l = h.lock();
    kvx::queue_clear(h.ep->queues[kvx::kQueueUrgent]);
    h.io->take_sent();
  }
  void queue(int q, uint8_t kind, size_t body, uint8_t reliable = 0, uint64_t deadline = 0) {
    auto l = h.lock();
    kvx::sess_queue_record(h.ep, q, kind, Bytes(body, 1).data(), body, reliable);
    h.ep->queues[q].tail->deadline = deadline;
  }
  void queue_piece(uint32_t message, uint16_t index) {
    auto l = h.lock();
    Bytes body(13 + 10);
    kvx::put_u32(body.data(), message);
    kvx::put_u16(body.data() + 5, index);
    kvx::sess_queue_record(h.ep, kvx::kQueueBlob, kvx::kRecBlobPiece, body.data(), body.size(), 0);
    kvx::QueuedRecord* r = h.ep->queues[kvx::kQueueBlob].tail;
    r->blob_piece = true;
    r->blob_message = message;
    r->blob_index = index;
  }
  void blob_in_flight(uint32_t number, uint16_t pieces) {
    auto l = h.lock();
    kvx::BlobOut& b = h.ep->s.blob_out;
    b.in_flight = 1;
    b.number = number;
    b.piece_count = pieces;
    b.remaining = pieces;
    b.acked = static_cast<uint8_t*>(std::calloc(pieces, 1));
    b.queued = static_cast<uint8_t*>(std::calloc(pieces, 1));
    b.sent_at = static_cast<uint64_t*>(std::calloc(pieces, sizeof(uint64_t)));
  }
  void pass(double budget) {
    auto l = h.lock();
    h.ep->s.pacing.budget = budget;
    h.ep->s.pacing.last_pass = clock_now_us();  // no refill
    kvx::sess_pace_send(h.ep, clock_now_us());
  }
  std::vector<uint8_t> sent_kinds() {
    std::vector<uint8_t> kinds;
    for (auto& d : h.io->take_sent()) {
      auto pt = peer.open(d.bytes);
      EXPECT_TRUE(pt);
      if (pt)
        for (auto& r : records_of(*pt)) kinds.push_back(r.kind);
    }
    return kinds;
  }
  const kvx::SendQueue& q(int i) { return h.ep->queues[i]; }
};

TEST_F(Pacing, UrgentRecordsLeaveWithoutBudgetWhileVideoWaits) {
  for (int i = 0; i < 3; ++i) queue(kvx::kQueueMedia, kvx::kRecVideo, 1000, 1);
  queue(kvx::kQueueUrgent, kvx::kRecText, 5);
  pass(-100);
  EXPECT_EQ(sent_kinds(), (std::vector<uint8_t>{kvx::kRecText}));
  EXPECT_EQ(q(kvx::kQueueMedia).count, 3u);
  queue(kvx::kQueueUrgent, kvx::kRecControl, 5);
  pass(-100);
  EXPECT_EQ(sent_kinds(), (std::vector<uint8_t>{kvx::kRecControl}));

  pass(1);  // a positive budget lets one record go, however large
  EXPECT_EQ(sent_kinds(), (std::vector<uint8_t>{kvx::kRecVideo}));
  EXPECT_EQ(h.ep->s.pacing.budget, 1 - (1003 + 63));
}

TEST_F(Pacing, BudgetRefillsFromThePacingRateAndIsCapped) {
  auto l = h.lock();
  kvx::Pacing& p = h.ep->s.pacing;
  p.budget = 0;
  p.last_pass = clock_now_us();
  clock.advance_ms(1);
  kvx::sess_pace_send(h.ep, clock_now_us());
  EXPECT_DOUBLE_EQ(p.budget, 8e6 / 8 * 0.001);  // 1000 bytes per ms at the reset rate
  clock.advance_ms(100);
  kvx::sess_pace_send(h.ep, clock_now_us());
  EXPECT_DOUBLE_EQ(p.budget, 12'000);  // 4 ms of 8 Mbit/s is less than the 12,000-byte floor
  p.pacing_rate = 40e6;
  clock.advance_ms(100);
  kvx::sess_pace_send(h.ep, clock_now_us());
  EXPECT_DOUBLE_EQ(p.budget, 0.004 * 40e6 / 8);
}

// The gain over the controller's rate: earned while frames waited for the budget and no queue
// built, cut at once when the viewer saw one, within 2..4.
TEST_F(Pacing, GainGrowsWhileBurstsPassAndFallsWhenTheyQueue) {
  kvx::Pacing& p = h.ep->s.pacing;
  const kvx::RateController& rc = h.ep->s.rc;
  auto report = [&](double queue_ms) {
    auto l = h.lock();
    kvx::pacing_on_report(h.ep, queue_ms);
  };
  EXPECT_EQ(p.gain, 2);
  report(0);  // nothing waited: no evidence either way
  EXPECT_EQ(p.gain, 2);
  EXPECT_EQ(p.pacing_rate, 2 * rc.rate);
  queue(kvx::kQueueMedia, kvx::kRecVideo, 1000, 1);
  pass(-1);  // the frame waits for the budget
  EXPECT_EQ(p.budget_limited, 1);
  report(0.5);
  EXPECT_DOUBLE_EQ(p.gain, 2.1);
  EXPECT_EQ(p.budget_limited, 0);
  report(0.5);
  EXPECT_DOUBLE_EQ(p.gain, 2.1) << "once per report with frames held back";
  for (int i = 0; i < 40; ++i) {
    p.budget_limited = 1;
    report(rc.low_ms / 2);
  }
  EXPECT_DOUBLE_EQ(p.gain, kvx::kMaxPacingGain);
  EXPECT_DOUBLE_EQ(p.pacing_rate, 4 * rc.rate);
  p.budget_limited = 1;
  report((rc.low_ms + rc.high_ms) / 2);  // between the thresholds: held
  EXPECT_DOUBLE_EQ(p.gain, 4);
  report(rc.high_ms + 1);
  EXPECT_DOUBLE_EQ(p.gain, 3);
  for (int i = 0; i < 5; ++i) report(50);
  EXPECT_DOUBLE_EQ(p.gain, kvx::kMinPacingGain);
  EXPECT_DOUBLE_EQ(p.pacing_rate, 2 * rc.rate);
}

// A backlog (more than 20 ms of the controller's rate waiting: a key frame) leaves at the rate times
// the backlog's gain, which only the reports covering a backlog move: cut by a quarter when the
// viewer saw a queue, down to its floor, grown a little when not, never above the ordinary gain.
TEST_F(Pacing, ABacklogGoesAtItsOwnGainLearntFromItsReports) {
  kvx::Pacing& p = h.ep->s.pacing;
  const kvx::RateController& rc = h.ep->s.rc;
  ASSERT_EQ(rc.rate, 4e6);
  auto refill_1ms = [&] {
    auto l = h.lock();
    p.budget = 0;
    p.last_pass = clock_now_us();
    clock.advance_ms(1);
    kvx::sess_pace_send(h.ep, clock_now_us());
    h.io->take_sent();
    return p.budget + 1063;  // one 1000-byte record went
  };
  auto report = [&](double queue_ms, int covered) {
    auto l = h.lock();
    p.backlog_limited = covered;
    kvx::pacing_on_report(h.ep, queue_ms);
  };
  for (int i = 0; i < 2; ++i) queue(kvx::kQueueMedia, kvx::kRecVideo, 997, 1);
  p.backlog_gain = 1.25;
  EXPECT_DOUBLE_EQ(refill_1ms(), 1000) << "a frame is no backlog: the pacing rate";
  for (int i = 0; i < 12; ++i) queue(kvx::kQueueMedia, kvx::kRecVideo, 997, 1);  // 13,000 bytes over 10,000
  EXPECT_DOUBLE_EQ(refill_1ms(), 625);
  EXPECT_EQ(p.backlog_limited, 1);

  report(rc.high_ms + 1, 0);
  EXPECT_DOUBLE_EQ(p.backlog_gain, 1.25) << "no backlog since the last report: nothing learnt";
  report(rc.high_ms + 1, 1);
  EXPECT_DOUBLE_EQ(p.backlog_gain, std::max(kvx::kMinBacklogGain, 0.75 * 1.25));
  for (int i = 0; i < 5; ++i) report(50, 1);
  EXPECT_DOUBLE_EQ(p.backlog_gain, kvx::kMinBacklogGain);
  report(0, 1);
  EXPECT_DOUBLE_EQ(p.backlog_gain, kvx::kMinBacklogGain + 0.02);
  EXPECT_EQ(p.backlog_limited, 0);
  for (int i = 0; i < 100; ++i) report(0, 1);
  EXPECT_DOUBLE_EQ(p.backlog_gain, p.gain) << "never above the ordinary gain";
}

TEST_F(Pacing, OneRecordInEightIsABlobPieceWhileVideoWaits) {
  blob_in_flight(3, 8);
  for (uint16_t i = 0; i < 8; ++i) queue_piece(3, i);
  for (int i = 0; i < 40; ++i) queue(kvx::kQueueMedia, kvx::kRecVideo, 100, 1);
  pass(1e9);
  auto kinds = sent_kinds();
  ASSERT_EQ(kinds.size(), 48u);
  for (size_t i = 0; i < 24; ++i)
    EXPECT_EQ(kinds[i], (i % 8 == 7) ? kvx::kRecBlobPiece : kvx::kRecVideo) << i;
  EXPECT_EQ(h.ep->s.counters.blob_pieces_sent, 8u);
  EXPECT_EQ(h.ep->s.blob_out.sent_at[0], clock_now_us());
}

TEST_F(Pacing, StaleAndUnwantedRecordsAreFreedUnsent) {
  const uint64_t now = clock_now_us();
  queue(kvx::kQueueMedia, kvx::kRecVideo, 500, 1, now - 1);  // queued more than 2 s ago
  blob_in_flight(9, 2);
  h.ep->s.blob_out.acked[1] = 1;
  queue_piece(8, 0);  // a blob no longer in flight
  queue_piece(9, 1);  // acknowledged meanwhile
  queue_piece(9, 2);  // past the piece count
  queue_piece(9, 0);  // the one that goes
  pass(5000);
  EXPECT_EQ(sent_kinds(), (std::vector<uint8_t>{kvx::kRecBlobPiece}));
  EXPECT_EQ(h.ep->s.pacing.budget, 5000 - (3 + 23 + 63));  // the dropped records cost nothing
  EXPECT_EQ(h.ep->s.counters.blob_pieces_sent, 1u);
  for (int i = 0; i < kvx::kQueueCount; ++i) EXPECT_EQ(q(i).count, 0u);
}

TEST_F(Pacing, ExpiredRetransmissionIsDroppedAndItsMarkCleared) {
  {
    auto l = h.lock();
    kvx::HistoryEntry& e = h.ep->history[5];
    e.valid = 1;
    e.pn = 5;
    e.resend_queued = 1;
    kvx::QueuedRecord* r = kvx::record_new(40);
    r->retransmission = true;
    r->repeats = 5;
    r->deadline = clock_now_us() - 1;
    kvx::queue_push(h.ep->queues[kvx::kQueueRetransmit], r);
  }
  pass(5000);
  EXPECT_TRUE(h.io->take_sent().empty());
  EXPECT_EQ(h.ep->history[5].resend_queued, 0);
  EXPECT_EQ(h.ep->s.counters.ready_sent, 0u);
}

TEST_F(Pacing, AtMost256PicksPerPass) {
  for (int i = 0; i < 300; ++i) queue(kvx::kQueueUrgent, kvx::kRecText, 1000);  // none fits beside another
  pass(0);
  EXPECT_EQ(h.io->take_sent().size(), 256u);
  EXPECT_EQ(q(kvx::kQueueUrgent).count, 44u);
  EXPECT_EQ(q(kvx::kQueueUrgent).bytes, 44u * 1003);
}

// A pass's datagrams reach the socket together, at most 64 to a call, in the order they were sealed.
// One the socket refuses is left out of the host's delivery ring as a single send left it out, is
// counted as sent as before, and the datagrams after it still go.
TEST_F(Pacing, APassSendsItsDatagramsTogetherAsTheyWouldGoAlone) {
  for (int i = 0; i < 100; ++i) queue(kvx::kQueueUrgent, kvx::kRecText, 1000);  // a datagram each
  const uint64_t first_pn = h.ep->s.next_pn;
  const uint64_t bytes_before = h.ep->s.host_bytes_sent;
  const uint64_t counted_before = h.ep->s.counters.datagrams_sent;
  const std::vector<uint64_t> refused = {3, 64, 70};
  auto is_refused = [&](uint64_t i) { return std::find(refused.begin(), refused.end(), i) != refused.end(); };
  h.io->sends = 0;
  h.io->refuse = refused;
  pass(0);
  EXPECT_EQ(h.io->batches, (std::vector<size_t>{64, 36}));
  EXPECT_EQ(h.ep->s.counters.datagrams_sent - counted_before, 100u);

  const auto sent = h.io->take_sent();
  ASSERT_EQ(sent.size(), 97u);
  const size_t size = sent[0].bytes.size();
  std::vector<uint64_t> numbers, expected;
  for (const auto& d : sent) {
    EXPECT_EQ(d.bytes.size(), size);
    numbers.push_back(kvx::get_u48(d.bytes.data() + 9));
  }
  uint64_t running = bytes_before;
  for (uint64_t i = 0; i < 100; ++i) {
    const uint64_t pn = first_pn + i;
    const kvx::DeliveryEntry& e = h.ep->delivery[pn % kvx::kRingEntries];
    if (is_refused(i)) {
      EXPECT_NE(e.pn, pn) << i;
      continue;
    }
    expected.push_back(pn);
    running += size;
    EXPECT_EQ(e.pn, pn) << i;
    EXPECT_EQ(e.send_time, clock_now_us()) << i;
    EXPECT_EQ(e.bytes_so_far, running) << i;
  }
  EXPECT_EQ(numbers, expected);
  EXPECT_EQ(h.ep->s.host_bytes_sent, running);

  // Outside a pass nothing waits: a datagram leaves at once, alone.
  h.io->batches.clear();
  {
    auto l = h.lock();
    kvx::net_sendto(h.ep, h.ep->conn, addr("10.0.0.9", 9), Bytes(10, 7).data(), 10);
  }
  EXPECT_EQ(h.io->take_sent().size(), 1u);
  EXPECT_TRUE(h.io->batches.empty());
}

TEST_F(Pacing, FileTransferFillsAnIdleLineWithinItsOwnBudget) {
  // A picture of 20,000 bytes offered and asked for: the transfer engine's worker queues it, to be
  // cut into data records of 1,160 bytes.
  TransferItemSpec picture{};
  picture.kind = 2;
  picture.make_picture = [](void*, uint8_t** out, uint64_t* len) {
    *out = static_cast<uint8_t*>(std::calloc(20'000, 1));
    *len = 20'000;
    return 0;
  };
  const uint32_t offer = ep_fx_set_items(h.ep, &picture, 1);
  ASSERT_NE(offer, 0u);
  {
    auto l = h.lock();
    Bytes request(20);
    kvx::put_u32(request.data(), offer);
    kvx::put_u32(request.data() + 4, 1);
    kvx::put_u32(request.data() + 16, 20'000);
    kvx::Reader r(request.data(), request.size());
    kvx::fx_on_record(kvx::fx_engine_of(h.ep), kvx::kRecFxFirst, r, -1, clock_now_us());
  }
  for (int i = 0; i < 5000 && kvx::fx_queued_bytes(kvx::fx_engine_of(h.ep)) < 20'000; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the worker runs on its own thread
  ASSERT_EQ(kvx::fx_queued_bytes(kvx::fx_engine_of(h.ep)), 20'000u);
  {
    auto l = h.lock();
    h.ep->s.pacing.fx_budget = 0;
    h.ep->s.pacing.fx_refill = clock_now_us();
  }
  clock.advance_ms(20);  // 10,000 bytes of transfer budget at the starting 4 Mbit/s
  pass(-5000);           // the main budget is spent
  auto kinds = sent_kinds();
  EXPECT_EQ(kinds, std::vector<uint8_t>(9, kvx::kRecFxFirst + 1));  // data records while the budget is positive: ceil(10000 / 1223)
  EXPECT_LT(h.ep->s.pacing.fx_budget, 0);
  // With anything queued the transfer waits.
  queue(kvx::kQueueMedia, kvx::kRecVideo, 100, 1);
  h.ep->s.pacing.fx_budget = 5000;
  pass(-1);
  EXPECT_TRUE(h.io->take_sent().empty());
}

TEST_F(Pacing, FirstMeasuredRateIsTheFirstSample) {
  queue(kvx::kQueueUrgent, kvx::kRecText, 1000);
  pass(1e6);
  const uint64_t bytes = h.ep->s.pacing.bytes_since;
  EXPECT_EQ(bytes, 1003u + 4 + 15 + 16);
  EXPECT_EQ(h.ep->s.pacing.measured_rate, 0);
  clock.advance_ms(300);
  pass(0);
  const uint64_t elapsed = clock_now_us() - (h.ep->s.pacing.rate_time);
  EXPECT_EQ(elapsed, 0u);
  EXPECT_DOUBLE_EQ(h.ep->s.pacing.measured_rate, static_cast<double>(bytes) * 8e6 / 300'000);
  clock.advance_ms(300);
  pass(0);
  EXPECT_DOUBLE_EQ(h.ep->s.pacing.measured_rate, 0.5 * static_cast<double>(bytes) * 8e6 / 300'000);
}

// A session through a relay whose rate is known starts with half a second of that rate in hand: its
// first frame leaves at once, and what goes to the relay is taken from that allowance.
TEST(RelayPacing, ARelayedSessionStartsWithHalfASecondOfTheRelaysRate) {
  quil::TestClock clock{9'000'000'000};
  quil::ScopedClock scoped{clock};
  Keys keys;
  TestEndpoint h{1};
  const kvx::Addr relay = addr("198.51.100.7", 3478);
  const double allowance = 4e6 * 0.125 * 0.95 * 0.5;
  {
    auto l = h.lock();
    kvx::ConnRecord& c = h.ep->conn;
    c.relay = relay;
    c.relay_known = c.relay_confirmed = c.via_relay = 1;
    c.relay_rate = 4e6;
    c.relay_allowance = allowance;
  }
  bring_up(h, 0x78, relay, keys);
  auto l = h.lock();
  EXPECT_DOUBLE_EQ(h.ep->s.pacing.relay_budget, allowance);
  for (int i = 0; i < 100; ++i)
    kvx::sess_queue_record(h.ep, kvx::kQueueMedia, kvx::kRecVideo, Bytes(1000, 1).data(), 1000, 1);
  h.ep->s.pacing.pacing_rate = 1e9;  // the main budget holds nothing back, a backlog's neither
  h.ep->s.pacing.backlog_gain = 1e9 / h.ep->s.rc.rate;
  h.ep->s.pacing.budget = 1e9;
  kvx::sess_pace_send(h.ep, clock_now_us());  // no time has passed: the relay budget was not refilled
  EXPECT_EQ(h.ep->queues[kvx::kQueueMedia].count, 0u);
  size_t bytes = 0;
  for (auto& d : h.io->take_sent()) {
    EXPECT_EQ(d.addr, relay);
    bytes += d.bytes.size();
  }
  EXPECT_DOUBLE_EQ(h.ep->s.pacing.relay_budget, allowance - static_cast<double>(bytes));
}

}  // namespace
