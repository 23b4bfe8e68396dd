#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "playout.h"

using namespace kvx::viewer;

namespace {

// A decoder whose packets hold their own sample value; concealment is counted and plays 1000.
struct FakeDecoder {
  int decoded = 0, concealed = 0;
  std::vector<int16_t> values;  // of the decoded packets, in order
  static int decode(void* user, const uint8_t* data, int len, int16_t* out) {
    auto* d = static_cast<FakeDecoder*>(user);
    int16_t value = 1000;
    if (data) {
      ++d->decoded;
      if (len < 2) return -1;
      std::memcpy(&value, data, 2);
      d->values.push_back(value);
    } else {
      ++d->concealed;
    }
    for (int i = 0; i < kBlockFrames * 2; ++i) out[i] = value;
    return kBlockFrames;
  }
};

// The fake output device: pulls 10 ms of audio each time the test clock passes a 10 ms tick.
struct Device {
  SoundPlayout& p;
  uint64_t now;
  int16_t last[kBlockFrames * 2] = {};
  void run_until(uint64_t t) {
    while (now + 10'000 <= t) {
      now += 10'000;
      playout_fill(p, last, kBlockFrames, now);
    }
  }
};

constexpr uint64_t kT0 = 5'000'000;

void put(SoundPlayout& p, uint32_t seq, uint64_t now, int16_t value = 3000) {
  uint8_t data[4];
  std::memcpy(data, &value, 2);
  data[2] = data[3] = 0;
  playout_put(p, seq, now, data, 4);
}

using Owned = std::unique_ptr<SoundPlayout, void (*)(SoundPlayout*)>;
Owned make(FakeDecoder& d) { return Owned(playout_create(FakeDecoder::decode, &d), playout_free); }

}  // namespace

TEST(ViewerPlayout, EvenPacketsPlayAfterThirtyMilliseconds) {
  FakeDecoder d;
  auto p = make(d);
  Device dev{*p, kT0};
  for (uint32_t i = 0; i < 300; ++i) {
    const uint64_t t = kT0 + i * 10'000 + 5'000;
    dev.run_until(t);
    put(*p, 1000 + i, t);
    if (i == 2) {
      EXPECT_EQ(p->playing, 0) << "before the target delay";
    }
    if (i == 4) {
      EXPECT_EQ(p->playing, 1);
    }
  }
  EXPECT_DOUBLE_EQ(p->target, 30'000);
  EXPECT_NEAR(p->rate, 1.0, 0.005);
  EXPECT_EQ(d.concealed, 0);
  EXPECT_EQ(dev.last[0], 3000);
}

TEST(ViewerPlayout, OneLostPacketIsConcealedFiveLostAreSilenceWithFades) {
  FakeDecoder d;
  auto p = make(d);
  Device dev{*p, kT0};
  const uint32_t lost[] = {30, 80, 81, 82, 83, 84};
  int concealed_at_60 = -1;
  bool faded_in = false;
  for (uint32_t i = 0; i < 120; ++i) {
    const uint64_t t = kT0 + i * 10'000 + 5'000;
    dev.run_until(t);
    if (i == 60) concealed_at_60 = d.concealed;
    // The first block after the silent gap starts near zero and rises.
    if (i > 84 && i < 95 && dev.last[0] < 1500 && dev.last[2 * 479] == 3000) faded_in = true;
    if (std::find(std::begin(lost), std::end(lost), i) == std::end(lost)) put(*p, i, t);
  }
  EXPECT_EQ(concealed_at_60, 1);  // one lost packet: one concealed block
  // Five missing in a row: the gap is silence, at most its first block concealed.
  EXPECT_LE(d.concealed - concealed_at_60, 1);
  EXPECT_EQ(dev.last[0], 3000);  // packets play again
  EXPECT_TRUE(faded_in);
}

TEST(ViewerPlayout, SilenceStopsPlaybackAndSoundStartsItAgain) {
  FakeDecoder d;
  auto p = make(d);
  Device dev{*p, kT0};
  for (uint32_t i = 0; i < 20; ++i) {
    dev.run_until(kT0 + i * 10'000);
    put(*p, i, kT0 + i * 10'000);
  }
  dev.run_until(kT0 + 20 * 10'000 + 700'000);
  EXPECT_EQ(p->playing, 0);
  EXPECT_EQ(dev.last[0], 0);
  // Sound resumes with later sequence numbers: it plays again after the target delay.
  const uint64_t t1 = dev.now;
  for (uint32_t i = 0; i < 10; ++i) {
    dev.run_until(t1 + i * 10'000);
    put(*p, 90 + i, t1 + i * 10'000);
  }
  dev.run_until(t1 + 150'000);
  EXPECT_EQ(p->playing, 1);
}

TEST(ViewerPlayout, JitterTargetIsCappedAndForgotten) {
  FakeDecoder d;
  auto p = make(d);
  put(*p, 0, kT0);
  put(*p, 1, kT0 + 10'000 + 300'000);  // 300 ms late
  EXPECT_DOUBLE_EQ(p->target, 250'000);
  // Even packets for 12 s: the late second leaves the window.
  for (uint32_t i = 2; i < 1200; ++i) put(*p, i, kT0 + i * 10'000);
  EXPECT_DOUBLE_EQ(p->target, 30'000);
}

TEST(ViewerPlayout, BadLengthsAndRestartsOfTheSender) {
  FakeDecoder d;
  auto p = make(d);
  uint8_t big[1001] = {};
  playout_put(*p, 1, kT0, big, 0);
  playout_put(*p, 1, kT0, big, 1001);
  playout_put(*p, 1, kT0, nullptr, 10);
  EXPECT_EQ(p->started, 0);
  playout_put(*p, 500, kT0, big, 1000);
  EXPECT_EQ(p->base, 500u);
  put(*p, 3, kT0 + 10'000);  // before base: the sender started again
  EXPECT_EQ(p->base, 3u);
}

TEST(ViewerPlayout, ABurstFarAheadDropsOnePacketPerBlock) {
  // Each packet plays its own sequence number, so the decoded values show what was dropped.
  FakeDecoder d;
  auto p = make(d);
  Device dev{*p, kT0};
  uint32_t seq = 0;
  for (; seq < 100; ++seq) {
    const uint64_t t = kT0 + seq * 10'000 + 5'000;
    dev.run_until(t);
    put(*p, seq, t, int16_t(seq));
  }
  // The network holds the packets for 500 ms, then hands them over at once: the oldest waited far
  // more than 120 ms beyond the target.
  const uint64_t burst = dev.now + 500'000;
  dev.run_until(burst);
  for (; seq < 160; ++seq) put(*p, seq, burst, int16_t(seq));
  ASSERT_EQ(p->playing, 1);
  const size_t from = d.values.size();
  for (int block = 0; block < 80; ++block) {
    dev.run_until(dev.now + 10'000);
    put(*p, seq, dev.now, int16_t(seq));
    ++seq;
  }
  // Between two played packets at most one was dropped, and the dropping went on while the surplus
  // lasted.
  int most = 0, dropped = 0;
  for (size_t i = from; i < d.values.size(); ++i) {
    const int gap = d.values[i] - d.values[i - 1] - 1;
    most = std::max(most, gap);
    dropped += gap;
  }
  EXPECT_EQ(most, 1) << "one packet per block";
  EXPECT_GE(dropped, 10);
}
