// The area-averaging resampler: its tap tables and what it does to pictures.
#include <gtest/gtest.h>

#include <algorithm>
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
      {1, 1, 1}, {7, 3, 3}, {1080, 720, 2}, {2560, 1920, 2}, {1366, 1280, 3}, {4000, 100, 20},
      {100, 99, 2}, {5, 8, 2}, {2114, 64, 34}, {33, 1, 33}, {10, 3, 4}, {7680, 192, 20}, {1200, 20, 30},
      {65535, 1, 33}, {3001, 7, 34},
  };
  for (const auto& c : cases) {
    auto t = taps(c.src, c.out);
    int most = 0;
    for (int i = 0; i < c.out; ++i) {
      ASSERT_EQ(weight_sum(t[i]), kWeightOne) << c.src << "->" << c.out << " at " << i;
      int begin = 0, end = 0;
      tap_source_span(t[i], &begin, &end);
      ASSERT_GE(begin, 0);
      ASSERT_LE(end, c.src) << c.src << "->" << c.out << " at " << i;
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

TEST(Resample, UpToThirtyFourToOneTheTapsArePlainPixels) {
  // Where 34 single-pixel taps cover every output pixel the tables are the plain ones, unchanged.
  for (auto [src, out] : {std::pair{3400, 100}, {2114, 64}, {1920, 640}, {33, 1}}) {
    for (const auto& t : taps(src, out)) ASSERT_EQ(t.box, 1) << src << "->" << out;
  }
  auto t = taps(3400, 100);
  EXPECT_EQ(t[3].first, 102);
  EXPECT_EQ(t[3].count, 34);
}

TEST(Resample, BeyondThirtyFourToOneEveryBandChangesThePicture) {
  // A white band of `band` source pixels anywhere in a black picture must show in the output, in
  // either dimension. 7680 -> 192 is an "all monitors" picture at the change-detection size.
  const struct { int src, out, band; } cases[] = {
      {7680, 192, 4}, {1200, 20, 20}, {1200, 20, 1}, {4000, 100, 2}, {3001, 7, 1}, {2000, 1, 8}, {350, 10, 1},
  };
  for (const auto& c : cases) {
    for (const bool across : {true, false}) {
      const int w = across ? c.src : 1, h = across ? 1 : c.src;
      const int ow = across ? c.out : 1, oh = across ? 1 : c.out;
      auto ht = taps(w, ow), vt = taps(h, oh);
      std::vector<uint8_t> src(size_t(w) * h * 4, 0), tmp(size_t(ow) * h * 4), out(size_t(ow) * oh * 4);
      int missed = 0;
      for (int at = 0; at + c.band <= c.src; at += c.band) {
        std::fill(src.begin(), src.end(), 0);
        for (int p = at; p < at + c.band; ++p) std::fill_n(src.begin() + ptrdiff_t(p) * 4, 3, 255);
        cap_resample_bgra(src.data(), w, h, w * 4, out.data(), ow, oh, tmp.data(), ht.data(), vt.data());
        bool seen = false;
        for (size_t i = 0; i < out.size(); i += 4) seen = seen || out[i] != 0;
        missed += seen ? 0 : 1;
      }
      EXPECT_EQ(missed, 0) << c.src << "->" << c.out << " band " << c.band << (across ? " across" : " down");
    }
  }
}

TEST(Resample, BoxesAverageExactlyIncludingTheShortLastBox) {
  // 3001 -> 7 goes through boxes of 13 pixels, the last holding 11. The output is the area average of
  // the source, within rounding.
  std::mt19937 rng(9);
  for (auto [src_w, out_w] : {std::pair{3001, 7}, {7680, 192}, {1201, 3}}) {
    std::vector<uint8_t> src(size_t(src_w) * 4);
    for (auto& b : src) b = uint8_t(rng());
    auto ht = taps(src_w, out_w), vt = taps(1, 1);
    std::vector<uint8_t> tmp(size_t(out_w) * 4), out(size_t(out_w) * 4);
    cap_resample_bgra(src.data(), src_w, 1, src_w * 4, out.data(), out_w, 1, tmp.data(), ht.data(), vt.data());
    const double s = double(src_w) / out_w;
    for (int i = 0; i < out_w; ++i) {
      double sum = 0;
      for (int p = 0; p < src_w; ++p) {
        const double overlap = std::max(0.0, std::min(p + 1.0, (i + 1) * s) - std::max(double(p), i * s));
        sum += overlap * src[size_t(p) * 4 + 1];
      }
      // Box edges fall on whole pixels, so an output pixel may lean half a box towards a neighbour:
      // the average stays within a couple of levels of the exact area average of random pixels.
      EXPECT_NEAR(out[size_t(i) * 4 + 1], sum / s, 3.0) << src_w << "->" << out_w << " at " << i;
    }
  }
}
