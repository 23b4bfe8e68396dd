// Video and sound transport: the host's fragments and parity, the viewer's assembly, rebuild, ordered
// delivery, stall and recovery under the test clock, key-frame requests at the host, and the bound
// on the memory a viewer spends assembling frames.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

#include "fec.h"
#include "harness.h"
#include "log.h"
#include "video.h"

using namespace kvxtest;

namespace {

constexpr uint64_t kConn = 0x6060;
constexpr size_t kFrag = kvx::kFragmentData;

struct Seen {
  struct Frame {
    uint32_t number;
    Bytes data;
    uint32_t flags;
    uint64_t arrived;
    uint64_t first;
    int64_t capture_local;
  };
  std::vector<Frame> frames;
  std::vector<uint32_t> key_wanted;
  std::function<void(const VideoFrame&)> on_frame;
};
Seen* g_seen = nullptr;

void hook_media(EndpointConfig& c) {
  c.on_video = [](void*, const VideoFrame* f) {
    g_seen->frames.push_back({f->frame, Bytes(f->data, f->data + f->size), f->flags, f->arrived_us, f->first_arrival_us,
                              f->capture_local_us});
    if (g_seen->on_frame) g_seen->on_frame(*f);
  };
  c.on_key_frame = [](void*, uint32_t v, uint64_t) { g_seen->key_wanted.push_back(v); };
}

Bytes pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 8));
  return b;
}

size_t count_of(size_t size) { return size == 0 ? 1 : (size + kFrag - 1) / kFrag; }

Bytes fragment(uint32_t frame, uint16_t index, uint16_t count, uint8_t flags, const Bytes& data,
               uint32_t reference = 0, uint64_t capture = 0) {
  Bytes b(kvx::kFragmentHeader);
  kvx::put_u32(b.data(), frame);
  kvx::put_u16(b.data() + 4, index);
  kvx::put_u16(b.data() + 6, count);
  b[8] = flags;
  kvx::put_u32(b.data() + 9, reference);
  kvx::put_u64(b.data() + 13, capture);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

Bytes data_fragment(uint32_t frame, const Bytes& whole, uint16_t i, uint8_t flags = 0) {
  const size_t start = i * kFrag, end = std::min(whole.size(), start + kFrag);
  return fragment(frame, i, static_cast<uint16_t>(count_of(whole.size())), flags,
                  Bytes(whole.begin() + static_cast<long>(start), whole.begin() + static_cast<long>(end)));
}

// Parity of group g of G, worked out byte by byte.
Bytes parity_payload(const Bytes& whole, uint32_t groups, uint32_t g) {
  const size_t count = count_of(whole.size());
  Bytes p(kvx::kParityBytes, 0);
  uint16_t lengths = 0;
  for (size_t i = g; i < count; i += groups) {
    const size_t start = i * kFrag, len = std::min(kFrag, whole.size() - start);
    lengths ^= static_cast<uint16_t>(len);
    for (size_t k = 0; k < len; ++k) p[2 + k] ^= whole[start + k];
  }
  kvx::put_u16(p.data(), lengths);
  return p;
}

Bytes parity_fragment(uint32_t frame, const Bytes& whole, uint32_t groups, uint32_t g, uint8_t flags = 0) {
  return fragment(frame, static_cast<uint16_t>(g | groups << 8), static_cast<uint16_t>(count_of(whole.size())),
                  flags | kvx::kFrameParity, parity_payload(whole, groups, g));
}

// The records of one kind waiting in a queue, taken out.
std::vector<Bytes> take_records(TestEndpoint& t, int queue, uint8_t kind) {
  std::vector<Bytes> out;
  auto l = t.lock();
  kvx::queue_remove_if(t.ep->queues[queue], [&](const kvx::QueuedRecord& r) {
    if (r.bytes()[0] != kind) return false;
    out.emplace_back(r.bytes() + 3, r.bytes() + r.length);
    return true;
  });
  return out;
}

// ---- The host cuts frames -----------------------------------------------------------------------

class HostSide : public ::testing::Test {
protected:
  quil::TestClock clock{8'000'000'000};
  quil::ScopedClock scoped{clock};
  Keys keys;
  Seen seen;
  TestEndpoint h{1, hook_media};

  void SetUp() override {
    g_seen = &seen;
    bring_up(h, kConn, addr("10.0.0.2", 5000), keys);
    take_records(h, kvx::kQueueUrgent, kvx::kRecControl);
  }
  void TearDown() override { g_seen = nullptr; }

  struct Queued {
    Bytes body;
    int64_t frame;
    uint64_t deadline;
    bool reliable;
  };
  std::vector<Queued> media() {
    std::vector<Queued> out;
    auto l = h.lock();
    for (const kvx::QueuedRecord* r = h.ep->queues[kvx::kQueueMedia].head; r; r = r->next)
      out.push_back({Bytes(r->bytes() + 3, r->bytes() + r->length), r->frame, r->deadline, r->reliable});
    return out;
  }
  void clear_media() {
    auto l = h.lock();
    kvx::queue_clear(h.ep->queues[kvx::kQueueMedia]);
  }
  void request(uint32_t v) {
    Bytes b(8);
    kvx::put_u32(b.data(), v);
    kvx::Reader r(b.data(), b.size());
    auto l = h.lock();
    kvx::video_on_key_frame_request(h.ep, r, clock_now_us());
  }
};

TEST_F(HostSide, FramesBecomeFragmentsOf1139Bytes) {
  const struct {
    size_t size;
    size_t fragments;
    size_t last;
  } cases[] = {{0, 1, 0}, {1, 1, 1}, {kFrag, 1, kFrag}, {kFrag + 1, 2, 1}, {3 * kFrag, 3, kFrag}, {20'000, 18, 637}};
  uint32_t number = 0;
  for (const auto& c : cases) {
    const Bytes frame = pattern(c.size, ++number);
    ASSERT_EQ(sess_send_video_frame(h.ep, frame.data(), frame.size(), number, KVX_FRAME_KEY, 0, 123'456), 0);
    const auto q = media();
    ASSERT_EQ(q.size(), c.fragments) << c.size;
    Bytes joined;
    for (size_t i = 0; i < q.size(); ++i) {
      const uint8_t* b = q[i].body.data();
      EXPECT_EQ(kvx::get_u32(b), number);
      EXPECT_EQ(kvx::get_u16(b + 4), i);
      EXPECT_EQ(kvx::get_u16(b + 6), c.fragments);
      EXPECT_EQ(b[8], kvx::kFrameKey);
      EXPECT_EQ(kvx::get_u32(b + 9), 0u);
      EXPECT_EQ(kvx::get_u64(b + 13), 123'456u);
      EXPECT_EQ(q[i].body.size() - 21, i + 1 == q.size() ? c.last : kFrag);
      EXPECT_EQ(q[i].frame, number);
      EXPECT_EQ(q[i].deadline, clock_now_us() + 2'000'000);
      EXPECT_TRUE(q[i].reliable);
      joined.insert(joined.end(), q[i].body.begin() + 21, q[i].body.end());
    }
    EXPECT_EQ(joined, frame);
    clear_media();
  }
  // Too large for any viewer to take (over 4000 fragments), or no session: refused, nothing queued.
  const Bytes huge(4000 * kFrag + 1);
  EXPECT_EQ(sess_send_video_frame(h.ep, huge.data(), huge.size(), 9, 0, 0, 0), -1);
  EXPECT_EQ(sess_send_video_frame(h.ep, huge.data(), 4000 * kFrag, 9, 0, 0, 0), 0);
  clear_media();
  EXPECT_EQ(sess_send_video_frame(h.ep, nullptr, 10, 9, 0, 0, 0), -1);
  {
    auto l = h.lock();
    kvx::sess_close(h.ep, kvx::Closer::peer, nullptr, clock_now_us());
  }
  EXPECT_EQ(sess_send_video_frame(h.ep, huge.data(), 100, 10, 0, 0, 0), -1);
  EXPECT_TRUE(media().empty());
}

TEST(Parity, GroupCountsAndCoverage) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const struct {
    uint32_t count;
    double share;
    uint32_t groups;
  } cases[] = {{25, 0.1, 3}, {300, 1.0, 255}, {4, 0.25, 1}, {4, 0.01, 1}, {8, 0.5, 4}, {3, 5.0, 3},
               {10, 0, 0},   {10, -1, 0},     {10, kInf, 10}, {10, kNaN, 0}};
  for (const auto& c : cases) EXPECT_EQ(kvx::fec_group_count(c.count, c.share), c.groups) << c.count << " " << c.share;

  // 25 fragments in 3 groups: {0,3,..,24}, {1,4,..,22}, {2,5,..,23}.
  const Bytes frame = pattern(25 * kFrag - 100, 5);
  for (uint32_t g = 0; g < 3; ++g) {
    uint8_t out[kvx::kParityBytes];
    kvx::fec_build_parity(frame.data(), frame.size(), 25, 3, g, out);
    EXPECT_EQ(Bytes(out, out + sizeof out), parity_payload(frame, 3, g)) << g;
  }
  uint8_t out[kvx::kParityBytes];
  kvx::fec_build_parity(frame.data(), frame.size(), 25, 3, 0, out);
  EXPECT_EQ(kvx::get_u16(out), 1039) << "eight full fragments cancel out; the last has 1039 bytes";
}

TEST_F(HostSide, ParityFollowsTheDataFragments) {
  {
    auto l = h.lock();
    h.ep->s.parity_share = 0.1;
  }
  const Bytes frame = pattern(25 * kFrag - 100, 7);
  ASSERT_EQ(sess_send_video_frame(h.ep, frame.data(), frame.size(), 4, KVX_FRAME_KEY | KVX_FRAME_TILES, 0, 0), 0);
  const auto q = media();
  ASSERT_EQ(q.size(), 25u + 3u);
  for (uint32_t g = 0; g < 3; ++g) {
    const Bytes& b = q[25 + g].body;
    ASSERT_EQ(b.size(), 21 + kvx::kParityBytes);
    EXPECT_EQ(b[4], g);
    EXPECT_EQ(b[5], 3);
    EXPECT_EQ(kvx::get_u16(b.data() + 6), 25);
    EXPECT_EQ(b[8], kvx::kFrameKey | kvx::kFrameTiles | kvx::kFrameParity);
    EXPECT_EQ(Bytes(b.begin() + 21, b.end()), parity_payload(frame, 3, g));
    EXPECT_TRUE(q[25 + g].reliable);
    EXPECT_EQ(q[25 + g].frame, 4);
  }
  EXPECT_EQ(h.ep->s.video.parity_sent, 3u);
}

// The frames that come while a key frame's data is still queued go ahead of its parity; once its
// data has left, they go behind it. Scripts: "K n" a key frame n (4 fragments), "F n" a frame n (2),
// "S n" n records leave; the queue is then given as runs of one frame's data ("3") or parity ("3p").
TEST_F(HostSide, FramesOvertakeAKeyFramesParityOnlyWhileItsDataWaits) {
  const struct {
    double share;
    const char* script;
    const char* queue;
  } cases[] = {
      {0.5, "K1 F2 F3", "1 2 2p 3 3p 1p"},
      {0.5, "K1 S3 F2", "1 2 2p 1p"},     // one data fragment still waits
      {0.5, "K1 S4 F2", "1p 2 2p"},       // all data left: the parity goes first
      {0.5, "K1 F2 S6 F3", "2p 1p 3 3p"},  // the key frame's data and frame 2's left since
      {0.5, "F1 F2", "1 1p 2 2p"},         // ordinary frames keep their order
      {0.5, "K1 K2", "1 2 2p 1p"},
      {0, "K1 F2", "1 2"},
  };
  for (const auto& c : cases) {
    clear_media();
    {
      auto l = h.lock();
      h.ep->s.parity_share = c.share;
    }
    std::istringstream script(c.script);
    std::string step;
    while (script >> step) {
      const auto n = static_cast<uint32_t>(std::stoul(step.substr(1)));
      if (step[0] == 'S') {
        auto l = h.lock();
        for (uint32_t i = 0; i < n; ++i) kvx::record_free(kvx::queue_pop(h.ep->queues[kvx::kQueueMedia]));
        continue;
      }
      const Bytes frame = pattern((step[0] == 'K' ? 4 : 2) * kFrag, n);
      ASSERT_EQ(sess_send_video_frame(h.ep, frame.data(), frame.size(), n, step[0] == 'K' ? KVX_FRAME_KEY : 0, 0, 0), 0);
    }
    std::string runs, last;
    uint64_t bytes = 0;
    const auto queued = media();
    for (const auto& r : queued) {
      const std::string run = std::to_string(r.frame) + (r.body[8] & kvx::kFrameParity ? "p" : "");
      if (run != last) runs += (runs.empty() ? "" : " ") + run;
      last = run;
      bytes += r.body.size() + 3;
    }
    EXPECT_EQ(runs, c.queue) << c.script;
    // The queue's own account holds after the insertions: its tail, count and bytes.
    auto l = h.lock();
    const kvx::SendQueue& q = h.ep->queues[kvx::kQueueMedia];
    EXPECT_EQ(q.bytes, bytes) << c.script;
    EXPECT_EQ(q.count, queued.size()) << c.script;
    const kvx::QueuedRecord* end = q.head;
    while (end && end->next) end = end->next;
    EXPECT_EQ(q.tail, end) << c.script;
  }
}

TEST_F(HostSide, KeyFrameRequestsPruneTheQueuedVideo) {
  const Bytes frame = pattern(3000, 1);
  for (uint32_t n = 1; n <= 4; ++n) ASSERT_EQ(sess_send_video_frame(h.ep, frame.data(), frame.size(), n, 0, 0, 0), 0);
  {
    auto l = h.lock();
    kvx::sess_queue_record(h.ep, kvx::kQueueMedia, kvx::kRecText, frame.data(), 10, 0);  // not video: stays
  }
  request(3);
  EXPECT_EQ(seen.key_wanted, std::vector<uint32_t>{3});
  std::vector<int64_t> frames;
  for (const auto& r : media()) frames.push_back(r.frame);
  EXPECT_EQ(frames, (std::vector<int64_t>{1, 1, 1, 2, 2, 2, -1}));

  // The answer (the first frame sent from 3 on) is queued: the same request again is ignored.
  ASSERT_EQ(sess_send_video_frame(h.ep, frame.data(), frame.size(), 5, KVX_FRAME_KEY, 0, 0), 0);
  EXPECT_EQ(h.ep->s.video.kf_answer, 5u);
  clock.advance_ms(500);
  request(3);
  request(2);  // older: ignored
  EXPECT_EQ(seen.key_wanted.size(), 1u);
  // Once the answer left the queue it may still be arriving, or being repaired: a repeat is honoured
  // only two round trips and 50 ms (150 ms at 50 ms) after one first found it gone.
  clear_media();
  request(3);
  EXPECT_EQ(seen.key_wanted.size(), 1u);
  clock.advance_ms(150);
  request(3);
  EXPECT_EQ(seen.key_wanted.size(), 1u);
  clock.advance_ms(1);
  request(3);
  EXPECT_EQ(seen.key_wanted, (std::vector<uint32_t>{3, 3}));
  // Its answer is queued, sent and repeated for again: the same hold.
  ASSERT_EQ(sess_send_video_frame(h.ep, frame.data(), frame.size(), 6, KVX_FRAME_KEY, 0, 0), 0);
  clear_media();
  request(3);
  clock.advance_ms(96);
  request(3);
  EXPECT_EQ(seen.key_wanted.size(), 2u);
  clock.advance_ms(60);
  request(3);
  EXPECT_EQ(seen.key_wanted.size(), 3u);
  // A later frame is honoured at once; 0 (the viewer has shown nothing) drops all queued video.
  request(7);
  EXPECT_EQ(seen.key_wanted.back(), 7u);
  for (uint32_t n = 7; n <= 8; ++n) ASSERT_EQ(sess_send_video_frame(h.ep, frame.data(), frame.size(), n, 0, 0, 0), 0);
  request(0);
  EXPECT_EQ(seen.key_wanted.size(), 4u);  // 0 is below the pending request
  TestEndpoint fresh(1, hook_media);
  bring_up(fresh, kConn, addr("10.0.0.2", 5000), keys);
  ASSERT_EQ(sess_send_video_frame(fresh.ep, frame.data(), frame.size(), 1, 0, 0, 0), 0);
  Bytes b(4, 0);
  kvx::Reader r(b.data(), b.size());
  {
    auto l = fresh.lock();
    kvx::video_on_key_frame_request(fresh.ep, r, clock_now_us());
  }
  EXPECT_EQ(fresh.ep->queues[kvx::kQueueMedia].count, 0u);
  EXPECT_EQ(seen.key_wanted.back(), 0u);
}

TEST_F(HostSide, SoundPacketsTravelAloneAndReliably) {
  const Bytes packet = pattern(1000, 3);
  ASSERT_EQ(sess_send_audio(h.ep, packet.data(), packet.size(), 77, 555), 0);
  EXPECT_EQ(sess_send_audio(h.ep, packet.data(), 1001, 78, 555), -1);
  {
    auto l = h.lock();
    const kvx::QueuedRecord* r = h.ep->queues[kvx::kQueueUrgent].tail;
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->reliable);
    EXPECT_EQ(r->bytes()[0], kvx::kRecSound);
    EXPECT_EQ(kvx::get_u32(r->bytes() + 3), 77u);
    EXPECT_EQ(kvx::get_u64(r->bytes() + 7), 555u);
    EXPECT_EQ(Bytes(r->bytes() + 15, r->bytes() + r->length), packet);
    kvx::sess_close(h.ep, kvx::Closer::peer, nullptr, clock_now_us());
  }
  EXPECT_EQ(sess_send_audio(h.ep, packet.data(), 10, 79, 0), -1);
}

// ---- The viewer assembles ---------------------------------------------------------------------------

class Assembly : public ::testing::Test {
protected:
  quil::TestClock clock{9'000'000'000};
  quil::ScopedClock scoped{clock};
  Keys keys;
  Seen seen;
  TestEndpoint v{2, hook_media};
  uint64_t pn = 100;

  void SetUp() override {
    g_seen = &seen;
    bring_up(v, kConn, addr("10.0.0.1", 5000), keys);
    take_records(v, kvx::kQueueUrgent, kvx::kRecControl);
  }
  void TearDown() override { g_seen = nullptr; }

  // One fragment as it would come in its own packet, a moment after the previous one.
  void feed(const Bytes& body, uint64_t gap_us = 100) {
    clock.advance_us(gap_us);
    auto l = v.lock();
    v.ep->s.rx.last_pn = pn++;
    v.ep->s.rx.last_rx = clock_now_us();
    kvx::Reader r(body.data(), body.size());
    kvx::video_on_fragment(v.ep, r, clock_now_us());
  }
  void send_frame(uint32_t number, const Bytes& whole, uint8_t flags = 0, std::vector<uint16_t> skip = {}) {
    for (uint16_t i = 0; i < count_of(whole.size()); ++i)
      if (std::find(skip.begin(), skip.end(), i) == skip.end()) feed(data_fragment(number, whole, i, flags));
  }
  // The timer pass's step, with the line still carrying packets.
  void tick(uint64_t advance_us) {
    clock.advance_us(advance_us);
    auto l = v.lock();
    v.ep->s.rx.last_rx = clock_now_us();
    kvx::view_video_recovery(v.ep, clock_now_us());
  }
  std::vector<std::pair<uint32_t, uint32_t>> key_requests() {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const Bytes& b : take_records(v, kvx::kQueueUrgent, kvx::kRecKeyFrame)) {
      EXPECT_EQ(b.size(), 8u);
      out.emplace_back(kvx::get_u32(b.data()), kvx::get_u32(b.data() + 4));
    }
    return out;
  }
  std::vector<uint32_t> shown() const {
    std::vector<uint32_t> out;
    for (const auto& f : seen.frames) out.push_back(f.number);
    return out;
  }
  const kvx::VideoState& video() const { return v.ep->s.video; }
};

TEST_F(Assembly, NothingBeforeAKeyFrameThenFramesInOrder) {
  const Bytes f1 = pattern(3 * kFrag, 1), f2 = pattern(1500, 2), f3 = pattern(10, 3);
  send_frame(2, f2);  // a complete frame, but no key frame yet
  EXPECT_TRUE(seen.frames.empty());
  send_frame(1, f1, KVX_FRAME_KEY);
  ASSERT_EQ(shown(), (std::vector<uint32_t>{1, 2}));  // both in order in the same step
  EXPECT_EQ(seen.frames[0].data, f1);
  EXPECT_EQ(seen.frames[0].flags, static_cast<uint32_t>(KVX_FRAME_KEY));
  EXPECT_EQ(seen.frames[1].data, f2);
  EXPECT_EQ(video().completed, 2u);
  EXPECT_EQ(video().key_shown, 1u);
  EXPECT_EQ(video().last_shown, 2u);

  // Frame 4 completes first and waits for 3.
  send_frame(4, pattern(20, 4));
  EXPECT_EQ(shown().size(), 2u);
  send_frame(3, f3);
  EXPECT_EQ(shown(), (std::vector<uint32_t>{1, 2, 3, 4}));
  // An empty frame is one empty fragment and reaches the app with size 0.
  feed(fragment(5, 0, 1, 0, {}));
  ASSERT_EQ(shown().size(), 5u);
  EXPECT_TRUE(seen.frames[4].data.empty());
  // Fragments of frames already handed over are ignored.
  feed(data_fragment(3, f3, 0));
  EXPECT_EQ(video().completed, 5u);
  EXPECT_EQ(video().skipped, 0u);
}

TEST_F(Assembly, FrameTimesAndCaptureClock) {
  {
    auto l = v.lock();
    v.ep->s.rtt.clock_offset = 1500.4;  // the host's clock runs 1.5 ms ahead
  }
  const Bytes f = pattern(2 * kFrag, 1);
  const uint64_t start = clock_now_us();
  feed(fragment(1, 0, 2, KVX_FRAME_KEY, Bytes(f.begin(), f.begin() + kFrag), 0, 1'000'000), 100);
  feed(fragment(1, 1, 2, KVX_FRAME_KEY, Bytes(f.begin() + kFrag, f.end()), 0, 1'000'000), 250);
  ASSERT_EQ(seen.frames.size(), 1u);
  EXPECT_EQ(seen.frames[0].first, start + 100);
  EXPECT_EQ(seen.frames[0].arrived, start + 350);
  EXPECT_EQ(seen.frames[0].capture_local, 998'499);
  // Any capture time the host sends stays within int64 on this side's clock.
  feed(fragment(2, 0, 1, 0, {1}, 0, UINT64_MAX));
  ASSERT_EQ(seen.frames.size(), 2u);
  EXPECT_EQ(seen.frames[1].capture_local, INT64_MAX);
}

TEST_F(Assembly, MalformedOrInconsistentFragmentsAreIgnored) {
  const Bytes whole = pattern(3 * kFrag, 9);
  send_frame(1, pattern(10, 1), KVX_FRAME_KEY);
  ASSERT_EQ(shown().size(), 1u);
  feed(data_fragment(5, whole, 0));  // opens frame 5 with 3 fragments
  Bytes good = parity_fragment(5, whole, 2, 0);
  const struct {
    const char* what;
    Bytes body;
  } cases[] = {
      {"shorter than the header", Bytes(20, 0)},
      {"count 0", fragment(6, 0, 0, 0, {1})},
      {"count over 4000", fragment(6, 0, 4001, 0, {1})},
      {"index not below count", fragment(6, 3, 3, 0, {1})},
      {"data longer than 1139", fragment(6, 0, 3, 0, Bytes(kFrag + 1, 1))},
      {"short data before the last fragment", fragment(5, 1, 3, 0, Bytes(kFrag - 1, 1))},
      {"parity of 1140 bytes", fragment(6, 0x0100, 3, kvx::kFrameParity, Bytes(1140, 1))},
      {"parity of 1142 bytes", fragment(6, 0x0100, 3, kvx::kFrameParity, Bytes(1142, 1))},
      {"a frame already handed over", fragment(1, 0, 1, KVX_FRAME_KEY, {1})},
      {"count differs from the open slot", fragment(5, 1, 4, 0, Bytes(kFrag, 1))},
      {"parity group count 0", fragment(5, 0x0000, 3, kvx::kFrameParity, Bytes(kvx::kParityBytes, 1))},
      {"parity group not below the count", fragment(5, 0x0202, 3, kvx::kFrameParity, Bytes(kvx::kParityBytes, 1))},
  };
  for (const auto& c : cases) {
    feed(c.body);
    EXPECT_EQ(video().slots[6].in_use, 0u) << c.what;
    EXPECT_EQ(video().slots[5].received, 1u) << c.what;
    EXPECT_EQ(video().slots[5].groups, 0u) << c.what;
  }
  feed(good);  // group 0 of 2 covers fragments 0 and 2: 2 is rebuilt
  EXPECT_EQ(video().slots[5].groups, 2u);
  EXPECT_EQ(video().rebuilt, 1u);
  feed(parity_fragment(5, whole, 3, 1));  // another group count than the slot took
  EXPECT_EQ(video().slots[5].parity_present()[1], 0);
  feed(data_fragment(5, whole, 0));  // a duplicate
  EXPECT_EQ(video().slots[5].received, 2u);
  feed(data_fragment(5, whole, 1));
  EXPECT_EQ(video().completed, 2u);
}

TEST_F(Assembly, ParityRebuildsOneMissingFragmentPerGroup) {
  send_frame(1, pattern(10, 1), KVX_FRAME_KEY);
  // 25 fragments in 3 groups; fragment 7 (group 1) is lost and its packet number waits for repair.
  const Bytes whole = pattern(25 * kFrag - 100, 2);
  const uint64_t first_pn = pn;
  {
    auto l = v.lock();
    kvx::RxState& rx = v.ep->s.rx;
    rx.repair[0] = {first_pn + 7, clock_now_us(), 0, 0, 0};
    rx.repair[1] = {first_pn + 999, clock_now_us(), 0, 0, 0};
    rx.repair_count = 2;
  }
  for (uint16_t i = 0; i < 25; ++i) {
    if (i == 7)
      ++pn;  // the lost packet's number
    else
      feed(data_fragment(2, whole, i));
  }
  EXPECT_EQ(shown().size(), 1u);
  feed(parity_fragment(2, whole, 3, 0));
  feed(parity_fragment(2, whole, 3, 2));
  EXPECT_EQ(shown().size(), 1u);
  feed(parity_fragment(2, whole, 3, 1));
  ASSERT_EQ(shown(), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(seen.frames[1].data, whole);
  EXPECT_EQ(video().rebuilt, 1u);
  // Its neighbours came in consecutive packets: the rebuilt fragment's number is known and no longer
  // waits for repair.
  EXPECT_EQ(v.ep->s.rx.repair_count, 1u);
  EXPECT_EQ(v.ep->s.rx.repair[0].pn, first_pn + 999);

  // Two lost in one group: nothing to rebuild, the frame waits. A parity that came first opens the
  // slot; a later data fragment of another group finds its group complete.
  const Bytes third = pattern(6 * kFrag, 3);
  feed(parity_fragment(3, third, 2, 0));
  EXPECT_EQ(video().slots[3].in_use, 1u);
  for (uint16_t i : {1, 3, 5, 4}) feed(data_fragment(3, third, i));
  EXPECT_EQ(video().rebuilt, 1u);
  feed(parity_fragment(3, third, 2, 1));
  EXPECT_EQ(video().rebuilt, 1u);  // group 1 has nothing missing
  EXPECT_EQ(shown().size(), 2u);
  // One of the two comes (by repair): the other is rebuilt at once, with an unknown packet number.
  feed(data_fragment(3, third, 2));
  EXPECT_EQ(video().rebuilt, 2u);
  ASSERT_EQ(shown().size(), 3u);
  EXPECT_EQ(seen.frames[2].data, third);
  EXPECT_EQ(video().slots[3].in_use, 0u);
}

TEST_F(Assembly, ParityWithALengthThatCannotBeIsDropped) {
  send_frame(1, pattern(10, 1), KVX_FRAME_KEY);
  const Bytes whole = pattern(2 * kFrag, 4);
  Bytes bad = parity_fragment(2, whole, 1, 0);
  kvx::put_u16(bad.data() + 21, 0x800);  // XORs with 1139 to a length over 1139
  feed(data_fragment(2, whole, 0));
  feed(bad);
  EXPECT_EQ(video().rebuilt, 0u);
  EXPECT_EQ(video().slots[2].received, 1u);
  // Nor one that would rebuild a fragment before the last shorter than a full one.
  const Bytes other = pattern(2 * kFrag, 5);
  Bytes short_one = parity_fragment(3, other, 1, 0);
  kvx::put_u16(short_one.data() + 21, static_cast<uint16_t>(1000 ^ kFrag));
  feed(data_fragment(3, other, 1));
  feed(short_one);
  EXPECT_EQ(video().rebuilt, 0u);
  EXPECT_EQ(video().slots[3].received, 1u);
}

TEST_F(Assembly, FramesTwoHundredFiftySixApartShareASlot) {
  send_frame(1, pattern(10, 1), KVX_FRAME_KEY);
  const Bytes big = pattern(3 * kFrag, 2);
  send_frame(10, big, 0, {2});  // incomplete
  send_frame(10 + 256, pattern(100, 3), KVX_FRAME_KEY);
  EXPECT_EQ(video().skipped, 1u);
  EXPECT_EQ(video().slots[10].frame, 266u);
  // A complete frame waiting there is replaced without counting.
  send_frame(20, pattern(50, 4));
  send_frame(20 + 256, pattern(50, 5), KVX_FRAME_KEY);
  EXPECT_EQ(video().skipped, 1u);
}

TEST_F(Assembly, LateFrameStallsAsksAndRecoversOnAKeyFrame) {
  std::string log_path = temp_dir() + "/engine.log";
  ASSERT_EQ(log_open(log_path.c_str()), 0);
  // srtt 50 ms: the wait limit is 1.6 x 50 + 12 = 92 ms; repeats every 1.5 x 50 + 15 = 90 ms.
  send_frame(1, pattern(10, 1), KVX_FRAME_KEY);
  send_frame(2, pattern(10, 2));
  send_frame(3, pattern(3 * kFrag, 3), 0, {1});  // its middle fragment is lost
  const uint64_t last_of_3 = clock_now_us();
  send_frame(4, pattern(10, 4));
  EXPECT_EQ(shown(), (std::vector<uint32_t>{1, 2}));
  tick(last_of_3 + 92'000 - clock_now_us());
  EXPECT_TRUE(key_requests().empty()) << "exactly the limit is not late";
  EXPECT_EQ(video().stalled, 0u);
  tick(1);
  EXPECT_EQ(key_requests(), (std::vector<std::pair<uint32_t, uint32_t>>{{3, 2}}));
  EXPECT_EQ(video().stalled, 1u);
  const uint64_t stall = clock_now_us();

  // Later frames complete but are not shown while the picture waits for a key frame.
  send_frame(5, pattern(10, 5));
  EXPECT_EQ(shown().size(), 2u);
  tick(stall + 90'000 - clock_now_us());
  EXPECT_TRUE(key_requests().empty());
  tick(1);
  EXPECT_EQ(key_requests(), (std::vector<std::pair<uint32_t, uint32_t>>{{3, 2}}));
  // A key frame on its way holds the repeat back.
  const Bytes key = pattern(2 * kFrag, 6);
  feed(data_fragment(6, key, 0, KVX_FRAME_KEY));
  tick(90'001);
  EXPECT_TRUE(key_requests().empty());
  feed(data_fragment(6, key, 1, KVX_FRAME_KEY));
  EXPECT_EQ(shown(), (std::vector<uint32_t>{1, 2, 6}));
  EXPECT_EQ(video().stalled, 0u);
  EXPECT_EQ(video().recoveries, 1u);
  EXPECT_EQ(video().skipped, 3u);  // 3 (incomplete), 4 and 5
  const double stalled_ms = static_cast<double>(clock_now_us() - stall) / 1000;

  // The statistics line after 10 s.
  {
    auto l = v.lock();
    kvx::view_video_stats(v.ep, clock_now_us());
  }
  send_frame(7, pattern(10, 7));
  clock.advance_ms(10'000);
  {
    auto l = v.lock();
    kvx::view_video_stats(v.ep, clock_now_us());
  }
  log_open("/dev/null");
  std::ifstream f(log_path);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string text = ss.str();
  EXPECT_NE(text.find("video  frame 3 did not come within 92 ms: a key frame asked for"), std::string::npos) << text;
  char back[80];
  std::snprintf(back, sizeof back, "video  picture back after %.0f ms (frame 6, key)", stalled_ms);
  EXPECT_NE(text.find(back), std::string::npos) << text;
  EXPECT_NE(text.find("video  10 s: 0.1 frames a second shown, 0 skipped, 0 recoveries, 0 packets asked again, 0 lost, "
                      "0 kbit/s in, rtt 50 ms, direct"),
            std::string::npos)
      << text;
}

// Behind a queue at a narrow link a fragment asked for again comes that much later: the newest
// packet's queueing delay adds to the limit.
TEST_F(Assembly, TheQueueTheNewestPacketSawExtendsTheLimit) {
  send_frame(1, pattern(10, 1), KVX_FRAME_KEY);
  send_frame(2, pattern(3 * kFrag, 2), 0, {1});
  const uint64_t last_of_2 = clock_now_us();
  send_frame(3, pattern(10, 3));
  {
    auto l = v.lock();
    v.ep->s.rx.newest_qd = 40'000;
  }
  tick(last_of_2 + 92'000 + 40'000 - clock_now_us());
  EXPECT_TRUE(key_requests().empty()) << "92 ms and the 40 ms the repair waits behind";
  tick(1);
  EXPECT_EQ(key_requests(), (std::vector<std::pair<uint32_t, uint32_t>>{{2, 1}}));
}

TEST_F(Assembly, NoLateFrameRuleWhileTheLineIsSilent) {
  send_frame(1, pattern(10, 1), KVX_FRAME_KEY);
  send_frame(3, pattern(10, 3));  // 2 never comes
  clock.advance_ms(500);          // and no packet at all for half a second
  {
    auto l = v.lock();
    kvx::view_video_recovery(v.ep, clock_now_us());
  }
  EXPECT_TRUE(key_requests().empty());
  tick(0);  // packets flow again
  EXPECT_EQ(key_requests().size(), 1u);
}

TEST_F(Assembly, BeforeTheFirstKeyFrameAsksFromZero) {
  // Fragments keep coming for the wait limit + 100 ms without a complete key frame.
  const uint64_t start = clock_now_us();
  send_frame(5, pattern(10, 5));
  send_frame(6, pattern(10, 6));
  tick(start + 100 + 192'000 - clock_now_us());
  EXPECT_TRUE(key_requests().empty());
  tick(1);
  EXPECT_EQ(key_requests(), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}}));
  // Again only after 1.5 RTT + 20 ms.
  tick(95'000);
  EXPECT_TRUE(key_requests().empty());
  tick(1);
  EXPECT_EQ(key_requests().size(), 1u);
  send_frame(9, pattern(10, 9), KVX_FRAME_KEY);
  EXPECT_EQ(shown(), std::vector<uint32_t>{9});
  EXPECT_EQ(video().skipped, 2u);
  EXPECT_EQ(video().recoveries, 0u);  // not a stall: the picture had not started
}

TEST_F(Assembly, RecoveryFrameEndsAStallWhenItsReferenceWasShown) {
  send_frame(1, pattern(10, 1), KVX_FRAME_KEY);
  {
    auto l = v.lock();
    ASSERT_EQ(sess_ask_key_frame(v.ep, v.ep->session_id + 1, 1), -1);
    ASSERT_EQ(sess_ask_key_frame(v.ep, v.ep->session_id, 2), 0);
  }
  EXPECT_EQ(key_requests(), (std::vector<std::pair<uint32_t, uint32_t>>{{2, 1}}));
  EXPECT_EQ(video().stalled, 1u);
  ASSERT_EQ(sess_ask_key_frame(v.ep, v.ep->session_id, 3), 0);  // already stalled: nothing more
  EXPECT_TRUE(key_requests().empty());
  // A recovery frame needing frame 5 does not do; one numbered from key-from needing frame 1 does.
  feed(fragment(4, 0, 1, KVX_FRAME_RECOVERY, {1}, 5));
  EXPECT_EQ(shown().size(), 1u);
  feed(fragment(3, 0, 1, KVX_FRAME_RECOVERY, {1}, 1));
  EXPECT_EQ(shown(), (std::vector<uint32_t>{1, 3, 4}));  // 4 follows in order
  EXPECT_EQ(video().recoveries, 1u);
}

TEST_F(Assembly, MemoryForFramesIsBounded) {
  // A peer opens all 256 slots with frames of 4000 fragments each and never completes them: without a
  // bound that is over a gigabyte of buffers.
  const Bytes piece(kFrag, 0xab);
  for (uint32_t n = 1; n <= 256; ++n) feed(fragment(n, 0, 4000, 0, piece));
  EXPECT_LE(video().held_bytes, kvx::kAssemblyBudget);
  EXPECT_GT(video().refused_for_memory, 0u);
  size_t counted = 0;
  for (const auto& s : video().slots) counted += size_t{s.capacity} * kvx::kSlotBytesPerFragment + s.groups * 1142u;
  EXPECT_EQ(counted, video().held_bytes);
  // Parity buffers count too.
  for (uint32_t n = 1; n <= 20; ++n) feed(fragment(n, 0xff00, 4000, kvx::kFrameParity, Bytes(kvx::kParityBytes, 1)));
  EXPECT_LE(video().held_bytes, kvx::kAssemblyBudget);

  // The stream still recovers: a key frame takes over a slot, completes, and the rest is released.
  send_frame(300, pattern(5 * kFrag, 1), KVX_FRAME_KEY);
  EXPECT_EQ(shown(), std::vector<uint32_t>{300});
  // Idle buffers are given back when a new frame needs the room.
  const Bytes big = pattern(4000 * kFrag, 2);
  for (uint32_t n = 301; n <= 320; ++n) send_frame(n, n == 301 ? big : pattern(10, n));
  EXPECT_EQ(shown().size(), 21u);
  EXPECT_EQ(seen.frames[1].data, big);
  EXPECT_LE(video().held_bytes, kvx::kAssemblyBudget);
}

TEST_F(Assembly, LargeFramesGiveTheirBuffersBackOnceHandedOver) {
  // Key frames land in ever other slots: each would keep a buffer of its size for good.
  for (uint32_t n = 1; n <= 40; ++n)
    send_frame(n, n % 4 == 1 ? pattern(100 * kFrag, n) : pattern(2 * kFrag, n), n % 4 == 1 ? KVX_FRAME_KEY : 0);
  EXPECT_EQ(shown().size(), 40u);
  // Only the ordinary frames' buffers stay: 30 slots of two fragments.
  EXPECT_EQ(video().held_bytes, 30 * 2 * kvx::kSlotBytesPerFragment);
  EXPECT_EQ(video().slots[1].block, nullptr);
  EXPECT_NE(video().slots[2].block, nullptr);
}

TEST_F(Assembly, AppEndingTheSessionInTheFrameCallback) {
  seen.on_frame = [&](const VideoFrame&) { kvx::sess_close(v.ep, kvx::Closer::local, nullptr, clock_now_us()); };
  send_frame(2, pattern(10, 2));
  send_frame(1, pattern(3 * kFrag, 1), KVX_FRAME_KEY);  // hands over 1, which ends the session
  EXPECT_EQ(shown(), std::vector<uint32_t>{1});
  EXPECT_FALSE(v.ep->up());
  EXPECT_EQ(video().held_bytes, 0u);
  for (const auto& s : video().slots) EXPECT_EQ(s.block, nullptr);
}

TEST_F(Assembly, TailOfTheNewestFrame) {
  send_frame(1, pattern(10, 1), KVX_FRAME_KEY);
  const Bytes whole = pattern(10 * kFrag, 2);
  send_frame(2, whole, 0, {7, 8, 9});
  auto tail = [&](uint64_t advance) {
    clock.advance_us(advance);
    auto l = v.lock();
    return kvx::video_tail_missing(v.ep, clock_now_us());
  };
  EXPECT_EQ(tail(2'500), 0u);  // quiet for only 2.5 ms
  EXPECT_EQ(tail(1), 3u);
  send_frame(2, whole, 0, {0, 1, 2, 3, 4, 5, 6, 8, 9});
  EXPECT_EQ(tail(2'501), 2u);
  {
    auto l = v.lock();
    ASSERT_EQ(sess_ask_key_frame(v.ep, v.ep->session_id, 2), 0);
  }
  EXPECT_EQ(tail(10'000), 0u) << "a key frame was asked for since";
}

// ---- Host and viewer on an in-memory wire -------------------------------------------------------

class Wire : public ::testing::Test {
protected:
  quil::TestClock clock{10'000'000'000};
  quil::ScopedClock scoped{clock};
  Keys keys;
  Seen seen;
  kvx::Addr host_addr = addr("10.0.0.1", 5000), viewer_addr = addr("10.0.0.2", 6000);
  std::unique_ptr<TestEndpoint> h, v;
  std::function<bool(uint64_t pn)> drop = [](uint64_t) { return false; };
  bool notices_reach_host = true;  // the viewer's loss notices (repair requests)

  void start(double fixed_share) {
    g_seen = &seen;
    kvx::EngineSettings settings;
    settings.fec_fixed = fixed_share;
    h = std::make_unique<TestEndpoint>(1, settings, hook_media);
    v = std::make_unique<TestEndpoint>(2, settings, hook_media);
    bring_up(*h, kConn, viewer_addr, keys);
    bring_up(*v, kConn, host_addr, keys);
  }
  void TearDown() override {
    h.reset();
    v.reset();
    g_seen = nullptr;
  }
  // One millisecond: both timer passes, every datagram across (host to viewer through `drop`).
  void step() {
    clock.advance_ms(1);
    {
      auto l = h->lock();
      kvx::net_tick(h->ep, clock_now_us());
    }
    for (auto& d : h->io->take_sent()) {
      if (d.bytes[0] == kvx::kDgSession && drop(kvx::get_u48(d.bytes.data() + 9))) continue;
      auto l = v->lock();
      kvx::net_on_datagram(v->ep, d.bytes.data(), d.bytes.size(), host_addr, clock_now_us());
    }
    {
      auto l = v->lock();
      kvx::rtt_commit_sample(v->ep);
      kvx::net_tick(v->ep, clock_now_us());
    }
    for (auto& d : v->io->take_sent()) {
      if (d.bytes[0] == kvx::kDgLossNotice && !notices_reach_host) continue;
      auto l = h->lock();
      kvx::net_on_datagram(h->ep, d.bytes.data(), d.bytes.size(), viewer_addr, clock_now_us());
    }
    auto l = h->lock();
    kvx::rtt_commit_sample(h->ep);
  }
  std::vector<Bytes> run_frames(int frames, uint32_t first = 1, int key_every = 120) {
    std::vector<Bytes> sent;
    for (int i = 0; i < frames; ++i) {
      const uint32_t n = first + static_cast<uint32_t>(i);
      const bool key = (n - first) % static_cast<uint32_t>(key_every) == 0;
      sent.push_back(pattern(key ? 30'000 : 4'000 + 37 * (n % 50), n));
      EXPECT_EQ(sess_send_video_frame(h->ep, sent.back().data(), sent.back().size(), n, key ? KVX_FRAME_KEY : 0, 0,
                                       clock_now_us()),
                0);
      const uint8_t sound[40] = {static_cast<uint8_t>(n)};
      EXPECT_EQ(sess_send_audio(h->ep, sound, sizeof sound, n, clock_now_us()), 0);
      for (int ms = 0; ms < 17; ++ms) step();
    }
    for (int ms = 0; ms < 200; ++ms) step();
    return sent;
  }
};

TEST_F(Wire, LossyPathWithFixedParity) {
  start(0.5);
  // Every 23rd packet of the host is lost; the repair is not in play, so parity carries the picture.
  drop = [](uint64_t pn) { return pn % 23 == 11; };
  const auto sent = run_frames(60);
  EXPECT_GT(v->ep->s.video.rebuilt, 5u);
  EXPECT_GT(h->ep->s.video.parity_sent, 0u);
  ASSERT_EQ(seen.frames.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(seen.frames[i].number, i + 1);
    EXPECT_EQ(seen.frames[i].data, sent[i]) << i;
  }
  EXPECT_EQ(v->ep->s.video.recoveries, 0u);
  EXPECT_GE(v->rec.sounds.size(), 50u);  // sound is not protected by parity
  for (size_t i = 1; i < v->rec.sounds.size(); ++i) EXPECT_GT(v->rec.sounds[i].seq, v->rec.sounds[i - 1].seq);
  // The host heard the viewer's reports and steered by them.
  EXPECT_GT(h->ep->s.report_in.last_number, 40u);
  EXPECT_EQ(h->ep->s.parity_share, 0.5);
}

TEST_F(Wire, LostFrameIsReplacedByTheKeyFrameItAsksFor) {
  start(0);
  // The host loses every packet of a stretch (frame 5 and the start of 6): no parity, and no repair
  // (the viewer's requests are lost too, or the host would spend the line re-sending a stretch this
  // link never lets through).
  notices_reach_host = false;
  uint64_t lose_from = 0, lose_to = 0;
  drop = [&](uint64_t pn) { return pn >= lose_from && pn < lose_to; };
  run_frames(4);
  lose_from = h->ep->s.next_pn;
  lose_to = lose_from + 8;
  const Bytes lost = pattern(8000, 5);
  ASSERT_EQ(sess_send_video_frame(h->ep, lost.data(), lost.size(), 5, 0, 0, 0), 0);
  for (int ms = 0; ms < 17; ++ms) step();
  int waited = 0;
  for (uint32_t n = 6; seen.key_wanted.empty() && waited < 40; ++n, ++waited) {
    const Bytes f = pattern(4000, n);
    ASSERT_EQ(sess_send_video_frame(h->ep, f.data(), f.size(), n, 0, 0, 0), 0);
    for (int ms = 0; ms < 17; ++ms) step();
  }
  ASSERT_EQ(seen.key_wanted, std::vector<uint32_t>{5});
  EXPECT_EQ(v->ep->s.video.stalled, 1u);
  // The wait limit at the measured round trip (about 1 ms here) is its floor of 30 ms.
  EXPECT_LE(waited, 4);
  const uint32_t key = 6 + static_cast<uint32_t>(waited);
  run_frames(10, key, 10);
  EXPECT_EQ(v->ep->s.video.stalled, 0u);
  EXPECT_EQ(v->ep->s.video.recoveries, 1u);
  EXPECT_EQ(seen.frames.back().number, key + 9);
  EXPECT_EQ(seen.frames[4].number, key);
}

}  // namespace
