#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "canvas.h"
#include "quil/media/colour.h"

using namespace kvx::viewer;

namespace {
std::vector<uint8_t> flat_nv12(int w, int h, uint8_t y, uint8_t u, uint8_t v) {
  std::vector<uint8_t> p(size_t(w) * h * 3 / 2, y);
  for (size_t i = size_t(w) * h; i < p.size(); i += 2) {
    p[i] = u;
    p[i + 1] = v;
  }
  return p;
}
}  // namespace

TEST(ViewerCanvas, ColourVectorsOfTheIntegerRule) {
  struct Case {
    uint8_t y, u, v;
    uint8_t b, g, r;
  } cases[] = {
      {16, 128, 128, 0, 0, 0},       {235, 128, 128, 255, 255, 255}, {126, 128, 128, 128, 128, 128},
      {81, 90, 240, 0, 0, 255},      {145, 54, 34, 0, 255, 0},        {41, 240, 110, 255, 0, 0},
      {0, 0, 0, 0, 135, 0},          {255, 255, 255, 255, 125, 255},
  };
  for (const Case& c : cases) {
    const auto p = flat_nv12(2, 2, c.y, c.u, c.v);
    uint8_t out[16];
    quil::media::nv12_to_bgra(p.data(), p.data() + 4, 2, 2, 2, out, 8);
    const int k = 298 * c.y;
    auto cl = [](int x) { return x < 0 ? 0 : x > 255 ? 255 : x; };
    EXPECT_EQ(out[0], cl((k + 516 * c.u - 70688) >> 8));
    EXPECT_EQ(out[1], cl((k - 100 * c.u - 208 * c.v + 34784) >> 8));
    EXPECT_EQ(out[2], cl((k + 409 * c.v - 56992) >> 8));
    EXPECT_NEAR(out[0], c.b, 2) << int(c.y);
    EXPECT_NEAR(out[1], c.g, 2) << int(c.y);
    EXPECT_NEAR(out[2], c.r, 2) << int(c.y);
    EXPECT_EQ(out[3], 255);
  }
}

TEST(ViewerCanvas, StoreRefusesWhatTheRuleRefuses) {
  CpuPicture p;
  const auto nv = flat_nv12(8, 8, 100, 128, 128);
  EXPECT_FALSE(cpu_picture_store(p, nv.data(), 8, 8, 7, 8));   // odd
  EXPECT_FALSE(cpu_picture_store(p, nv.data(), 6, 8, 8, 8));   // row narrower than the picture
  EXPECT_FALSE(cpu_picture_store(p, nv.data(), 8, 6, 8, 8));   // chroma inside the luma
  EXPECT_FALSE(cpu_picture_store(p, nv.data(), 8, 8, 0, 8));
  EXPECT_TRUE(cpu_picture_store(p, nv.data(), 8, 8, 8, 8));
}

TEST(ViewerCanvas, StepsAndLetterbox) {
  // 8000 x 8000 to 100 x 100 first goes to 250 x 250; 64 x 64 to 8000 x 8000 in one step.
  auto s = canvas_steps(8000, 8000, 100, 100);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].w, 250);
  EXPECT_EQ(s[1].w, 100);
  s = canvas_steps(64, 64, 8000, 8000);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].w, 8000);

  // A 1920 x 1080 picture in a 1000 x 1000 window: 1000 x 562 from the top 219.
  CpuPicture p;
  const auto nv = flat_nv12(1920, 1080, 235, 128, 128);
  ASSERT_TRUE(cpu_picture_store(p, nv.data(), 1920, 1080, 1920, 1080));
  const uint8_t* c = cpu_picture_canvas(p, 1000, 1000);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(p.placed.x, 0);
  EXPECT_EQ(p.placed.y, 219);
  EXPECT_EQ(p.placed.w, 1000);
  EXPECT_EQ(p.placed.h, 562);
  EXPECT_EQ(c[(218 * 1000 + 500) * 4], 0);      // black band
  EXPECT_EQ(c[(219 * 1000 + 500) * 4], 255);    // white picture
  EXPECT_EQ(c[(780 * 1000 + 500) * 4], 255);
  EXPECT_EQ(c[(781 * 1000 + 500) * 4], 0);
  // Unchanged size: the same canvas without rebuilding.
  EXPECT_EQ(cpu_picture_canvas(p, 1000, 1000), c);
  EXPECT_EQ(cpu_picture_canvas(p, 0, 10), nullptr);
}

TEST(ViewerCanvas, EnlargingIsBilinear) {
  // Two columns, black and white, doubled: the middle pixels blend.
  const uint8_t src[] = {0, 0, 0, 255, 255, 255, 255, 255};
  uint8_t out[4 * 4];
  bilinear_bgra(src, 2, 1, out, 4, 1);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[4], 64);
  EXPECT_EQ(out[8], 191);
  EXPECT_EQ(out[12], 255);
}

TEST(ViewerCanvas, SameSizeIsCopiedExactlyAndBandsAreBlack) {
  CpuPicture p;
  std::vector<uint8_t> nv(4 * 2 * 3 / 2);
  for (size_t i = 0; i < 8; ++i) nv[i] = uint8_t(20 + 25 * i);  // distinct luma per pixel
  for (size_t i = 8; i < nv.size(); ++i) nv[i] = 128;
  ASSERT_TRUE(cpu_picture_store(p, nv.data(), 4, 2, 4, 2));
  const uint8_t* c = cpu_picture_canvas(p, 4, 2);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(0, std::memcmp(c, cpu_picture_bgra(p), 4 * 2 * 4));
  // Drawn into an image of the presenter instead: the same pixels; a second image gets its own drawing,
  // and an unchanged one is not drawn again.
  std::vector<uint8_t> image(4 * 2 * 4, 0x55), other(4 * 2 * 4, 0x55);
  EXPECT_EQ(cpu_picture_canvas_into(p, 4, 2, image.data()), image.data());
  EXPECT_EQ(0, std::memcmp(image.data(), c, image.size()));
  EXPECT_EQ(cpu_picture_canvas_into(p, 4, 2, other.data()), other.data());
  EXPECT_EQ(other, image);
  other.assign(other.size(), 0x55);
  cpu_picture_canvas_into(p, 4, 2, other.data());
  EXPECT_EQ(other[0], 0x55);
  // Wider window: one black column each side of a 4 x 2 picture scaled to fit 6 x 2.
  c = cpu_picture_canvas(p, 6, 2);
  EXPECT_EQ(p.placed.x, 1);
  EXPECT_EQ(c[0], 0);
  EXPECT_EQ(c[3], 255);
  EXPECT_EQ(c[5 * 4], 0);
  EXPECT_EQ(0, std::memcmp(c + 4, cpu_picture_bgra(p), 4 * 4));
}
