// BGRA to NV12 (BT.601 studio range) and the chroma split for I420.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "quil/media/colour.h"

using namespace quil::media;

namespace {

struct Yuv {
  int y, u, v;
};

// The formulas one pixel at a time, as a yardstick for the vectorised loops.
Yuv reference(int b, int g, int r) {
  return {((25 * b + 66 * r + 129 * g + 128) >> 8) + 16, ((112 * b - 74 * g - 38 * r + 128) >> 8) + 128,
          ((112 * r - 18 * b - 94 * g + 128) >> 8) + 128};
}

std::vector<uint8_t> solid(int w, int h, uint8_t b, uint8_t g, uint8_t r) {
  std::vector<uint8_t> p(size_t(w) * h * 4);
  for (size_t i = 0; i < p.size(); i += 4) p[i] = b, p[i + 1] = g, p[i + 2] = r, p[i + 3] = 255;
  return p;
}

}  // namespace

TEST(Colour, KnownColours) {
  const struct { const char* name; uint8_t b, g, r; Yuv want; } cases[] = {
      {"black", 0, 0, 0, {16, 128, 128}},   {"white", 255, 255, 255, {235, 128, 128}},
      {"red", 0, 0, 255, {82, 90, 240}},    {"green", 0, 255, 0, {144, 54, 34}},
      {"blue", 255, 0, 0, {41, 240, 110}},  {"grey", 128, 128, 128, {126, 128, 128}},
  };
  for (const auto& c : cases) {
    auto pic = solid(4, 2, c.b, c.g, c.r);
    std::vector<uint8_t> nv12(nv12_size(4, 2));
    cpu_bgra_to_nv12(nullptr, pic.data(), 4, 2, nv12.data(), 4, 2);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(nv12[i], c.want.y) << c.name;
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(nv12[8 + 2 * i], c.want.u) << c.name;
      EXPECT_EQ(nv12[8 + 2 * i + 1], c.want.v) << c.name;
    }
  }
}

TEST(Colour, RandomPicturesOfOddAndEvenSizesMatchThePixelFormulas) {
  std::mt19937 rng(11);
  for (auto [pw, ph] : {std::pair{1, 1}, {3, 3}, {17, 5}, {64, 2}, {129, 33}, {1920, 8}}) {
    const int w = pw, h = ph;  // plain locals: the lambda below captures them
    std::vector<uint8_t> pic(size_t(w) * h * 4);
    for (auto& b : pic) b = uint8_t(rng());
    std::vector<uint8_t> nv12(nv12_size(w, h));
    cpu_bgra_to_nv12(nullptr, pic.data(), w, h, nv12.data(), w, h);
    auto px = [&](int x, int y) { return &pic[(size_t(std::min(y, h - 1)) * w + std::min(x, w - 1)) * 4]; };
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) ASSERT_EQ(nv12[y * w + x], reference(px(x, y)[0], px(x, y)[1], px(x, y)[2]).y);
    const int cw = (w + 1) / 2;
    for (int by = 0; by < (h + 1) / 2; ++by)
      for (int bx = 0; bx < cw; ++bx) {
        int sum[3] = {0, 0, 0};
        for (int k = 0; k < 4; ++k)
          for (int c = 0; c < 3; ++c) sum[c] += px(2 * bx + (k & 1), 2 * by + (k >> 1))[c];
        const Yuv want = reference((sum[0] + 2) >> 2, (sum[1] + 2) >> 2, (sum[2] + 2) >> 2);
        const uint8_t* uv = &nv12[size_t(w) * h + (size_t(by) * cw + bx) * 2];
        ASSERT_EQ(uv[0], want.u) << w << "x" << h << " block " << bx << "," << by;
        ASSERT_EQ(uv[1], want.v) << w << "x" << h << " block " << bx << "," << by;
      }
  }
}

TEST(Colour, ScalingConvertsTheAveragedPictureAndNeverEnlarges) {
  // Left half red, right half blue, 8x4 down to 2x2: one column each.
  std::vector<uint8_t> pic(8 * 4 * 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) {
      uint8_t* p = &pic[(y * 8 + x) * 4];
      p[0] = x < 4 ? 0 : 255, p[1] = 0, p[2] = x < 4 ? 255 : 0, p[3] = 255;
    }
  ConvertBuffers bufs;
  std::vector<uint8_t> nv12(nv12_size(2, 2));
  cpu_bgra_to_nv12(&bufs, pic.data(), 8, 4, nv12.data(), 2, 2);
  EXPECT_EQ(nv12[0], 82);
  EXPECT_EQ(nv12[1], 41);
  // A larger output is lowered to the input size.
  int ww = 0, wh = 0;
  std::vector<uint8_t> big(nv12_size(16, 8));
  cpu_bgra_to_nv12(&bufs, pic.data(), 8, 4, big.data(), 16, 2, &ww, &wh);
  EXPECT_EQ(ww, 8);
  EXPECT_EQ(wh, 2);
}

TEST(Colour, ChromaSplitAndRoundTrip) {
  const uint8_t uv[] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t u[4], v[4];
  nv12_uv_split(uv, 4, 4, u, v);
  EXPECT_EQ(std::vector<uint8_t>(u, u + 4), (std::vector<uint8_t>{1, 3, 5, 7}));
  EXPECT_EQ(std::vector<uint8_t>(v, v + 4), (std::vector<uint8_t>{2, 4, 6, 8}));
  // A grey ramp goes through NV12 and back within rounding.
  std::vector<uint8_t> pic(16 * 2 * 4);
  for (int x = 0; x < 16; ++x)
    for (int y = 0; y < 2; ++y)
      for (int c = 0; c < 3; ++c) pic[(y * 16 + x) * 4 + c] = uint8_t(x * 16);
  std::vector<uint8_t> nv12(nv12_size(16, 2)), uu(8), vv(8), back(16 * 2 * 4);
  cpu_bgra_to_nv12(nullptr, pic.data(), 16, 2, nv12.data(), 16, 2);
  nv12_uv_split(nv12.data() + 32, 16, 2, uu.data(), vv.data());
  i420_to_bgra(nv12.data(), 16, uu.data(), vv.data(), 8, 16, 2, back.data());
  for (size_t i = 0; i < back.size(); ++i)
    if (i % 4 != 3) {
      ASSERT_NEAR(back[i], pic[i], 2) << i;
    }
}

TEST(Colour, RegionsUpdateOnlyTheirPart) {
  // Converting a picture whole, or its old version whole and then only the changed region, is the same.
  std::mt19937 rng(4);
  const int w = 50, h = 30;
  std::vector<uint8_t> a(size_t(w) * h * 4), b;
  for (auto& v : a) v = uint8_t(rng());
  b = a;
  for (int y = 7; y < 20; ++y)
    for (int x = 13; x < 31; ++x) b[(size_t(y) * w + x) * 4 + 1] ^= 0x5a;
  std::vector<uint8_t> whole(nv12_size(w, h)), part(nv12_size(w, h));
  cpu_bgra_to_nv12(nullptr, b.data(), w, h, whole.data(), w, h);
  cpu_bgra_to_nv12(nullptr, a.data(), w, h, part.data(), w, h);
  bgra_to_nv12_region(b.data(), size_t(w) * 4, w, h, part.data(), 13, 7, 31, 20);
  EXPECT_EQ(part, whole);
}
