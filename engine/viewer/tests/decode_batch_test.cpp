// The render thread's decoding under loss of queued frames: real openh264 pictures go through the
// frame queue and the decode step with the recovery budget, and one lost unit must not end the
// picture.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

#include "decode_batch.h"
#include "encoder.h"
#include "frame_queue.h"
#include "pass.h"

using namespace kvx::viewer;

namespace {

constexpr uint64_t kSession = 7;
constexpr int kW = 320, kH = 240;

// A host: a moving block on grey, encoded frame by frame; key frames when asked.
struct Host {
  std::unique_ptr<quil::hostvideo::VideoEncoder> enc = quil::hostvideo::media_h264_encoder_open(kW, kH, 30, 800);
  std::vector<uint8_t> nv12 = std::vector<uint8_t>(size_t(kW) * kH * 3 / 2, 128);
  uint32_t number = 0;
  bool key_wanted = true;

  QueuedFrame next() {
    ++number;
    std::fill(nv12.begin(), nv12.begin() + kW * kH, uint8_t(100));
    const int bx = int(number * 7) % (kW - 40);
    for (int y = 60; y < 100; ++y)
      for (int x = bx; x < bx + 40; ++x) nv12[size_t(y) * kW + x] = 220;
    quil::hostvideo::EncodedFrame out;
    EXPECT_EQ(enc->encode(nv12.data(), key_wanted, number * 33333, &out), 0);
    EXPECT_FALSE(out.bytes.empty());
    key_wanted = false;
    QueuedFrame f;
    f.data = out.bytes;
    f.frame = number;
    f.session = kSession;
    f.key = out.key;
    return f;
  }
};

// The render thread's side: decoder, gate, claim and budget; key frames asked are counted.
struct View {
  H264Decoder* dec = view_h264_decoder_open();
  DecodeGate gate;
  PassClaim claim;
  RecoveryBudget budget;
  FrameQueue queue;
  uint64_t pass = pass_claim(claim, kSession);
  uint64_t now = 1'000'000;
  int asked = 0;
  DecodeHooks hooks;

  View() {
    hooks.budget = [this](int code, const QueuedFrame&) {
      const int a = budget_step(claim, budget, pass, kSession, now, code);
      if (a == kBudgetAskKeyFrame) ++asked;
      return a;
    };
    hooks.ask_key_frame = [this](const QueuedFrame&) { ++asked; };
    hooks.wait_for_key = [this] { queue.wait_for_key(); };
  }
  ~View() { dec_close(dec); }

  std::deque<QueuedFrame> taken;  // the outcome's frame points into it

  DecodeOutcome loop() {
    now += 33'000;
    taken = queue.take_all();
    return decode_batch(dec, gate, taken, kSession, hooks);
  }
};

}  // namespace

TEST(DecodeBatch, OneDroppedPFrameCostsOneFailureAndThePictureComesBackWithTheKeyFrame) {
  Host host;
  View view;
  ASSERT_TRUE(host.enc && view.dec);
  // The render thread takes a whole batch at once: the key frame, two P frames, then (frame 4 lost
  // from the queue) nine P frames that lean on it.
  for (int i = 1; i <= 12; ++i) {
    QueuedFrame f = host.next();
    if (i != 4) view.queue.push(std::move(f));
  }
  DecodeOutcome out = view.loop();
  EXPECT_FALSE(out.spent);
  EXPECT_EQ(out.failed, 1);  // frame 5; the frames after it wait for the key frame
  EXPECT_EQ(view.asked, 1);
  EXPECT_EQ(view.budget.failures, 1u);
  EXPECT_GE(out.skipped, 7);

  // More P frames before the host's answer are not fed; then the key frame brings the picture back.
  for (int i = 0; i < 5; ++i) view.queue.push(host.next());
  out = view.loop();
  EXPECT_FALSE(out.have_picture);
  EXPECT_EQ(out.decoded, 0);
  host.key_wanted = true;
  for (int i = 0; i < 4; ++i) view.queue.push(host.next());
  out = view.loop();
  EXPECT_FALSE(out.spent);
  ASSERT_TRUE(out.have_picture);
  EXPECT_EQ(out.frame->frame, host.number);
  EXPECT_EQ(out.failed, 0);
  EXPECT_EQ(view.budget.failures, 0u);
  EXPECT_EQ(view.asked, 1);
}

TEST(DecodeBatch, KeyFramesThatDoNotDecodeStillSpendTheBudget) {
  View view;
  ASSERT_TRUE(view.dec);
  // Every answer to the key frame request is garbage: each counts, the eighth ends the picture.
  for (uint32_t i = 1; i <= 8; ++i) {
    QueuedFrame f;
    f.data.assign({0, 0, 0, 1, 0x65, 0xff, 0x00, 0x13, 0x37});
    f.frame = i * 10;
    f.session = kSession;
    f.key = true;
    view.queue.push(std::move(f));
    for (uint32_t j = 1; j < 3; ++j) {
      QueuedFrame p;
      p.data.assign({0, 0, 0, 1, 0x41, 0x9a, 0x00});
      p.frame = i * 10 + j;
      p.session = kSession;
      view.queue.push(std::move(p));
    }
    const DecodeOutcome out = view.loop();
    EXPECT_EQ(out.failed, 1) << i;
    EXPECT_EQ(out.spent, i == 8) << i;
  }
}

// The start of a session on a loaded machine: nineteen frames arrive before the render thread takes
// any. A queue that dropped the oldest three would hand the decoder P frames without their key frame
// and spend the whole budget on them; the group goes instead, one key frame is asked for, and the
// picture starts from it without a failure.
TEST(DecodeBatch, ASessionWhoseFirstFramesPileUpStartsFromTheAskedKeyFrame) {
  Host host;
  View view;
  ASSERT_TRUE(host.enc && view.dec);
  int group_drops = 0, refused = 0;
  for (int i = 1; i <= 19; ++i) {
    const QueuePush r = view.queue.push(host.next());
    group_drops += r == QueuePush::kGroupDropped;
    refused += r == QueuePush::kRefused;
  }
  EXPECT_EQ(group_drops, 1);
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(view.queue.first_dropped, 1u);
  EXPECT_EQ(view.loop().decoded, 0);
  host.key_wanted = true;
  for (int i = 0; i < 3; ++i) view.queue.push(host.next());
  const DecodeOutcome out = view.loop();
  ASSERT_TRUE(out.have_picture);
  EXPECT_EQ(out.failed, 0);
  EXPECT_EQ(out.decoded, 3);
  EXPECT_EQ(view.asked, 0);  // the queue's drop asked, not the budget
}

TEST(FrameQueue, DropsWholeGroupsAndWaitsForTheNextKeyFrame) {
  auto frame = [](uint32_t n, bool key, uint64_t session = kSession) {
    QueuedFrame f;
    f.frame = n;
    f.key = key;
    f.session = session;
    return f;
  };
  auto numbers = [](const FrameQueue& q) {
    std::vector<uint32_t> out;
    for (const QueuedFrame& f : q.frames) out.push_back(f.frame);
    return out;
  };
  {  // full with a second group queued: the first group goes, the second stays whole
    FrameQueue q;
    for (uint32_t n = 1; n <= 16; ++n) EXPECT_EQ(q.push(frame(n, n == 1 || n == 12)), QueuePush::kQueued);
    EXPECT_EQ(q.push(frame(17, false)), QueuePush::kQueued);
    EXPECT_EQ(numbers(q), (std::vector<uint32_t>{12, 13, 14, 15, 16, 17}));
    EXPECT_EQ(q.dropped, 11u);
  }
  {  // full with one group: all of it goes, P frames are refused, the key frame is taken
    FrameQueue q;
    for (uint32_t n = 1; n <= 16; ++n) q.push(frame(n, n == 1));
    EXPECT_EQ(q.push(frame(17, false)), QueuePush::kGroupDropped);
    EXPECT_TRUE(q.frames.empty());
    EXPECT_EQ(q.push(frame(18, false)), QueuePush::kRefused);
    EXPECT_EQ(q.push(frame(19, true)), QueuePush::kQueued);
    EXPECT_EQ(q.push(frame(20, false)), QueuePush::kQueued);
    EXPECT_EQ(q.dropped, 18u);
  }
  {  // full, and a key frame comes: it alone is kept
    FrameQueue q;
    for (uint32_t n = 1; n <= 16; ++n) q.push(frame(n, n == 1));
    EXPECT_EQ(q.push(frame(17, true)), QueuePush::kQueued);
    EXPECT_EQ(numbers(q), (std::vector<uint32_t>{17}));
  }
  {  // a decode failure: what is queued before the next key frame goes; none queued: wait for one
    FrameQueue q;
    for (uint32_t n = 1; n <= 6; ++n) q.push(frame(n, n == 4));
    q.wait_for_key();
    EXPECT_EQ(numbers(q), (std::vector<uint32_t>{4, 5, 6}));
    EXPECT_FALSE(q.wants_key);
    q.take_all();
    q.push(frame(7, false));
    q.wait_for_key();
    EXPECT_TRUE(q.frames.empty());
    EXPECT_EQ(q.push(frame(8, false)), QueuePush::kRefused);
  }
  {  // a new session: the old one's frames and its wait go
    FrameQueue q;
    for (uint32_t n = 1; n <= 16; ++n) q.push(frame(n, n == 1));
    q.push(frame(17, false));
    EXPECT_EQ(q.push(frame(1, true, kSession + 1)), QueuePush::kQueued);
    EXPECT_EQ(q.frames.size(), 1u);
  }
}
