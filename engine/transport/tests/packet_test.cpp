#include <gtest/gtest.h>

#include "harness.h"
#include "reader.h"

using namespace kvxtest;

namespace {

TEST(Reader, BoundsAndStickyError) {
  const uint8_t data[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  kvx::Reader r(data, sizeof data);
  EXPECT_EQ(kvx::reader_read_u8(r), 1);
  EXPECT_EQ(kvx::reader_read_u16(r), 0x0302);
  EXPECT_EQ(kvx::reader_read_u32(r), 0x07060504u);
  EXPECT_EQ(kvx::reader_read_u64(r), 0u);  // 4 bytes left: fails, position kept
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.pos, 7u);
  uint8_t b[2] = {0xee, 0xee};
  EXPECT_EQ(kvx::reader_read_bytes(r, b, 1), -1);  // sticky
  EXPECT_EQ(b[0], 0xee);
  EXPECT_EQ(kvx::reader_read_u8(r), 0);

  kvx::Reader s(data, sizeof data);
  EXPECT_EQ(kvx::reader_read_bytes(s, b, 2), 0);
  EXPECT_EQ(kvx::reader_read_u48(s), 0x080706050403ull);
  EXPECT_EQ(s.remaining(), 3u);
}

class SessionPackets : public ::testing::Test {
protected:
  static constexpr uint64_t kConn = 0x1122334455667789ull;
  quil::TestClock clock{5'000'000'000};
  quil::ScopedClock scoped{clock};
  Keys keys;
  kvx::Addr peer_addr = addr("10.0.0.2", 4000);

  void up(TestEndpoint& t) {
    bring_up(t, kConn, peer_addr, keys);
    t.io->take_sent();
    auto l = t.lock();
    kvx::queue_clear(t.ep->queues[kvx::kQueueUrgent]);  // the "fx" control of the session start
  }
  void deliver(TestEndpoint& t, const Bytes& dg, const kvx::Addr& from) {
    auto l = t.lock();
    kvx::net_on_datagram(t.ep, dg.data(), dg.size(), from, clock_now_us());
  }
  void deliver(TestEndpoint& t, const Bytes& dg) { deliver(t, dg, peer_addr); }
  // Runs the sending pass with a full budget and opens what went out.
  std::vector<Bytes> send_all(TestEndpoint& t, const Peer& p) {
    {
      auto l = t.lock();
      t.ep->s.pacing.budget = 1e9;
      kvx::sess_pace_send(t.ep, clock_now_us());
    }
    std::vector<Bytes> out;
    for (auto& d : t.io->take_sent())
      if (auto pt = p.open(d.bytes)) out.push_back(*pt);
    return out;
  }
};

TEST_F(SessionPackets, DispatcherDropsWhatIsShortMisaddressedOrOutOfSize) {
  TestEndpoint v(2);
  up(v);
  Peer p(keys, kConn, true);
  Peer other(keys, kConn + 2, true);
  Bytes empty = p.packet(0, 1, {});
  ASSERT_EQ(empty.size(), 35u);
  Bytes too_big = p.packet(1, 1, Bytes(1170 - 4, 0));
  ASSERT_EQ(too_big.size(), 1201u);
  struct Case {
    const char* what;
    Bytes dg;
    uint64_t received_after;
  } cases[] = {
      {"8 bytes", Bytes(empty.begin(), empty.begin() + 8), 0},
      {"34 bytes", Bytes(empty.begin(), empty.begin() + 34), 0},
      {"1201 bytes", too_big, 0},
      {"other connection", other.packet(2, 1, {}), 0},
      {"35 bytes, no records", empty, 1},
  };
  for (const Case& c : cases) {
    deliver(v, c.dg);
    EXPECT_EQ(v.ep->s.counters.packets_received, c.received_after) << c.what;
  }
  EXPECT_EQ(v.ep->s.counters.bytes_received, 35u);
  EXPECT_EQ(v.ep->s.rx.highest, 0u);

  // Nothing of type 0x01 is taken while the session is not up.
  v.ep->conn.state = kvx::kStateHandshake;
  deliver(v, p.packet(3, 1, {}));
  EXPECT_EQ(v.ep->s.counters.packets_received, 1u);
}

TEST_F(SessionPackets, ReplayWindowRefusesRepeatsAndTooOldNumbers) {
  TestEndpoint v(2);
  up(v);
  Peer p(keys, kConn, true);
  Bytes hello = p.packet(5, 1, record(kvx::kRecText, text_bytes("once")));
  deliver(v, hello);
  deliver(v, hello);
  EXPECT_EQ(v.rec.texts, std::vector<std::string>{"once"});
  EXPECT_EQ(v.ep->s.counters.replays, 1u);

  deliver(v, p.packet(5000, 1, {}));
  deliver(v, p.packet(2952, 1, record(kvx::kRecText, text_bytes("too old"))));
  deliver(v, p.packet(2953, 1, record(kvx::kRecText, text_bytes("in the window"))));
  EXPECT_EQ(v.ep->s.counters.replays, 2u);
  EXPECT_EQ(v.rec.texts.back(), "in the window");
}

TEST_F(SessionPackets, ForgedPacketLeavesTheWindowAndThePeerAlone) {
  TestEndpoint v(2);
  up(v);
  Peer p(keys, kConn, true);
  deliver(v, p.packet(1, 1, {}));
  Bytes genuine = p.packet(7, 1, record(kvx::kRecText, text_bytes("genuine")));
  Bytes forged = genuine;
  forged[20] ^= 0x40;
  deliver(v, forged, addr("203.0.113.9", 666));
  EXPECT_EQ(v.ep->s.counters.packets_received, 1u);
  EXPECT_EQ(v.ep->conn.peer, peer_addr);
  deliver(v, genuine);
  EXPECT_EQ(v.rec.texts, std::vector<std::string>{"genuine"});
  EXPECT_EQ(v.ep->s.counters.replays, 0u);
}

TEST_F(SessionPackets, GapsGoOnTheRepairListUnlessTheyAreAnOutage) {
  // The frame wait limit is 1.6 x 50 ms + 12 ms = 92 ms at the start; four of them are 368 ms.
  struct Case {
    const char* what;
    uint32_t clock_advance;
    uint32_t listed;
    uint64_t lost;
  } cases[] = {
      {"600 missing: the last 512 are asked for", 1000, 512, 0},
      {"clock moved 300 ms: still repaired", 300'000, 512, 0},
      {"clock moved 400 ms: an outage", 400'000, 0, 600},
  };
  for (const Case& c : cases) {
    TestEndpoint v(2);
    up(v);
    Peer p(keys, kConn, true);
    deliver(v, p.packet(0, 1000, {}));
    const uint64_t now = clock_now_us();
    deliver(v, p.packet(601, 1000 + c.clock_advance, {}));
    const kvx::RxState& rx = v.ep->s.rx;
    EXPECT_EQ(rx.repair_count, c.listed) << c.what;
    EXPECT_EQ(v.ep->s.counters.lost, c.lost) << c.what;
    EXPECT_EQ(rx.highest, 601u);
    if (c.listed) {
      EXPECT_EQ(rx.repair[0].pn, 89u);
      EXPECT_EQ(rx.repair[511].pn, 600u);
      EXPECT_EQ(rx.repair[0].detected, now);
      EXPECT_EQ(rx.repair[0].next_request, now + 1500);  // no late arrivals seen yet: 1.5 ms
    }
    // A late packet at or below the highest is taken off the list.
    deliver(v, p.packet(300, 1000, {}));
    EXPECT_EQ(rx.repair_count, c.listed ? c.listed - 1 : 0) << c.what;
  }
}

TEST_F(SessionPackets, PeerMovesOnlyOnANewerAuthenticPacket) {
  const kvx::Addr moved = addr("198.51.100.7", 5000);
  const kvx::Addr relay = addr("192.0.2.50", 21701);
  struct Case {
    const char* what;
    bool via_relay;
    uint64_t pn;  // after packet 10 was seen
    kvx::Addr from;
    kvx::Addr expect_peer;
    const char* log;
  } cases[] = {
      {"newer packet from a new address", false, 11, moved, moved, "peer moved to 198.51.100.7:5000\n"},
      {"older packet from a new address", false, 9, moved, peer_addr, nullptr},
      {"through the relay the peer stays", true, 11, moved, relay, nullptr},
      {"moving onto the relay", false, 11, relay, relay, "peer moved to 192.0.2.50:21701 (relay)\n"},
  };
  for (const Case& c : cases) {
    TestEndpoint v(2);
    up(v);
    {
      auto l = v.lock();
      v.ep->conn.relay_known = 1;
      v.ep->conn.relay = relay;
      if (c.via_relay) {
        v.ep->conn.via_relay = 1;
        v.ep->conn.peer = relay;
      }
    }
    Peer p(keys, kConn, true);
    deliver(v, p.packet(10, 1, {}), v.ep->conn.peer);
    testing::internal::CaptureStderr();
    deliver(v, p.packet(c.pn, 1, {}), c.from);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(v.ep->conn.peer, c.expect_peer) << c.what;
    EXPECT_EQ(v.ep->s.counters.packets_received, 2u) << c.what;
    if (c.log) {
      EXPECT_NE(err.find(c.log), std::string::npos) << err;
      EXPECT_EQ(v.ep->s.pacing.route_change, clock_now_us());
    } else {
      EXPECT_EQ(err.find("peer moved"), std::string::npos) << c.what;
    }
  }
}

TEST_F(SessionPackets, PeerEndedStopsThePacket) {
  TestEndpoint v(2);
  up(v);
  Peer p(keys, kConn, true);
  Bytes recs = record(kvx::kRecText, text_bytes("before"));
  for (uint8_t b : record(kvx::kRecPeerEnded, {})) recs.push_back(b);
  for (uint8_t b : record(kvx::kRecText, text_bytes("after"))) recs.push_back(b);
  deliver(v, p.next(recs));
  EXPECT_EQ(v.rec.texts, std::vector<std::string>{"before"});
  EXPECT_EQ(v.ep->conn.state, kvx::kStateIdle);
  EXPECT_EQ(v.rec.sessions, (std::vector<int>{1, 0}));
  EXPECT_EQ(v.rec.last_status(KVX_STATUS_ENDED), "удалённая сторона завершила сеанс");
  EXPECT_TRUE(v.io->take_sent().empty());  // the peer ended it: nothing is sent back
}

TEST_F(SessionPackets, TextsReachTheAppWhole) {
  TestEndpoint v(2);
  up(v);
  Peer p(keys, kConn, true);
  const std::string longest(1162, 'x');
  Bytes dg = p.next(record(kvx::kRecText, text_bytes(longest)));
  EXPECT_EQ(dg.size(), 1200u);  // a plaintext of 1169 bytes fills the largest datagram
  deliver(v, dg);
  deliver(v, p.next(record(kvx::kRecText, {})));
  ASSERT_EQ(v.rec.texts.size(), 2u);
  EXPECT_EQ(v.rec.texts[0], longest);
  EXPECT_EQ(v.rec.texts[1], "");
}

TEST_F(SessionPackets, RecordRunningPastThePacketEndsTheWalk) {
  TestEndpoint v(2);
  up(v);
  Peer p(keys, kConn, true);
  Bytes recs = record(kvx::kRecText, text_bytes("kept"));
  Bytes bad = record(kvx::kRecText, text_bytes("cut"));
  bad[1] = 200;  // claims 200 bytes
  recs.insert(recs.end(), bad.begin(), bad.end());
  deliver(v, p.next(recs));
  EXPECT_EQ(v.rec.texts, std::vector<std::string>{"kept"});
}

TEST_F(SessionPackets, PingIsAnsweredWithItsReceiveTime) {
  TestEndpoint h(1);
  up(h);
  Peer p(keys, kConn, false);
  Bytes ping(12);
  kvx::put_u32(ping.data(), 7);
  kvx::put_u64(ping.data() + 4, 123456);
  deliver(h, p.next(record(kvx::kRecPing, ping)));
  const uint64_t received = clock_now_us();
  clock.advance_ms(1);
  auto sent = send_all(h, p);
  ASSERT_EQ(sent.size(), 1u);
  auto recs = records_of(sent[0]);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].kind, kvx::kRecPong);
  ASSERT_EQ(recs[0].body.size(), 20u);
  EXPECT_EQ(kvx::get_u32(recs[0].body.data()), 7u);
  EXPECT_EQ(kvx::get_u64(recs[0].body.data() + 4), 123456u);
  EXPECT_EQ(kvx::get_u64(recs[0].body.data() + 12), received);
}

TEST_F(SessionPackets, PongsFeedTheRoundTripEstimator) {
  TestEndpoint v(2);
  up(v);
  Peer p(keys, kConn, true);
  auto pong = [&](uint32_t id, uint64_t echoed, uint64_t peer_rx) {
    Bytes b(20);
    kvx::put_u32(b.data(), id);
    kvx::put_u64(b.data() + 4, echoed);
    kvx::put_u64(b.data() + 12, peer_rx);
    deliver(v, p.next(record(kvx::kRecPong, b)));
  };
  auto commit = [&] {
    auto l = v.lock();
    kvx::rtt_commit_sample(v.ep);
  };
  const kvx::RttState& t = v.ep->s.rtt;
  v.ep->s.rtt.ping_counter = 20;
  const uint64_t now = clock_now_us();

  pong(9, now - 1000, 0);  // 11 behind the last ping: ignored
  pong(12, now + 5, 0);    // echoes a time in the future: ignored
  EXPECT_FALSE(t.pending.pending);

  // Two pongs in one round: only the newer one is committed.
  pong(17, now - 40'000, 900'000'000);
  pong(18, now - 30'000, 900'000'000);
  commit();
  EXPECT_EQ(t.srtt, 30'000);
  EXPECT_EQ(t.rttvar, 15'000);
  EXPECT_EQ(t.min_rtt, 30'000);
  EXPECT_EQ(t.clock_offset, 900'000'000.0 - (static_cast<double>(now - 30'000) + static_cast<double>(now)) / 2);

  pong(18, now - 10'000, 0);  // not newer than the last accepted
  pong(16, now - 10'000, 0);
  EXPECT_FALSE(t.pending.pending);

  pong(19, now - 50'000, 0);
  commit();
  EXPECT_EQ(t.rttvar, 0.75 * 15'000 + 0.25 * 20'000);
  EXPECT_EQ(t.srtt, 0.875 * 30'000 + 0.125 * 50'000);
  EXPECT_EQ(t.min_rtt, 30'000);
  // The offset stays with the sample of the shortest round trip.
  EXPECT_EQ(t.clock_offset, 900'000'000.0 - (static_cast<double>(now - 30'000) + static_cast<double>(now)) / 2);
}

TEST_F(SessionPackets, SoundIsHandedOnInTheViewersClock) {
  TestEndpoint v(2);
  up(v);
  v.ep->s.rtt.clock_offset = 250'000;
  Peer p(keys, kConn, true);
  Bytes body(12);
  kvx::put_u32(body.data(), 5);
  kvx::put_u64(body.data() + 4, 1'000'000);
  body.insert(body.end(), {0xaa, 0xbb, 0xcc});
  deliver(v, p.next(record(kvx::kRecSound, body)));
  deliver(v, p.next(record(kvx::kRecSound, Bytes(11, 0))));  // too short: skipped
  ASSERT_EQ(v.rec.sounds.size(), 1u);
  EXPECT_EQ(v.rec.sounds[0].data, (Bytes{0xaa, 0xbb, 0xcc}));
  EXPECT_EQ(v.rec.sounds[0].seq, 5u);
  EXPECT_EQ(v.rec.sounds[0].capture, 750'000);

  // Whatever capture time the host sends, the local one stays within int64.
  const struct {
    uint64_t capture;
    double offset;
    int64_t local;
  } edges[] = {
      {UINT64_MAX, 250'000, INT64_MAX},
      {uint64_t{1} << 63, 0, INT64_MAX},
      {0, 1e19, INT64_MIN},
      {0, -1e19, INT64_MAX},
  };
  for (const auto& e : edges) {
    v.ep->s.rtt.clock_offset = e.offset;
    kvx::put_u64(body.data() + 4, e.capture);
    deliver(v, p.next(record(kvx::kRecSound, body)));
    EXPECT_EQ(v.rec.sounds.back().capture, e.local) << e.capture << " " << e.offset;
  }
}

TEST_F(SessionPackets, QueueingDelayIsMeasuredAgainstTheSmallestOffset) {
  TestEndpoint v(2);
  up(v);
  Peer p(keys, kConn, true);
  const uint32_t c0 = 1'000'000;
  deliver(v, p.packet(0, c0, {}));
  clock.advance_ms(30);  // 30 ms later, sent 5 ms later: 25 ms of queueing
  deliver(v, p.packet(2, c0 + 5000, {}));
  const kvx::RxState& rx = v.ep->s.rx;
  EXPECT_EQ(rx.qd_count, 2u);
  EXPECT_EQ(rx.qd_sum, 25'000);
  EXPECT_EQ(rx.qd_max, 25'000);
  EXPECT_EQ(rx.qd_min, 0);
  EXPECT_EQ(rx.last_late_burst, clock_now_us());
  deliver(v, p.packet(1, c0, {}));  // late, not the newest: no sample
  EXPECT_EQ(v.ep->s.counters.packets_received, 3u);
  EXPECT_EQ(rx.qd_count, 2u);
}

// Clocks that differ by about 2^31 µs: the offsets of ordinary packets straddle the signed 32-bit
// boundary, and still only the queueing they saw is measured.
TEST_F(SessionPackets, QueueingDelaySurvivesClocksHalfTheRangeApart) {
  TestEndpoint v(2);
  up(v);
  Peer p(keys, kConn, true);
  const uint32_t c0 = static_cast<uint32_t>(clock_now_us()) - 0x7FFFFF00u;  // an offset just below 2^31
  deliver(v, p.packet(0, c0, {}));
  clock.advance_ms(30);  // 25 ms of queueing carries the offset past 2^31
  deliver(v, p.packet(1, c0 + 5000, {}));
  clock.advance_ms(10);  // sent 40 ms after the first, no queueing
  deliver(v, p.packet(2, c0 + 40'000, {}));
  const kvx::RxState& rx = v.ep->s.rx;
  EXPECT_EQ(rx.qd_count, 3u);
  EXPECT_EQ(rx.qd_max, 25'000);
  EXPECT_EQ(rx.qd_sum, 25'000);
  EXPECT_EQ(rx.qd_min, 0);
}

TEST_F(SessionPackets, SmallRecordsShareAPacketAndReliableOnesTravelAlone) {
  TestEndpoint h(1);
  up(h);
  Peer p(keys, kConn, false);
  {
    auto l = h.lock();
    kvx::sess_queue_record(h.ep, kvx::kQueueUrgent, kvx::kRecText, text_bytes("a").data(), 1, 0);
    kvx::sess_queue_record(h.ep, kvx::kQueueUrgent, kvx::kRecSound, Bytes(40, 1).data(), 40, 1);
    kvx::sess_queue_record(h.ep, kvx::kQueueUrgent, kvx::kRecText, text_bytes("b").data(), 1, 0);
    kvx::sess_queue_record(h.ep, kvx::kQueueUrgent, kvx::kRecText, text_bytes("c").data(), 1, 0);
    EXPECT_EQ(kvx::sess_queue_record(h.ep, kvx::kQueueUrgent, kvx::kRecText, Bytes(1163).data(), 1163, 0), 0u);
    EXPECT_EQ(kvx::sess_queue_record(h.ep, kvx::kQueueUrgent, kvx::kRecText, Bytes(1162).data(), 1162, 0), 1165u);
  }
  auto raw_before = h.ep->s.next_pn;
  {
    auto l = h.lock();
    h.ep->s.pacing.budget = 1e9;
    kvx::sess_pace_send(h.ep, clock_now_us());
  }
  auto sent = h.io->take_sent();
  ASSERT_EQ(sent.size(), 4u);
  std::vector<std::vector<uint8_t>> kinds;
  for (auto& d : sent) {
    auto pt = p.open(d.bytes);
    ASSERT_TRUE(pt);
    std::vector<uint8_t> k;
    for (auto& r : records_of(*pt)) k.push_back(r.kind);
    kinds.push_back(k);
  }
  EXPECT_EQ(kinds[0], (std::vector<uint8_t>{kvx::kRecText}));  // the sound record is next: it goes alone
  EXPECT_EQ(kinds[1], (std::vector<uint8_t>{kvx::kRecSound}));
  EXPECT_EQ(kinds[2], (std::vector<uint8_t>{kvx::kRecText, kvx::kRecText}));  // the 1165-byte one does not fit
  EXPECT_EQ(kinds[3], (std::vector<uint8_t>{kvx::kRecText}));
  EXPECT_EQ(sent[3].bytes.size(), 1200u);
  EXPECT_EQ(h.ep->s.next_pn, raw_before + 4);

  // The reliable packet is stored as sent; the host's delivery ring has every packet.
  const uint64_t sound_pn = raw_before + 1;
  const kvx::HistoryEntry& e = h.ep->history[sound_pn % kvx::kRingEntries];
  EXPECT_TRUE(e.valid);
  EXPECT_EQ(e.pn, sound_pn);
  EXPECT_EQ(Bytes(e.datagram, e.datagram + e.length), sent[1].bytes);
  EXPECT_FALSE(h.ep->history[raw_before % kvx::kRingEntries].valid);
  uint64_t total = 0;
  for (int i = 0; i < 4; ++i) {
    total += sent[static_cast<size_t>(i)].bytes.size();
    const kvx::DeliveryEntry& d = h.ep->delivery[(raw_before + static_cast<uint64_t>(i)) % kvx::kRingEntries];
    EXPECT_EQ(d.pn, raw_before + static_cast<uint64_t>(i));
    EXPECT_EQ(d.bytes_so_far, total);
  }
}

TEST_F(SessionPackets, RetransmissionResendsTheStoredBytes) {
  TestEndpoint h(1);
  up(h);
  Peer p(keys, kConn, false);
  {
    auto l = h.lock();
    kvx::sess_queue_record(h.ep, kvx::kQueueMedia, kvx::kRecVideo, Bytes(500, 9).data(), 500, 1);
  }
  auto first = send_all(h, p);
  ASSERT_EQ(first.size(), 1u);
  const kvx::HistoryEntry& e = h.ep->history[0];
  ASSERT_TRUE(e.valid);
  const Bytes stored(e.datagram, e.datagram + e.length);
  clock.advance_ms(40);
  {
    auto l = h.lock();
    kvx::QueuedRecord* r = kvx::record_new(e.length);
    std::copy(e.datagram, e.datagram + e.length, r->bytes());
    r->retransmission = true;
    r->repeats = e.pn;
    r->deadline = clock_now_us() + 160'000;
    h.ep->history[0].resend_queued = 1;
    kvx::queue_push(h.ep->queues[kvx::kQueueRetransmit], r);
    h.ep->s.pacing.budget = 1e9;
    kvx::sess_pace_send(h.ep, clock_now_us());
  }
  auto again = h.io->take_sent();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].bytes, stored);  // the same packet number and bytes: never sealed twice
  EXPECT_EQ(again[0].addr, peer_addr);
  EXPECT_EQ(h.ep->s.counters.ready_sent, 1u);
  EXPECT_EQ(h.ep->history[0].resend_queued, 0);
  EXPECT_EQ(h.ep->s.next_pn, 1u);
}

// KORVEX_DROP=1 drops every session packet on purpose (tests of repair), but never a handshake.
TEST(DropSetting, DropsSessionPacketsButNotHandshakeDatagrams) {
  quil::TestClock clock;
  quil::ScopedClock scoped(clock);
  Keys keys;
  kvx::EngineSettings drop_all;
  drop_all.drop = 1;
  TestEndpoint v(2, drop_all);
  bring_up(v, 0x51, addr("10.0.0.2", 4000), keys);
  {
    auto l = v.lock();
    for (int i = 0; i < 20; ++i) kvx::sess_queue_record(v.ep, kvx::kQueueUrgent, kvx::kRecText, Bytes(600).data(), 600, 0);
    v.ep->s.pacing.budget = 1e9;
    kvx::sess_pace_send(v.ep, clock_now_us());
  }
  EXPECT_TRUE(v.io->take_sent().empty());
  EXPECT_EQ(v.ep->s.counters.datagrams_sent, 20u);  // counted as sent all the same
  EXPECT_EQ(v.ep->s.next_pn, 20u);

  // The attempt's hellos still leave.
  ConnectRequest r{};
  r.address = 1;
  ASSERT_EQ(ep_connect(v.ep, &r), 0);
  {
    auto l = v.lock();
    v.ep->conn.state = kvx::kStateConnecting;
    v.ep->conn.candidates[0] = addr("10.0.0.3", 7000);
    v.ep->conn.candidate_count = 1;
    kvx::net_tick(v.ep, clock_now_us());
  }
  auto sent = v.io->take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes[0], kvx::kDgHello);
}

}  // namespace
