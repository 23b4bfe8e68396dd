// The session functions of the public interface: their return codes, the _to and _if_current
// checks, statistics, backlog, pair material, and the file-transfer wrappers over the engine stand-in.
#include <gtest/gtest.h>

#include <cstring>

#include "blob.h"
#include "fx.h"
#include "pair.h"

using namespace kvxtest;

namespace {

constexpr uint64_t kConn = 0x5e55a001ull;
const kvx::Addr kPeerAddr = addr("192.168.7.20", 4000);

class Api : public ::testing::Test {
protected:
  quil::TestClock clock{13'000'000'000};
  quil::ScopedClock scoped{clock};
  Keys keys;

  static std::vector<Bytes> records(TestEndpoint& t, uint8_t kind) {
    auto l = t.lock();
    std::vector<Bytes> out;
    for (const kvx::SendQueue& q : t.ep->queues)
      for (const kvx::QueuedRecord* r = q.head; r; r = r->next)
        if (!r->retransmission && r->bytes()[0] == kind) out.emplace_back(r->bytes() + 3, r->bytes() + r->length);
    return out;
  }
};

TEST_F(Api, SessionIdsAndEndingOnlyTheCurrentSession) {
  TestEndpoint v(2);
  EXPECT_EQ(sess_current_id(v.ep), 0u);
  v.ep->conn.state = kvx::kStateWaitingPerson;
  EXPECT_EQ(sess_current_id(v.ep), 0u);  // not up until the host's person said yes
  bring_up(v, kConn, kPeerAddr, keys);
  const uint64_t first = sess_current_id(v.ep);
  EXPECT_NE(first, 0u);
  sess_end(v.ep);
  EXPECT_EQ(sess_current_id(v.ep), 0u);
  EXPECT_EQ(v.rec.last_status(KVX_STATUS_ENDED), "сеанс завершён");
  bring_up(v, kConn + 2, kPeerAddr, keys);
  const uint64_t second = sess_current_id(v.ep);
  EXPECT_NE(second, first);
  EXPECT_EQ(sess_end_if_current(v.ep, first), -1);  // meant for the session that ended
  EXPECT_EQ(sess_end_if_current(v.ep, 0), -1);
  EXPECT_TRUE(v.ep->up());
  EXPECT_EQ(sess_end_if_current(v.ep, second), 0);
  EXPECT_FALSE(v.ep->up());
  EXPECT_EQ(v.rec.sessions, (std::vector<int>{1, 0, 1, 0}));
  EXPECT_EQ(sess_end_if_current(nullptr, second), -1);
  EXPECT_EQ(sess_current_id(nullptr), 0u);
}

TEST_F(Api, ControlMessagesAndTheirLimits) {
  TestEndpoint h(1);
  sess_send_control(h.ep, "before", "up");  // no session: dropped, nothing kept for later
  bring_up(h, kConn, kPeerAddr, keys);
  const uint64_t id = sess_current_id(h.ep);
  const size_t before = records(h, kvx::kRecControl).size();  // "fx" from the session start
  const std::string name63(63, 'n'), name64(64, 'n'), value999(999, 'v'), value1000(1000, 'v');
  sess_send_control(h.ep, name63.c_str(), value999.c_str());
  sess_send_control(h.ep, name64.c_str(), "x");
  sess_send_control(h.ep, "x", value1000.c_str());
  sess_send_control(h.ep, nullptr, "x");
  EXPECT_EQ(sess_send_control_to(h.ep, id, "to", "current"), 0);
  EXPECT_EQ(sess_send_control_to(h.ep, id + 1, "to", "another"), -1);
  EXPECT_EQ(sess_send_control_to(h.ep, 0, "to", "none"), -1);
  auto sent = records(h, kvx::kRecControl);
  ASSERT_EQ(sent.size(), before + 2);
  EXPECT_EQ(sent[before], control_body(name63, value999));
  EXPECT_EQ(sent[before + 1], control_body("to", "current"));
}

TEST_F(Api, BlobSendersAnswerTheirCodes) {
  TestEndpoint v(2);
  const Bytes small(10, 1), too_big(1'048'577, 2), biggest(1'048'576, 3);
  EXPECT_EQ(sess_send_blob(v.ep, 9, small.data(), small.size()), -1);  // no session
  EXPECT_EQ(sess_send_text_blob(v.ep, "x"), -1);
  bring_up(v, kConn, kPeerAddr, keys);
  EXPECT_EQ(sess_send_blob(v.ep, 1, small.data(), small.size()), -1);  // kind 1 is for texts
  EXPECT_EQ(sess_send_blob(v.ep, 256, small.data(), small.size()), -1);
  EXPECT_EQ(sess_send_blob(v.ep, 9, too_big.data(), too_big.size()), -1);
  EXPECT_EQ(sess_send_blob(v.ep, 9, nullptr, 5), -1);
  EXPECT_EQ(sess_send_blob(nullptr, 9, small.data(), small.size()), -1);
  EXPECT_EQ(sess_blob_busy(v.ep), 0);
  uint32_t a = 0, b = 0;
  EXPECT_EQ(sess_send_blob_ex(v.ep, 255, biggest.data(), biggest.size(), &a), 0);
  EXPECT_EQ(sess_blob_busy(v.ep), 1);
  EXPECT_EQ(sess_send_blob_ex(v.ep, 9, small.data(), small.size(), &b), -2);
  EXPECT_EQ(b, 0u);
  EXPECT_EQ(sess_send_blob(v.ep, 9, nullptr, 0), -2);
  const std::string long_text(1'048'577, 't');
  EXPECT_EQ(sess_send_text_blob(v.ep, long_text.c_str()), -1);
  EXPECT_EQ(sess_send_text_blob(v.ep, long_text.c_str() + 1), 0);  // exactly 1 MiB replaces the blob
  EXPECT_EQ(sess_blob_state(v.ep, a), -2);
  EXPECT_EQ(sess_blob_state(v.ep, a + 1), 0);
  EXPECT_EQ(v.ep->s.blob_out.kind, 1);
  EXPECT_EQ(v.ep->s.blob_out.piece_count, 1049);
}

TEST_F(Api, InputMarksAndTheirSessionChecks) {
  TestEndpoint v(2);
  InputEvent k{};
  k.kind = 3;
  sess_queue_input(v.ep, &k);  // no session: nothing
  EXPECT_EQ(sess_input_next_seq(v.ep), 0u);
  bring_up(v, kConn, kPeerAddr, keys);
  const uint64_t id = sess_current_id(v.ep);
  EXPECT_EQ(sess_input_unacked_seq(v.ep), sess_input_next_seq(v.ep));  // idle: all of it arrived
  EXPECT_EQ(sess_queue_input_to(v.ep, id + 1, &k), -1);
  EXPECT_EQ(sess_queue_input_to(v.ep, id, nullptr), -1);
  EXPECT_EQ(sess_queue_input_to(v.ep, id, &k), 0);
  EXPECT_EQ(sess_queue_input_to(v.ep, id, &k), 0);
  EXPECT_EQ(sess_input_next_seq(v.ep), 2u);
  EXPECT_EQ(sess_input_unacked_seq(v.ep), 0u);  // behind while the host has not acknowledged
  EXPECT_EQ(sess_input_space(v.ep), 62);
  PadState p{};
  p.buttons = 1;
  EXPECT_EQ(sess_queue_pad_to(v.ep, id, &p), 0);  // the host has not said it takes pads: nothing
  EXPECT_EQ(sess_queue_pad_to(v.ep, id + 1, &p), -1);
  EXPECT_EQ(sess_queue_pad_to(v.ep, id, nullptr), -1);
  EXPECT_EQ(sess_input_next_seq(v.ep), 2u);
}

TEST_F(Api, PairMaterialFromTheSessionOrTheOldestRequest) {
  TestEndpoint h(1);
  uint8_t pair[32], peer[32];
  EXPECT_EQ(sess_pair_material(h.ep, pair, peer), -1);  // nothing to give
  {
    auto l = h.lock();
    for (uint64_t id : {7u, 3u}) {
      // Only one slot by default: the test widens the table as a host with more slots has it.
      h.ep->adm.slot_count = 2;
      kvx::RequestSlot& s = h.ep->adm.slots[id == 7 ? 0 : 1];
      s.conn.conn_id = 100 + id;
      s.request_id = id;
      s.conn.state = kvx::kStateWaitingPerson;
      s.conn.peer_key_known = 1;
      std::memset(s.conn.peer_key, static_cast<int>(id), 32);
      std::memset(s.conn.hs.keys.pair, static_cast<int>(id + 1), 32);
    }
  }
  ASSERT_EQ(sess_pair_material(h.ep, pair, peer), 0);
  EXPECT_EQ(peer[0], 3);  // the lowest request id
  EXPECT_EQ(pair[31], 4);
  bring_up(h, kConn, kPeerAddr, keys);
  EXPECT_EQ(sess_pair_material(h.ep, pair, peer), -1);  // up, but the peer's key is not known
  h.ep->conn.peer_key_known = 1;
  std::memset(h.ep->conn.peer_key, 0x42, 32);
  ASSERT_EQ(sess_pair_material(h.ep, pair, peer), 0);
  EXPECT_EQ(peer[5], 0x42);
  EXPECT_EQ(sess_pair_material(h.ep, nullptr, peer), -1);
  {
    auto l = h.lock();
    for (kvx::RequestSlot& s : h.ep->adm.slots) kvx::conn_wipe(s.conn);
  }
}

TEST_F(Api, StatisticsAndBacklog) {
  TestEndpoint h(1);
  bring_up(h, kConn, kPeerAddr, keys);
  SessionStats st;
  sess_stats(h.ep, &st);
  EXPECT_DOUBLE_EQ(st.rtt_ms, 50);
  EXPECT_EQ(st.min_rtt_ms, 0);  // no sample yet
  EXPECT_EQ(st.local_network, 1u);  // direct to 192.168.x
  EXPECT_EQ(st.via_relay, 0u);
  EXPECT_DOUBLE_EQ(st.target_kbps, 4000);
  EXPECT_DOUBLE_EQ(st.sending_kbps, 8000);
  EXPECT_GT(st.queued_bytes, 0u);  // the "fx" control of the session start

  // 10,000 bytes of video and repairs at 8 Mbit/s: 10 ms.
  {
    auto l = h.lock();
    kvx::queue_push(h.ep->queues[kvx::kQueueMedia], kvx::record_new(6'000));
    kvx::queue_push(h.ep->queues[kvx::kQueueRetransmit], kvx::record_new(4'000));
  }
  EXPECT_DOUBLE_EQ(sess_send_backlog_ms(h.ep), 10);
  {
    // Through a relay of 1 Mbit/s: (35 x 1 + 10,000 - 59,375) x 1000 / 118,750 is below 10 ms;
    // at 100 kbit/s it is (35 + 10,000 - 5,937.5) x 1000 / 11,875 = 345.05 ms.
    auto l = h.lock();
    kvx::ConnRecord& c = h.ep->conn;
    c.via_relay = 1;
    c.relay_rate = 1e6;
  }
  EXPECT_DOUBLE_EQ(sess_send_backlog_ms(h.ep), 10);
  h.ep->conn.relay_rate = 1e5;
  EXPECT_NEAR(sess_send_backlog_ms(h.ep), (35 + 10'000 - 5'937.5) * 1000 / 11'875, 1e-9);
  sess_stats(h.ep, &st);
  EXPECT_EQ(st.via_relay, 1u);
  EXPECT_EQ(st.local_network, 0u);

  TestEndpoint far(2);
  bring_up(far, kConn, addr("203.0.113.9", 4000), keys);
  sess_stats(far.ep, &st);
  EXPECT_EQ(st.local_network, 0u);
  sess_stats(nullptr, &st);
  EXPECT_EQ(sess_send_backlog_ms(nullptr), 0);
}

// The file-transfer wrappers: what they answer without a transfer engine and with the endpoint's own.
class Transfer : public Api {
protected:
  int released = 0;

  TransferItemSpec picture_item() {
    TransferItemSpec s{};
    s.kind = 2;
    s.arg = &released;
    s.release = [](void* arg) { ++*static_cast<int*>(arg); };
    return s;
  }
};

TEST_F(Transfer, WithoutAnEngine) {
  TestEndpoint v(2);
  kvx::transfer_part_detach(v.ep);  // as when the engine could not be created
  bring_up(v, kConn, kPeerAddr, keys);
  EXPECT_EQ(ep_fx_open_stream(v.ep, 1, 0, 0), -22);
  uint8_t buf[8];
  EXPECT_EQ(ep_fx_read(v.ep, 1, buf, sizeof buf, 10), -22);
  EXPECT_EQ(ep_fx_start_save(v.ep, 1, "/tmp", nullptr, nullptr), -22);
  EXPECT_EQ(ep_fx_close_stream(v.ep, 1), 0);
  EXPECT_EQ(ep_fx_announce(v.ep, 1, 1, "", 0, 0), -1);
  TransferItemSpec items[2] = {picture_item(), picture_item()};
  EXPECT_EQ(ep_fx_set_items(v.ep, items, 2), 0u);
  EXPECT_EQ(released, 2);  // nobody keeps them: released at once, exactly once
  EXPECT_EQ(ep_fx_set_items_alt(v.ep, items, 1), 0u);
  EXPECT_EQ(released, 3);
  ep_fx_cancel_save(v.ep, 1);
  ep_fx_cancel_offer(v.ep, 1);
  EXPECT_EQ(ep_fx_ready(v.ep), 0);
}

TEST_F(Transfer, ReadinessAndCodesWithTheEngine) {
  TestEndpoint v(2);
  bring_up(v, kConn, kPeerAddr, keys);
  EXPECT_EQ(ep_fx_ready(v.ep), 0);
  EXPECT_EQ(ep_fx_open_stream(v.ep, 1, 0, 0), -20);  // the peer has not said it takes files
  EXPECT_EQ(ep_fx_start_save(v.ep, 1, "/tmp", nullptr, nullptr), -20);
  EXPECT_EQ(ep_fx_start_save(v.ep, 1, "", nullptr, nullptr), -22);
  EXPECT_EQ(ep_fx_start_save(v.ep, 1, nullptr, nullptr, nullptr), -22);
  Peer host(keys, kConn, true);
  Bytes dg = host.next(record(kvx::kRecControl, control_body("fx", "1")));
  {
    auto l = v.lock();
    kvx::net_on_datagram(v.ep, dg.data(), dg.size(), kPeerAddr, clock_now_us());
  }
  EXPECT_EQ(ep_fx_ready(v.ep), 1);
  const int stream = ep_fx_open_stream(v.ep, 1, 0, 0);  // an unknown offer may hold anything
  EXPECT_GT(stream, 0);
  EXPECT_EQ(ep_fx_close_stream(v.ep, stream), 0);
  ep_set_fx_mask(v.ep, 2);
  EXPECT_EQ(ep_fx_open_stream(v.ep, 1, 0, 0), -5);
  EXPECT_EQ(ep_fx_announce(v.ep, 1, 1, "", 0, 0), -1);  // nothing to announce
  ep_set_fx_enabled(v.ep, 0);
  EXPECT_EQ(kvx::fx_allowed_mask(kvx::fx_engine_of(v.ep)), 0u);
  EXPECT_EQ(ep_fx_announce(v.ep, 1, 1, "", 0, 0), -1);
  ep_set_fx_enabled(v.ep, 1);
  EXPECT_EQ(kvx::fx_allowed_mask(kvx::fx_engine_of(v.ep)), 3u);
}

TEST_F(Transfer, SwitchingAKindOffClearsTheQueuesOfOffersAndTransfers) {
  TestEndpoint h(1);
  bring_up(h, kConn, kPeerAddr, keys);
  const Bytes body(20, 0);
  {
    auto l = h.lock();
    kvx::sess_queue_record(h.ep, kvx::kQueueUrgent, kvx::kRecFxFirst, body.data(), body.size(), 0);
    kvx::sess_queue_record(h.ep, kvx::kQueueUrgent, kvx::kRecFxLast, body.data(), body.size(), 0);
    kvx::sess_queue_record(h.ep, kvx::kQueueUrgent, kvx::kRecText, body.data(), body.size(), 0);
    const Bytes offer(5'000, 1);
    ASSERT_NE(kvx::sess_blob_start(h.ep, 5, offer.data(), offer.size(), clock_now_us()), 0u);
    kvx::blob_give_up(h.ep, clock_now_us());
  }
  EXPECT_EQ(h.ep->queues[kvx::kQueueBlob].count, 5u);
  ep_set_fx_mask(h.ep, 3);  // nothing withdrawn: nothing touched
  EXPECT_EQ(h.ep->queues[kvx::kQueueBlob].count, 5u);
  ep_set_fx_mask(h.ep, 1);  // files withdrawn
  EXPECT_EQ(kvx::fx_allowed_mask(kvx::fx_engine_of(h.ep)), 1u);
  EXPECT_EQ(h.ep->queues[kvx::kQueueBlob].count, 0u);
  EXPECT_EQ(h.ep->queues[kvx::kQueueBlob].bytes, 0u);
  EXPECT_EQ(h.ep->s.blob_out.in_flight, 0);
  EXPECT_TRUE(records(h, kvx::kRecFxFirst).empty());
  EXPECT_TRUE(records(h, kvx::kRecFxLast).empty());
  EXPECT_EQ(records(h, kvx::kRecText).size(), 1u);
  uint64_t bytes = 0;
  uint32_t count = 0;
  for (const kvx::QueuedRecord* r = h.ep->queues[kvx::kQueueUrgent].head; r; r = r->next, ++count) bytes += r->length;
  EXPECT_EQ(h.ep->queues[kvx::kQueueUrgent].bytes, bytes);
  EXPECT_EQ(h.ep->queues[kvx::kQueueUrgent].count, count);

  // Another blob than an offer stays in flight.
  const Bytes app(10, 1);
  ASSERT_EQ(sess_send_blob(h.ep, 9, app.data(), app.size()), 0);
  ep_set_fx_mask(h.ep, 0);
  EXPECT_EQ(sess_blob_busy(h.ep), 1);
}

}  // namespace
