// PNG and JPEG through libpng and libturbojpeg: round trips, quality, and what is refused.
#include <gtest/gtest.h>

#include <cstdlib>

#include "quil/platform/picture_codec.h"

namespace {

std::vector<uint8_t> gradient(int w, int h) {
  std::vector<uint8_t> p(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* o = &p[(size_t(y) * w + x) * 4];
      o[0] = uint8_t(x * 255 / w), o[1] = uint8_t(y * 255 / h), o[2] = uint8_t((x + y) & 0xFF), o[3] = 7;
    }
  return p;
}

TEST(PictureCodec, PngRoundTripIsExactAndOpaque) {
  const auto px = gradient(100, 50);
  std::vector<uint8_t> png;
  ASSERT_TRUE(quil::picture::encode(px.data(), 100, 50, 0, &png));
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png[1], 'P');
  auto back = quil::picture::decode(png.data(), png.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 100);
  EXPECT_EQ(back->height, 50);
  for (size_t i = 0; i < px.size(); i += 4) {
    ASSERT_EQ(back->pixels[i], px[i]);
    ASSERT_EQ(back->pixels[i + 1], px[i + 1]);
    ASSERT_EQ(back->pixels[i + 2], px[i + 2]);
    ASSERT_EQ(back->pixels[i + 3], 255);  // alpha is dropped on encoding
  }
}

TEST(PictureCodec, JpegQualityIsCappedAndCloseToTheSource) {
  const auto px = gradient(64, 64);
  std::vector<uint8_t> q100, q150, q10;
  ASSERT_TRUE(quil::picture::encode(px.data(), 64, 64, 100, &q100));
  ASSERT_TRUE(quil::picture::encode(px.data(), 64, 64, 150, &q150));
  ASSERT_TRUE(quil::picture::encode(px.data(), 64, 64, 10, &q10));
  EXPECT_EQ(q150, q100);
  EXPECT_LT(q10.size(), q100.size());
  auto back = quil::picture::decode(q100.data(), q100.size());
  ASSERT_TRUE(back);
  int worst = 0;
  for (size_t i = 0; i < px.size(); i += 4)
    for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(back->pixels[i + c]) - int(px[i + c])));
  EXPECT_LT(worst, 24);
}

TEST(PictureCodec, RefusesOtherFormatsAndDamage) {
  const uint8_t gif[] = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0};
  EXPECT_FALSE(quil::picture::decode(gif, sizeof gif));
  const uint8_t bmp[] = {'B', 'M', 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(quil::picture::decode(bmp, sizeof bmp));
  EXPECT_FALSE(quil::picture::decode(nullptr, 0));
  const auto px = gradient(8, 8);
  std::vector<uint8_t> png, jpg;
  ASSERT_TRUE(quil::picture::encode(px.data(), 8, 8, 0, &png));
  ASSERT_TRUE(quil::picture::encode(px.data(), 8, 8, 80, &jpg));
  png.resize(png.size() / 2);
  EXPECT_FALSE(quil::picture::decode(png.data(), png.size()));
  jpg.resize(20);
  EXPECT_FALSE(quil::picture::decode(jpg.data(), jpg.size()));
  // A PNG header claiming 20000 x 1 pixels.
  std::vector<uint8_t> wide;
  ASSERT_TRUE(quil::picture::encode(gradient(1, 1).data(), 1, 1, 0, &wide));
  wide[16] = 0, wide[17] = 0, wide[18] = 0x4E, wide[19] = 0x20;
  EXPECT_FALSE(quil::picture::decode(wide.data(), wide.size()));
  std::vector<uint8_t> out;
  EXPECT_FALSE(quil::picture::encode(px.data(), 0, 8, 0, &out));
}

}  // namespace
