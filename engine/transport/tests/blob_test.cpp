// Messages (blobs): piece framing at its edges, acknowledgements, assembly, replacement, give-up, the
// offer watermark, and what becomes of late pieces of older messages.
#include <gtest/gtest.h>

#include <map>

#include "blob.h"
#include "pair.h"

using namespace kvxtest;

namespace {

Bytes piece(uint32_t number, uint8_t kind, uint16_t index, uint16_t count, uint32_t total, const Bytes& data) {
  Bytes b(13);
  kvx::put_u32(b.data(), number);
  b[4] = kind;
  kvx::put_u16(b.data() + 5, index);
  kvx::put_u16(b.data() + 7, count);
  kvx::put_u32(b.data() + 9, total);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// The pieces of a whole message, as a sender cuts it.
std::vector<Bytes> pieces_of(uint32_t number, uint8_t kind, const Bytes& msg) {
  const uint16_t count = static_cast<uint16_t>(kvx::blob_piece_count(msg.size()));
  std::vector<Bytes> out;
  for (uint16_t i = 0; i < count; ++i) {
    const size_t from = i * 1000u, to = std::min(msg.size(), from + 1000);
    out.push_back(piece(number, kind, i, count, static_cast<uint32_t>(msg.size()),
                        Bytes(msg.begin() + static_cast<long>(from), msg.begin() + static_cast<long>(to))));
  }
  return out;
}

Bytes pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
  return b;
}

class BlobReceive : public SoloSession<2> {
protected:
  void deliver(const Bytes& body) { from_peer(record(kvx::kRecBlobPiece, body)); }
  // The acknowledgements queued since the last call, as (number, index).
  std::vector<std::pair<uint32_t, uint16_t>> acks() {
    std::vector<std::pair<uint32_t, uint16_t>> out;
    for (const Bytes& b : take_records(kvx::kRecBlobAck)) out.emplace_back(kvx::get_u32(b.data()), kvx::get_u16(b.data() + 4));
    return out;
  }
};

TEST_F(BlobReceive, MalformedPiecesAreNeitherAcknowledgedNorKept) {
  const Bytes k1000 = pattern(1000), k1 = pattern(1);
  const Bytes bad[] = {
      piece(1, 9, 0, 2, 1000, k1000),        // count disagrees with the total
      piece(1, 9, 0, 0, 0, {}),              // no pieces
      piece(1, 9, 2, 2, 1001, k1),           // index past the count
      piece(1, 9, 0, 2, 1001, pattern(999)), // a piece before the last is short
      piece(1, 9, 1, 2, 1001, pattern(2)),   // the last piece is too long for the total
      piece(1, 9, 0, 1050, 1'048'577, k1000),  // more than 1 MiB
      piece(1, 9, 0, 1, 1001, pattern(1001)),  // a piece above 1000 bytes
      Bytes(12, 0),                            // a short header
  };
  for (const Bytes& b : bad) deliver(b);
  EXPECT_TRUE(acks().empty());
  EXPECT_EQ(ep.ep->s.rel.in.assembling, 0);
  EXPECT_TRUE(ep.rec.blobs.empty());
}

TEST_F(BlobReceive, EdgeSizesAssembleWhateverTheOrderAndDuplicates) {
  const size_t sizes[] = {0, 1, 999, 1000, 1001, 2000, 1'048'576};
  uint32_t number = 1;
  for (size_t size : sizes) {
    const Bytes msg = pattern(size, static_cast<uint8_t>(size));
    auto parts = pieces_of(number, 7, msg);
    EXPECT_EQ(parts.size(), size == 0 ? 1 : (size + 999) / 1000) << size;
    // Last piece first, then all of them in order with every piece twice.
    deliver(parts.back());
    for (const Bytes& p : parts) {
      deliver(p);
      deliver(p);
    }
    ASSERT_EQ(ep.rec.blobs.size(), number) << size;
    EXPECT_EQ(ep.rec.blobs.back().kind, 7u);
    EXPECT_EQ(ep.rec.blobs.back().data, msg) << size;
    EXPECT_EQ(acks().size(), 2 * parts.size() + 1) << size;  // every well-formed piece, duplicates too
    ++number;
  }
}

TEST_F(BlobReceive, TextsGoToOnText) {
  const std::string text = "привет, clipboard";
  for (const Bytes& p : pieces_of(3, 1, text_bytes(text))) deliver(p);
  ASSERT_EQ(ep.rec.texts.size(), 1u);
  EXPECT_EQ(ep.rec.texts[0], text);
  EXPECT_TRUE(ep.rec.blobs.empty());
}

TEST_F(BlobReceive, LatePiecesOfOlderMessagesKeepTheNewerAssembly) {
  const Bytes seven = pattern(3000, 7), eight = pattern(2500, 8);
  auto p7 = pieces_of(7, 9, seven), p8 = pieces_of(8, 9, eight);
  deliver(p8[0]);
  deliver(p8[1]);
  deliver(p7[2]);  // late: message 7 was given up or replaced at the sender
  deliver(p7[0]);
  EXPECT_EQ(ep.ep->s.rel.in.number, 8u);
  deliver(p8[2]);
  ASSERT_EQ(ep.rec.blobs.size(), 1u);
  EXPECT_EQ(ep.rec.blobs[0].data, eight);
  // Pieces of 8 or of 7 arriving after 8 was delivered deliver nothing a second time.
  for (const Bytes& p : p8) deliver(p);
  for (const Bytes& p : p7) deliver(p);
  EXPECT_EQ(ep.rec.blobs.size(), 1u);
  EXPECT_EQ(acks().size(), 3 + 2 + 3 + 3u);  // all of them acknowledged all the same
  // A newer message still goes through, across the wrap of the 32-bit numbers too.
  ep.ep->s.rel.in.last_delivered = 0xffffffffu;
  for (const Bytes& p : pieces_of(0, 9, seven)) deliver(p);
  EXPECT_EQ(ep.rec.blobs.size(), 2u);
}

TEST_F(BlobReceive, OffersStopArrivingWhenTransfersAreSwitchedOff) {
  auto offer = pieces_of(4, 5, pattern(2500));
  deliver(offer[0]);
  EXPECT_EQ(ep.ep->s.rel.in.assembling, 1);
  ep_set_fx_enabled(ep.ep, 0);
  EXPECT_EQ(ep.ep->s.rel.in.assembling, 0);
  acks();
  deliver(offer[1]);
  deliver(offer[2]);
  EXPECT_EQ(acks().size(), 2u);  // acknowledged, so the sender stops repeating them
  EXPECT_EQ(ep.ep->s.rel.in.assembling, 0);  // but never assembled
  // Other kinds are not held back.
  for (const Bytes& p : pieces_of(5, 9, pattern(10))) deliver(p);
  EXPECT_EQ(ep.rec.blobs.size(), 1u);
}

TEST_F(BlobReceive, ACallbackThatEndsTheSessionDoesNotPullTheMessageAway) {
  struct Ctx {
    Endpoint* ep;
    Bytes seen;
  } ctx{ep.ep, {}};
  {
    auto l = ep.lock();
    ep.ep->cfg.user = &ctx;
    ep.ep->cfg.on_session = nullptr;
    ep.ep->cfg.on_status = nullptr;
    ep.ep->cfg.on_blob = [](void* u, uint32_t, const uint8_t* d, uint64_t n) {
      auto* c = static_cast<Ctx*>(u);
      sess_end(c->ep);  // resets the session, and with it the message state
      c->seen.assign(d, d + n);
    };
  }
  const Bytes msg = pattern(4321);
  for (const Bytes& p : pieces_of(11, 9, msg)) deliver(p);
  EXPECT_EQ(ctx.seen, msg);
  EXPECT_FALSE(ep.ep->up());
}

// The sending side, with the peer's acknowledgements written by the test.
class BlobSend : public BlobReceive {
protected:
  void SetUp() override {
    BlobReceive::SetUp();
    ep.ep->s.pacing.pacing_rate = 1e9;  // the byte budget never holds a piece back here
  }
  struct Piece {
    uint32_t number;
    uint8_t kind;
    uint16_t index, count;
    uint32_t total;
    Bytes data;
  };
  // One timer round; returns the pieces that left.
  std::vector<Piece> round(uint64_t advance_us = 1'000) {
    clock.advance_us(advance_us);
    {
      auto l = ep.lock();
      kvx::net_tick(ep.ep, clock_now_us());
    }
    std::vector<Piece> out;
    for (auto& d : ep.io->take_sent()) {
      auto pt = peer.open(d.bytes);
      if (!pt) continue;
      for (auto& r : records_of(*pt)) {
        if (r.kind != kvx::kRecBlobPiece) continue;
        const uint8_t* b = r.body.data();
        out.push_back({kvx::get_u32(b), b[4], kvx::get_u16(b + 5), kvx::get_u16(b + 7), kvx::get_u32(b + 9),
                       Bytes(r.body.begin() + 13, r.body.end())});
      }
    }
    return out;
  }
  void ack(uint32_t number, uint16_t index) {
    Bytes body(6);
    kvx::put_u32(body.data(), number);
    kvx::put_u16(body.data() + 4, index);
    from_peer(record(kvx::kRecBlobAck, body));
  }
};

TEST_F(BlobSend, FramingAtTheEdges) {
  struct Case {
    size_t size;
    std::vector<size_t> lengths;  // first and last piece lengths and the count
    size_t count;
  } cases[] = {
      {0, {0, 0}, 1}, {1000, {1000, 1000}, 1}, {1001, {1000, 1}, 2}, {1'048'576, {1000, 576}, 1049},
  };
  for (const Case& c : cases) {
    const Bytes msg = pattern(c.size, 3);
    uint32_t number = 0;
    ASSERT_EQ(sess_send_blob_ex(ep.ep, 200, msg.data(), msg.size(), &number), 0);
    std::map<uint16_t, Piece> got;
    for (int i = 0; i < 100 && got.size() < c.count; ++i) {
      for (Piece& p : round()) {
        got.emplace(p.index, p);
        ack(p.number, p.index);
      }
    }
    ASSERT_EQ(got.size(), c.count) << c.size;
    Bytes joined;
    for (auto& [index, p] : got) {
      EXPECT_EQ(p.number, number);
      EXPECT_EQ(p.kind, 200);
      EXPECT_EQ(p.count, c.count);
      EXPECT_EQ(p.total, c.size);
      joined.insert(joined.end(), p.data.begin(), p.data.end());
    }
    EXPECT_EQ(got.begin()->second.data.size(), c.lengths[0]);
    EXPECT_EQ(got.rbegin()->second.data.size(), c.lengths[1]);
    EXPECT_EQ(joined, msg);
    EXPECT_EQ(sess_blob_state(ep.ep, number), 1) << c.size;
    EXPECT_EQ(sess_blob_busy(ep.ep), 0);
  }
  const Bytes too_big(1'048'577);
  EXPECT_EQ(sess_send_blob(ep.ep, 200, too_big.data(), too_big.size()), -1);
}

TEST_F(BlobSend, RepeatsUnacknowledgedPiecesThenGivesUp) {
  ep.ep->s.rtt.srtt = 100'000;  // retry after max(60 ms, 1.5 x 100 + 20) = 170 ms
  const Bytes msg = pattern(60'000);
  uint32_t number = 0;
  ASSERT_EQ(sess_send_blob_ex(ep.ep, 9, msg.data(), msg.size(), &number), 0);
  auto first = round();
  EXPECT_EQ(first.size(), 24u);  // at most 24 pieces are queued per step
  for (const Piece& p : first) ack(number, p.index);
  std::map<uint16_t, int> sends;
  uint64_t elapsed = 0;
  for (; elapsed < 169'000; elapsed += 1'000)
    for (Piece& p : round()) ++sends[p.index];
  EXPECT_EQ(sends.size(), 60u - 24u);  // each unacknowledged piece once, the acknowledged ones never
  for (auto& [index, n] : sends) EXPECT_EQ(n, 1) << index;
  EXPECT_EQ(sends.begin()->first, 24);
  std::map<uint16_t, int> again;
  for (int i = 0; i < 40; ++i)
    for (Piece& p : round()) ++again[p.index];
  EXPECT_TRUE(again.count(24));  // repeated once 170 ms had passed
  EXPECT_FALSE(again.count(0));
  EXPECT_EQ(sess_blob_state(ep.ep, number), 0);
  EXPECT_EQ(ep.ep->s.counters.blob_pieces_sent, 24 + 36 + again.size());

  // Only the sender's step, so that 8 s of the peer's silence do not end the session first.
  auto give_up_step = [&](uint64_t advance_us) {
    clock.advance_us(advance_us);
    auto l = ep.lock();
    kvx::blob_give_up(ep.ep, clock_now_us());
  };
  give_up_step(20'000'000 - 210'000);
  EXPECT_EQ(sess_blob_state(ep.ep, number), 0);  // 20 s exactly: still in flight
  give_up_step(1);
  EXPECT_EQ(sess_blob_state(ep.ep, number), -1);  // given up
  EXPECT_EQ(sess_blob_busy(ep.ep), 0);
}

TEST_F(BlobSend, ReplacedMessagesAreReportedAsReplaced) {
  const Bytes msg = pattern(3000);
  uint32_t first = 0, second = 0;
  ASSERT_EQ(sess_send_blob_ex(ep.ep, 9, msg.data(), msg.size(), &first), 0);
  EXPECT_EQ(sess_send_blob(ep.ep, 9, msg.data(), msg.size()), -2);  // one in flight at a time
  auto sent = round();
  ASSERT_EQ(sent.size(), 3u);
  ack(first, 0);
  ack(first, 1);
  ASSERT_EQ(sess_send_text_blob(ep.ep, "replaces it"), 0);
  ack(first, 2);  // the last acknowledgement of the replaced message comes too late
  EXPECT_EQ(sess_blob_state(ep.ep, first), -2);
  second = first + 1;
  EXPECT_EQ(sess_blob_state(ep.ep, second), 0);
  auto pieces = round();
  ASSERT_EQ(pieces.size(), 1u);  // the replaced message's last piece is not repeated
  EXPECT_EQ(pieces[0].number, second);
  EXPECT_EQ(pieces[0].kind, 1);
  EXPECT_EQ(pieces[0].data, text_bytes("replaces it"));
  ack(second, 0);
  EXPECT_EQ(sess_blob_state(ep.ep, second), 1);
  EXPECT_EQ(sess_blob_state(ep.ep, first), -2);
  EXPECT_EQ(sess_blob_state(ep.ep, 0), -1);  // 0 is never a message
  EXPECT_EQ(sess_blob_state(ep.ep, second + 1), -1);
}

TEST_F(BlobSend, EndedMessagesLeaveNoPiecesQueued) {
  const kvx::SendQueue& q = ep.ep->queues[kvx::kQueueBlob];
  auto queue_pieces = [&] {
    auto l = ep.lock();
    kvx::blob_give_up(ep.ep, clock_now_us());
  };
  const Bytes msg = pattern(5000);
  ASSERT_EQ(sess_send_blob(ep.ep, 9, msg.data(), msg.size()), 0);
  queue_pieces();
  EXPECT_EQ(q.count, 5u);
  ASSERT_EQ(sess_send_text_blob(ep.ep, "next"), 0);  // replaced: its waiting pieces go too
  EXPECT_EQ(q.count, 0u);
  EXPECT_EQ(q.bytes, 0u);
  queue_pieces();
  EXPECT_EQ(q.count, 1u);
  clock.advance_us(20'000'001);
  queue_pieces();  // given up
  EXPECT_EQ(q.count, 0u);
  EXPECT_EQ(sess_blob_busy(ep.ep), 0);
}

TEST_F(BlobSend, AcknowledgementsOutOfRangeOrRepeatedChangeNothing) {
  const Bytes msg = pattern(2001);
  uint32_t n = 0;
  ASSERT_EQ(sess_send_blob_ex(ep.ep, 9, msg.data(), msg.size(), &n), 0);
  ack(n, 0);
  ack(n, 0);
  ack(n, 3);
  ack(n + 1, 1);
  EXPECT_EQ(ep.ep->s.blob_out.remaining, 2);
  ack(n, 1);
  ack(n, 2);
  EXPECT_EQ(sess_blob_state(ep.ep, n), 1);
}

TEST_F(BlobSend, DeliveredRingKeepsTheLastEight) {
  std::vector<uint32_t> numbers;
  for (int i = 0; i < 10; ++i) {
    uint32_t n = 0;
    const uint8_t byte = static_cast<uint8_t>(i);
    ASSERT_EQ(sess_send_blob_ex(ep.ep, 9, &byte, 1, &n), 0);
    ack(n, 0);
    numbers.push_back(n);
  }
  EXPECT_EQ(sess_blob_state(ep.ep, numbers[0]), -1);
  EXPECT_EQ(sess_blob_state(ep.ep, numbers[1]), -1);
  for (int i = 2; i < 10; ++i) EXPECT_EQ(sess_blob_state(ep.ep, numbers[i]), 1);
}

// Both sides for real: a message crosses, piece by piece, and its acknowledgements come back.
using BlobPair = EndpointPair;

TEST_F(BlobPair, MessagesCrossBothWaysAndNumbersKeepCountingAcrossSessions) {
  const Bytes big = pattern(200'000, 5);
  uint32_t n = 0;
  ASSERT_EQ(sess_send_blob_ex(host.ep, 6, big.data(), big.size(), &n), 0);
  ASSERT_EQ(sess_send_text_blob(viewer.ep, "hello host"), 0);
  ASSERT_TRUE(run_until([&] { return sess_blob_state(host.ep, n) == 1 && !sess_blob_busy(viewer.ep); }, 5'000'000));
  ASSERT_EQ(viewer.rec.blobs.size(), 1u);
  EXPECT_EQ(viewer.rec.blobs[0].kind, 6u);
  EXPECT_EQ(viewer.rec.blobs[0].data, big);
  EXPECT_EQ(host.rec.texts, std::vector<std::string>{"hello host"});

  sess_end(host.ep);
  run_us(10'000);
  bring_up(host, kConn + 1, viewer_addr, keys);
  bring_up(viewer, kConn + 1, host_addr, keys);
  uint32_t m = 0;
  ASSERT_EQ(sess_send_blob_ex(host.ep, 6, big.data(), 10, &m), 0);
  EXPECT_EQ(m, n + 1);  // the counter belongs to the endpoint
  EXPECT_EQ(sess_blob_state(host.ep, n), -1);  // what the last session delivered is forgotten
}

}  // namespace
