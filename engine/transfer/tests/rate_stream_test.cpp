// The transfer rate controller, the feedback figures and the receive stream's steps, each on its
// own state with the time handed in.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "fx_rate.h"
#include "fx_stream.h"

using kvx::FxRateState;

namespace {

constexpr uint32_t kUnknown = kvx::kFxUnknownDelay;
constexpr double kRtt = 20'000;

}  // namespace

TEST(RateController, Table) {
  struct Step {
    uint64_t at_ms;
    uint32_t delay;
    uint32_t received;
    uint32_t loss;
    bool busy;
    double rate_after;
  };
  struct Case {
    const char* what;
    double start;
    std::vector<Step> steps;
  } cases[] = {
      {"unknown delay and no loss never move the rate", 4e6, {{10, kUnknown, 0, 0, true, 4e6}, {20, kUnknown, 9'000'000, 0, true, 4e6}}},
      {"grows by half per record before the first cut", 4e6, {{10, 1000, 0, 0, true, 6e6}, {20, 1000, 0, 0, true, 9e6}}},
      {"idle senders do not grow", 4e6, {{10, 1000, 0, 0, false, 4e6}}},
      {"8 ms of queue cuts to max(rate/2, received) x 0.85, once per rtt + 50 ms",
       10e6,
       {{100, 0, 0, 0, false, 10e6}, {200, 8000, 3'000'000, 0, true, 4.25e6}, {250, 9000, 3'000'000, 0, true, 4.25e6}}},
      {"heavy loss cuts without queue", 10e6, {{100, 0, 3'000'000, 200'000, true, 5e6 * 0.85}}},
      {"a delay between 2 and 5 ms grows less", 4e6, {{10, 0, 0, 0, false, 4e6}, {20, 3500, 0, 0, true, 4e6 * (1 + 0.5 * 0.5)}}},
      {"never below the floor", 300'000, {{100, 0, 0, 0, false, 300'000}, {200, 9000, 1000, 0, true, 256'000}}},
      {"never above the ceiling", 190e6, {{10, 1000, 0, 0, true, 200e6}}},
  };
  for (const Case& c : cases) {
    FxRateState s;
    s.rate = c.start;
    for (const Step& st : c.steps) {
      kvx::fx_rate_update(s, st.delay, st.received, st.loss, st.busy, st.at_ms * 1000, kRtt);
      EXPECT_DOUBLE_EQ(s.rate, st.rate_after) << c.what << " at " << st.at_ms << " ms";
    }
  }
}

TEST(RateController, AfterACutGrowthSlowsNearTheProvenRate) {
  FxRateState s;
  s.rate = 10e6;
  uint64_t t = 100'000;
  kvx::fx_rate_update(s, 0, 0, 0, false, t, kRtt);
  kvx::fx_rate_update(s, 0, 3'000'000, 200'000, true, t += 100'000, kRtt);  // loss: cut and proven
  EXPECT_DOUBLE_EQ(s.rate, 4.25e6);
  EXPECT_DOUBLE_EQ(s.proven_rate, 5e6);
  kvx::fx_rate_update(s, 1000, 0, 0, true, t += 100'000, kRtt);
  EXPECT_DOUBLE_EQ(s.rate, 4.25e6 * 1.12);  // far below 90 % of the proven rate: 12 %
  kvx::fx_rate_update(s, 1000, 0, 0, true, t += 100'000, kRtt);
  EXPECT_DOUBLE_EQ(s.rate, 4.25e6 * 1.12 * 1.03);  // above 90 % of it, within 10 s: 3 %
  const double before = s.rate;
  kvx::fx_rate_update(s, 1000, 0, 0, true, t += 11'000'000, kRtt);
  EXPECT_DOUBLE_EQ(s.rate, before * 1.12);  // the proof is old
}

TEST(RateController, ACutThatDidNotDrainTheQueueIsTakenBack) {
  FxRateState s;
  s.rate = 10e6;
  kvx::fx_rate_update(s, 0, 0, 0, false, 100'000, kRtt);
  kvx::fx_rate_update(s, 8000, 0, 0, true, 200'000, kRtt);  // cut, test starts at level 8 ms
  EXPECT_EQ(s.testing, 1u);
  kvx::fx_rate_update(s, 8500, 0, 0, true, 300'000, kRtt);  // within tolerance: neither
  kvx::fx_rate_update(s, 8200, 0, 0, true, 530'000, kRtt);  // test over: passed
  EXPECT_EQ(s.testing, 0u);
  EXPECT_EQ(s.tests_passed, 1);
  EXPECT_DOUBLE_EQ(s.rate, 10e6);
  EXPECT_DOUBLE_EQ(s.floor, 8200);
}

TEST(FeedbackFigures, DelayRateAndLoss) {
  kvx::FeedbackState f;
  kvx::FeedbackFigures fig;
  EXPECT_FALSE(kvx::fx_feedback_tick(f, 1'000'000, &fig));  // starts the sample
  f.current.bytes = 10'000;
  f.current.least_delay = 3000;
  f.current.delay_samples = 5;
  f.current.packets = 40;
  f.current.lost = 4;
  EXPECT_FALSE(kvx::fx_feedback_tick(f, 1'040'000, &fig));
  ASSERT_TRUE(kvx::fx_feedback_tick(f, 1'050'000, &fig));
  EXPECT_EQ(fig.delay, 3000u);
  EXPECT_EQ(fig.received, 1'600'000u);  // 10,000 bytes in 50 ms
  EXPECT_EQ(fig.loss, 0u);              // 44 packets: too few to tell
  // An empty sample sends nothing; the ring still counts it.
  EXPECT_FALSE(kvx::fx_feedback_tick(f, 1'100'000, &fig));
  f.current.bytes = 1;
  f.current.packets = 6;
  ASSERT_TRUE(kvx::fx_feedback_tick(f, 1'150'000, &fig));
  EXPECT_EQ(fig.loss, 4u * 1'000'000 / 50);
  EXPECT_EQ(fig.delay, 3000u);  // the two newest hold no delay sample, so an older one counts
}

namespace {

struct Stream : kvx::ReceiveStream {
  explicit Stream(uint64_t now, uint64_t start = 0) {
    ring.reset(new uint8_t[kvx::kFxRing]);
    kvx::fx_stream_reset(*this, 1, 2, start, now);
    number = 1;
  }
  std::vector<kvx::PieceAsk> step(uint64_t now, double rtt = 50'000) {
    std::vector<kvx::PieceAsk> asks;
    kvx::fx_stream_ask(*this, now, rtt, asks);
    return asks;
  }
};

std::vector<uint8_t> bytes(size_t n, uint8_t v = 1) { return std::vector<uint8_t>(n, v); }

}  // namespace

TEST(ReceiveStream, WindowAndFirstAsks) {
  EXPECT_EQ(kvx::fx_stream_window(20e6, 50'000), 481'072u);
  EXPECT_EQ(kvx::fx_stream_window(1e9, 50'000), kvx::kFxRing);
  Stream s(0);
  const auto asks = s.step(0);
  // At rate 0 the window is 128 KiB: two pieces of 64 KiB.
  ASSERT_EQ(asks.size(), 2u);
  EXPECT_EQ(asks[1].start, 65'536u);
  EXPECT_EQ(asks[1].length, 65'536u);
  EXPECT_TRUE(s.step(1000).empty());
}

TEST(ReceiveStream, EmptyItemWithSizeHint) {
  Stream s(0);
  s.size_hint = 1;
  const auto asks = s.step(0);
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].length, 1u);
  kvx::fx_stream_store(s, 0, nullptr, 0, true, 10);
  EXPECT_EQ(s.end, 0u);
  EXPECT_EQ(s.contiguous, 0u);
  EXPECT_TRUE(s.step(20).empty());
  EXPECT_EQ(s.outstanding_count, 0);
}

TEST(ReceiveStream, StoringIgnoresWhatIsOutOfPlace) {
  Stream s(0);
  const auto d = bytes(1000, 7);
  EXPECT_EQ(kvx::fx_stream_store(s, 0, d.data(), 1000, false, 1), 1000u);
  EXPECT_EQ(kvx::fx_stream_store(s, 500, d.data(), 500, false, 2), 0u);  // below contiguous
  EXPECT_EQ(kvx::fx_stream_store(s, kvx::kFxRing, d.data(), 1000, false, 3), 0u);  // past read + 4 MiB
  EXPECT_EQ(kvx::fx_stream_store(s, 5000, d.data(), 100, true, 4), 100u);  // learns the end: 5100
  EXPECT_EQ(kvx::fx_stream_store(s, 5100, d.data(), 100, false, 5), 0u);   // past the end
  EXPECT_EQ(s.end, 5100u);
  EXPECT_EQ(s.range_count, 1);
  // 64 isolated ranges at most; a 65th piece is not kept.
  Stream t(0);
  for (int i = 0; i < 65; ++i) kvx::fx_stream_store(t, 10 + 20 * i, d.data(), 10, false, 1);
  EXPECT_EQ(t.range_count, 64);
  EXPECT_EQ(t.window_bytes, 650u);  // the bytes were copied; only the range record is missing
  // Filling the first gap joins everything that touches.
  kvx::fx_stream_store(t, 0, d.data(), 10, false, 2);
  EXPECT_EQ(t.contiguous, 20u);
  EXPECT_EQ(t.range_count, 63);
  std::vector<uint8_t> out(20);
  EXPECT_EQ(kvx::fx_stream_take(t, out.data(), 100), 20u);
  EXPECT_EQ(out, bytes(20, 7));
}

TEST(ReceiveStream, AsksAgainForGapsAndGivesUp) {
  Stream s(0);
  auto asks = s.step(0, 50'000);
  ASSERT_EQ(asks.size(), 2u);
  // Bytes 0..1000 and 2000..65536 of the first piece come; the second piece is lost entirely.
  const auto d = bytes(65'536);
  kvx::fx_stream_store(s, 0, d.data(), 1000, false, 10'000);
  kvx::fx_stream_store(s, 2000, d.data(), 63'536, false, 10'000);
  const auto asks_for = [](const std::vector<kvx::PieceAsk>& a, uint64_t start, uint32_t length) {
    for (const kvx::PieceAsk& x : a)
      if (x.start == start && x.length == length) return true;
    return false;
  };
  // The gap's entry ends below the highest byte that came: asked again 1.25 rtt + 5 ms after it
  // went. (Meanwhile the window lets one more piece go.)
  asks = s.step(60'000);
  EXPECT_FALSE(asks_for(asks, 1000, 1000));
  EXPECT_TRUE(asks_for(asks, 131'072, 65'536));
  asks = s.step(70'000);
  EXPECT_EQ(asks.size(), 1u);
  EXPECT_TRUE(asks_for(asks, 1000, 1000));
  // Nothing came beyond the second piece: it waits twice what was asked before it took at 2 Mbit/s
  // when it was asked, and max(100 ms, 2 rtt): 2 × 262,144 + 100,000 µs.
  EXPECT_FALSE(asks_for(s.step(624'000), 65'536, 65'536));
  EXPECT_TRUE(asks_for(s.step(625'000), 65'536, 65'536));
  // Thirty seconds without any data end the stream.
  EXPECT_TRUE(s.code == 0);
  std::vector<kvx::PieceAsk> none;
  EXPECT_TRUE(kvx::fx_stream_ask(s, 10'000 + kvx::kFxGiveUpUs, 50'000, none));
  EXPECT_FALSE(kvx::fx_stream_ask(s, 10'001 + kvx::kFxGiveUpUs, 50'000, none));
  EXPECT_EQ(s.code, 21);
}

// When a piece is asked for again. The other side serves asks in order, so a piece's bytes cannot
// come before the bytes asked ahead of it: at 40 Mbit/s a full window (nine pieces, asked at 0)
// takes longer than 100 ms, and asking for its last piece at 100 ms brought the same bytes twice.
TEST(ReceiveStream, AsksAgainWhenTheBytesAreDue) {
  struct Case {
    const char* what;
    std::vector<kvx::ByteRange> came;  // at 5 ms
    std::vector<uint64_t> steps;
    uint64_t start;  // the ask looked for
    int times;
  };
  constexpr uint64_t kLast = 8 * kvx::kFxPiece;  // the window's last piece, 104,857 µs behind the rest
  const Case cases[] = {
      {"its turn not come yet", {{0, kLast}}, {150'000}, kLast, 0},
      {"twice its wait and 100 ms later", {{0, kLast}}, {150'000, 309'000, 310'000}, kLast, 1},
      {"a hole, bytes after it came", {{0, 1000}, {2000, 2 * kvx::kFxPiece}}, {9'000, 10'000}, 1000, 1},
      // Asked again at 10 ms, and again 2 × (1.25 rtt + 5 ms) later, whatever was asked before.
      {"a hole asked again", {{0, 1000}, {2000, 2 * kvx::kFxPiece}}, {10'000, 20'000, 29'000, 30'000}, 1000, 2},
  };
  const auto d = bytes(kLast);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stream s(0);
    s.rate = 40e6;
    ASSERT_EQ(s.step(0, 4'000).size(), 9u);
    for (const kvx::ByteRange& r : c.came) kvx::fx_stream_store(s, r.start, d.data(), r.end - r.start, false, 5'000);
    int times = 0;
    for (uint64_t at : c.steps)
      for (const kvx::PieceAsk& a : s.step(at, 4'000)) times += a.start == c.start ? 1 : 0;
    EXPECT_EQ(times, c.times);
  }
}
