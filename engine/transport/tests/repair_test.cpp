// Repair of lost media: the viewer's requests and their timing under the test clock, and the host's
// answers to loss notices.
#include <gtest/gtest.h>

#include <span>

#include "pair.h"
#include "repair.h"

using namespace kvxtest;

namespace {

constexpr uint64_t kConn = kSoloConn;
const kvx::Addr kRelayAddr = addr("198.51.100.7", 3478);

Bytes notice_tag(const Keys& k, const Bytes& d) {
  uint8_t mac[32];
  kvx::hmac_sha256(mac, std::span<const uint8_t>(k.loss, 32), std::span<const uint8_t>(d.data(), d.size()));
  return Bytes(mac, mac + 8);
}

// A loss notice as the viewer builds it: flags, numbers and (unless left out) the tag.
Bytes notice(const Keys& k, const std::vector<uint64_t>& numbers, uint8_t flags = 0, bool tagged = true) {
  Bytes d(11 + 6 * numbers.size());
  d[0] = kvx::kDgLossNotice;
  kvx::put_u64(d.data() + 1, kConn);
  d[9] = flags;
  d[10] = static_cast<uint8_t>(numbers.size());
  for (size_t i = 0; i < numbers.size(); ++i) kvx::put_u48(d.data() + 11 + 6 * i, numbers[i]);
  if (tagged) {
    Bytes tag = notice_tag(k, d);
    d.insert(d.end(), tag.begin(), tag.end());
  }
  return d;
}

// The numbers of a loss notice the endpoint sent, after checking its form and tag.
std::vector<uint64_t> read_notice(const Keys& k, const Bytes& d) {
  EXPECT_EQ(d[0], kvx::kDgLossNotice);
  EXPECT_EQ(kvx::get_u64(d.data() + 1), kConn);
  EXPECT_EQ(d[9], 0);
  const size_t n = d[10];
  EXPECT_EQ(d.size(), 11 + 6 * n + 8);
  Bytes head(d.begin(), d.end() - 8);
  EXPECT_EQ(notice_tag(k, head), Bytes(d.end() - 8, d.end()));
  std::vector<uint64_t> out;
  for (size_t i = 0; i < n; ++i) out.push_back(kvx::get_u48(d.data() + 11 + 6 * i));
  return out;
}

class ViewerRepair : public SoloSession<2> {
protected:
  TestEndpoint& viewer = ep;

  void arrive(uint64_t pn) { from_peer_numbered(pn, {}); }
  void set_srtt(double us) { viewer.ep->s.rtt.srtt = us; }
  // Runs the repair step and returns the notices it sent.
  std::vector<std::vector<uint64_t>> step() {
    {
      auto l = viewer.lock();
      kvx::repair_tick(viewer.ep, clock_now_us());
    }
    std::vector<std::vector<uint64_t>> out;
    for (auto& d : viewer.io->take_sent()) out.push_back(read_notice(keys, d.bytes));
    return out;
  }
};

TEST_F(ViewerRepair, RequestTimingRepeatAndGiveUp) {
  set_srtt(5'000);  // request interval 1.2 x 5 + 2 = 8 ms; give-up age 80 ms
  arrive(0);
  arrive(2);
  const uint64_t seen = clock_now_us();
  clock.advance_us(1'499);
  EXPECT_TRUE(step().empty());  // the first request waits max(1.5 ms, srtt / 4)
  clock.advance_us(1);
  EXPECT_EQ(step(), (std::vector<std::vector<uint64_t>>{{1}}));
  std::vector<uint64_t> asked;
  while (clock_now_us() - seen <= 80'000) {
    clock.advance_us(500);
    if (!step().empty()) asked.push_back(clock_now_us() - seen);
  }
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0], 9'500u);
  for (size_t i = 1; i < asked.size(); ++i) EXPECT_EQ(asked[i] - asked[i - 1], 8'000u);
  EXPECT_EQ(viewer.ep->s.rx.repair_count, 0u);  // older than 80 ms: given up
  EXPECT_EQ(viewer.ep->s.counters.lost, 1u);
  EXPECT_EQ(viewer.ep->s.counters.nack_rounds, 1 + asked.size());
  EXPECT_EQ(viewer.ep->s.counters.asked_again, 1 + asked.size());
  EXPECT_EQ(viewer.ep->s.repair.first_requests, 1u);
}

TEST_F(ViewerRepair, RepairsAndLateArrivalsFeedTheStatistics) {
  set_srtt(20'000);
  arrive(0);
  arrive(2);  // 1 missing
  clock.advance_us(5'000);  // due after 1.5 ms (no late arrivals yet), asked for now
  ASSERT_EQ(step().size(), 1u);
  clock.advance_us(3'000);
  arrive(1);  // repaired 8 ms after the gap was seen, 3 ms after it was asked for
  const kvx::RepairStats& st = viewer.ep->s.repair;
  EXPECT_DOUBLE_EQ(st.smoothed_repair, 8'000);
  EXPECT_DOUBLE_EQ(st.smoothed_first_to_repair, 3'000);
  EXPECT_EQ(st.longest_repair, 8'000u);
  EXPECT_EQ(st.largest_late, 0);
  // Repairs come back fast: the interval is 1.5 x 3 + 1 = 5.5 ms instead of 1.2 x 20 + 2 = 26 ms.
  EXPECT_DOUBLE_EQ(kvx::repair_interval_us(viewer.ep), 5'500);

  arrive(4);  // 3 missing, and it comes late without having been asked for
  clock.advance_us(4'000);
  arrive(3);
  EXPECT_DOUBLE_EQ(st.largest_late, 4'000);
  EXPECT_DOUBLE_EQ(st.smoothed_repair, 8'000);  // not a repair
  arrive(6);  // the next first request waits max(1.5 ms, min(srtt / 4, 1.25 x 4 ms)) = 5 ms
  clock.advance_us(4'999);
  EXPECT_TRUE(step().empty());
  clock.advance_us(1);
  EXPECT_EQ(step(), (std::vector<std::vector<uint64_t>>{{5}}));
}

TEST_F(ViewerRepair, IntervalAndGiveUpAgeFollowTheRoundTrip) {
  struct Case {
    double srtt;
    double interval;
    double give_up;
  } cases[] = {
      {1'000, 4'000, 80'000},      {5'000, 8'000, 80'000},       {6'600, 9'920, 80'000},
      {100'000, 122'000, 360'000}, {180'000, 218'000, 600'000},  {400'000, 482'000, 600'000},
  };
  for (const Case& c : cases) {
    set_srtt(c.srtt);
    EXPECT_DOUBLE_EQ(kvx::repair_interval_us(viewer.ep), c.interval) << c.srtt;
    EXPECT_DOUBLE_EQ(kvx::repair_give_up_us(viewer.ep), c.give_up) << c.srtt;
  }
}

TEST_F(ViewerRepair, LongGapsGoOutInNoticesOf180) {
  arrive(0);
  arrive(182);  // 181 missing
  clock.advance_ms(20);
  auto notices = step();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].size(), 180u);
  EXPECT_EQ(notices[1], std::vector<uint64_t>{181});
  EXPECT_EQ(notices[0].front(), 1u);
  EXPECT_EQ(viewer.ep->s.counters.asked_again, 181u);

  arrive(900);  // 717 missing: only the last 512 are listed
  EXPECT_EQ(viewer.ep->s.rx.repair_count, 181u + 512u);
}

TEST_F(ViewerRepair, AsksForTheMissingTailOfTheNewestFrame) {
  set_srtt(5'000);  // tail requests at most every srtt + 3 = 8 ms
  // Frame 1 of 10 fragments; the last three never come, and no later packet shows the gap.
  for (uint16_t i = 0; i < 7; ++i) {
    Bytes f(kvx::kFragmentHeader);
    kvx::put_u32(f.data(), 1);
    kvx::put_u16(f.data() + 4, i);
    kvx::put_u16(f.data() + 6, 10);
    f[8] = kvx::kFrameKey;
    f.insert(f.end(), kvx::kFragmentData, static_cast<uint8_t>(i));
    from_peer_numbered(i, record(kvx::kRecVideo, f));
  }
  clock.advance_us(2'500);
  EXPECT_TRUE(step().empty());  // the frame has been quiet for only 2.5 ms
  clock.advance_us(1);
  EXPECT_EQ(step(), (std::vector<std::vector<uint64_t>>{{7, 8, 9}}));
  EXPECT_EQ(viewer.ep->s.repair.tail_requests, 1u);
  clock.advance_us(8'000);
  EXPECT_TRUE(step().empty());
  clock.advance_us(1);
  EXPECT_EQ(step(), (std::vector<std::vector<uint64_t>>{{7, 8, 9}}));
}

// A host that has sent reliable packets, and a viewer's loss notices arriving at it.
class HostRepair : public SoloSession<1> {
protected:
  TestEndpoint& host = ep;
  Peer& viewer = peer;
  std::vector<Bytes> sent;  // datagram by packet number

  void SetUp() override {
    SoloSession::SetUp();
    host.ep->s.rtt.srtt = 10'000;
    auto l = host.lock();
    for (int i = 0; i < 4; ++i) {
      const Bytes body(12 + 40, static_cast<uint8_t>(i));
      kvx::sess_queue_record(host.ep, kvx::kQueueUrgent, kvx::kRecSound, body.data(), body.size(), 1);
    }
    kvx::sess_pace_send(host.ep, clock_now_us());
    for (auto& d : host.io->take_sent()) {
      uint64_t pn = 0;
      auto pt = viewer.open(d.bytes, &pn);
      if (pt && records_of(*pt)[0].kind == kvx::kRecSound) sent.resize(pn + 1), sent[pn] = d.bytes;
    }
  }
  // Delivers a notice and one sending pass; returns the datagrams that left.
  std::vector<Bytes> ask(const Bytes& d) { return ask(d, peer_addr); }
  std::vector<Bytes> ask(const Bytes& d, const kvx::Addr& from) {
    inject(d, from);
    auto l = host.lock();
    host.ep->s.pacing.budget = 1e6;  // repairs wait for the byte budget; these tests are not about it
    kvx::sess_pace_send(host.ep, clock_now_us());
    std::vector<Bytes> out;
    for (auto& s : host.io->take_sent()) out.push_back(s.bytes);
    return out;
  }
};

TEST_F(HostRepair, ResendsTheStoredBytesOnlyForATaggedNotice) {
  ASSERT_GE(sent.size(), 4u);
  const uint64_t pn = sent.size() - 2;
  EXPECT_TRUE(ask(notice(keys, {pn}, 0, false)).empty());  // no tag
  Bytes wrong = notice(keys, {pn});
  wrong.back() ^= 1;
  EXPECT_TRUE(ask(wrong).empty());
  Bytes cut = notice(keys, {pn});
  cut.resize(cut.size() - 1);
  EXPECT_TRUE(ask(cut).empty());

  auto out = ask(notice(keys, {pn}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], sent[pn]);  // the same datagram, same number, same bytes
  EXPECT_EQ(host.ep->s.counters.ready_sent, 1u);
  EXPECT_EQ(host.ep->history[pn % kvx::kRingEntries].resend_queued, 0);
}

TEST_F(HostRepair, RelayMarkedNoticesNeedTheRelayAndTheTag) {
  const uint64_t pn = sent.size() - 1;
  // Not through a relay: bit 0 is never accepted, tag or not, even from the viewer's own address.
  EXPECT_TRUE(ask(notice(keys, {pn}, 1, false)).empty());
  EXPECT_TRUE(ask(notice(keys, {pn}, 1)).empty());
  {
    auto l = host.lock();
    kvx::ConnRecord& c = host.ep->conn;
    c.relay_known = 1;
    c.relay = kRelayAddr;
    c.via_relay = 1;
    c.peer = kRelayAddr;
  }
  // Through the relay: an untagged notice is refused even from the relay's address, since anybody
  // can write that address on a datagram; a tagged one from elsewhere is refused too.
  EXPECT_TRUE(ask(notice(keys, {pn}, 1, false), kRelayAddr).empty());
  EXPECT_TRUE(ask(notice(keys, {pn}, 1), peer_addr).empty());
  auto out = ask(notice(keys, {pn}, 1), kRelayAddr);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], sent[pn]);
}

TEST_F(HostRepair, SpacingAgeAndQueueLimits) {
  const uint64_t a = sent.size() - 2, b = sent.size() - 1;
  ASSERT_EQ(ask(notice(keys, {a})).size(), 1u);
  clock.advance_ms(1);
  EXPECT_TRUE(ask(notice(keys, {a})).empty());  // re-sent 1 ms ago; spacing max(2 ms, 0.8 x 10 ms)
  clock.advance_us(7'000);
  EXPECT_EQ(ask(notice(keys, {a})).size(), 1u);

  host.ep->s.rtt.srtt = 100'000;  // age limit 2 x 100 + 560 = 760 ms
  clock.advance_ms(750);
  EXPECT_EQ(ask(notice(keys, {b})).size(), 1u);
  clock.advance_ms(150);
  EXPECT_TRUE(ask(notice(keys, {b})).empty());  // first sent 908 ms ago

  // Unknown numbers (never sent, or overwritten 8192 later) are skipped.
  EXPECT_TRUE(ask(notice(keys, {b + 1, b + kvx::kRingEntries})).empty());
}

// A datagram sent less than the smallest round trip and the viewer's last reported queueing delay
// ago is still on its way (a tail request set off by a pause in the arrivals asks for such ones):
// sent again it would only queue behind itself.
TEST_F(HostRepair, DatagramsStillOnTheWayAreNotSentAgain) {
  const uint64_t pn = sent.size() - 1;
  host.ep->s.rtt.min_rtt = 2'000;
  host.ep->s.report_in.mean_qd_ms = 20;
  clock.advance_us(21'999);
  EXPECT_TRUE(ask(notice(keys, {pn})).empty()) << "sent 21.999 ms ago: 2 ms of round trip and 20 of queue";
  clock.advance_us(1);
  EXPECT_EQ(ask(notice(keys, {pn})).size(), 1u) << "22 ms: overdue";
}

TEST_F(HostRepair, FullRetransmissionQueueStopsTheRequest) {
  host.ep->s.rtt.srtt = 10'000;
  auto l = host.lock();
  kvx::SendQueue& q = host.ep->queues[kvx::kQueueRetransmit];
  while (q.bytes <= kvx::kRetransmitQueueMax) kvx::queue_push(q, kvx::record_new(60'000));
  const uint32_t before = q.count;
  const uint64_t pn = sent.size() - 1;
  Bytes d = notice(keys, {pn - 1, pn});
  kvx::net_on_datagram(host.ep, d.data(), d.size(), peer_addr, clock_now_us());
  EXPECT_EQ(q.count, before);
  EXPECT_EQ(host.ep->history[pn % kvx::kRingEntries].resend_queued, 0);
}

TEST_F(HostRepair, ViewersAndIdleHostsIgnoreNotices) {
  const uint64_t pn = sent.size() - 1;
  {
    auto l = host.lock();
    host.ep->conn.conn_id = kConn + 2;  // another session's notice
  }
  EXPECT_TRUE(ask(notice(keys, {pn})).empty());
  TestEndpoint v(2);
  bring_up(v, kConn, peer_addr, keys);
  v.io->take_sent();
  Bytes d = notice(keys, {0});
  auto l = v.lock();
  kvx::net_on_datagram(v.ep, d.data(), d.size(), peer_addr, clock_now_us());
  EXPECT_EQ(v.ep->queues[kvx::kQueueRetransmit].count, 0u);
}

}  // namespace
