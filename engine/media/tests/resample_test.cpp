// The area-averaging resampler: its tap tables and what it does to pictures.
#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <vector>

#include "quil/media/resample.h"

using namespace quil::media;

namespace {

std::vector<ResampleTap> taps(int src, int out) {
  std::vector<ResampleTap> t(static_cast<size_t>(out));
  cap_resample_weights(src, out, t.data());
  return t;
}

int weight_sum(const ResampleTap& t) { return std::accumulate(t.weight, t.weight + t.count, 0); }

}  // namespace

TEST(Resample, ThreeToOneGivesTheRemainderToTheFirstLargest) {
  auto t = taps(1920, 640);
  for (int i = 0; i < 640; ++i) {
    ASSERT_EQ(t[i].first, 3 * i);
    ASSERT_EQ(t[i].count, 3);
    EXPECT_EQ(t[i].weight[0], 1366) << i;
    EXPECT_EQ(t[i].weight[1], 1365);
    EXPECT_EQ(t[i].weight[2], 1365);
  }
}

TEST(Resample, EnlargingRepeatsTheNearestPixel) {
  auto t = taps(640, 1920);
  for (int i = 0; i < 1920; ++i) {
    ASSERT_EQ(t[i].count, 1) << i;
    EXPECT_EQ(t[i].first, i / 3);
    EXPECT_EQ(t[i].weight[0], 4096);
  }
}

TEST(Resample, EveryTableSumsToOneAndStaysInside) {
  // most_taps: the widest span, ceil(scale) + 1 at most, never above 34.
  const struct { int src, out, most_taps; } cases[] = {
      {1, 1, 1}, {7, 3, 3}, {1080, 720, 2}, {2560, 1920, 2}, {1366, 1280, 3}, {4000, 100, 34},
      {100, 99, 2}, {5, 8, 2}, {2114, 64, 34}, {33, 1, 33}, {10, 3, 4},
  };
  for (const auto& c : cases) {
    auto t = taps(c.src, c.out);
    int most = 0;
    for (int i = 0; i < c.out; ++i) {
      ASSERT_EQ(weight_sum(t[i]), kWeightOne) << c.src << "->" << c.out << " at " << i;
      ASSERT_GE(t[i].first, 0);
      ASSERT_LE(t[i].first + t[i].count, c.src) << c.src << "->" << c.out << " at " << i;
      most = std::max(most, int(t[i].count));
    }
    EXPECT_EQ(most, c.most_taps) << c.src << "->" << c.out;
  }
}

TEST(Resample, AveragesCoveredAreaAndSetsAlpha) {
  // 4x2 picture of two 2x2 blocks: black/white checker on the left, solid (10,20,30) on the right.
  const uint8_t W = 255;
  std::vector<uint8_t> src = {
      0, 0, 0, 7, W, W, W, 7, 10, 20, 30, 7, 10, 20, 30, 7,
      W, W, W, 7, 0, 0, 0, 7, 10, 20, 30, 7, 10, 20, 30, 7,
  };
  auto h = taps(4, 2), v = taps(2, 1);
  std::vector<uint8_t> tmp(2 * 2 * 4), out(2 * 1 * 4);
  cap_resample_bgra(src.data(), 4, 2, 16, out.data(), 2, 1, tmp.data(), h.data(), v.data());
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), (std::vector<uint8_t>{128, 128, 128, 255, 10, 20, 30, 255}));
}

TEST(Resample, SameSizeIsTheIdentityAndPitchIsHonoured) {
  std::mt19937 rng(5);
  const int w = 37, h = 11, pitch = w * 4 + 12;
  std::vector<uint8_t> src(size_t(pitch) * h);
  for (auto& b : src) b = uint8_t(rng());
  auto ht = taps(w, w), vt = taps(h, h);
  std::vector<uint8_t> tmp(size_t(w) * h * 4), out(size_t(w) * h * 4);
  cap_resample_bgra(src.data(), w, h, pitch, out.data(), w, h, tmp.data(), ht.data(), vt.data());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) ASSERT_EQ(out[(y * w + x) * 4 + c], src[y * pitch + x * 4 + c]);
}
