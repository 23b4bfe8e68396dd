// The picture functions of frame copies: output sizes, grey thumbnails and their range, resizing,
// and re-encoding a picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "frame_pictures.h"
#include "korvex/viewer.h"
#include "quil/platform/picture_codec.h"

namespace kvx::viewer {
namespace {

TEST(FramePictures, FitSizes) {
  struct Case {
    int w, h, max_side, up, ow, oh;
  } cases[] = {
      {1280, 720, 400, 0, 400, 225}, {100, 50, 400, 0, 100, 50},   {100, 50, 1000, 1, 400, 200},  // at most 4x
      {100, 50, 0, 0, 100, 50},      {100, 50, 0, 1, 100, 50},     {1, 3000, 100, 0, 1, 100},     // at least 1
      {640, 480, 320, 1, 320, 240},
  };
  for (const auto& c : cases) {
    int ow, oh;
    img_fit_size(c.w, c.h, c.max_side, c.up, &ow, &oh);
    EXPECT_EQ(ow, c.ow) << c.w << "x" << c.h << " " << c.max_side;
    EXPECT_EQ(oh, c.oh) << c.w << "x" << c.h << " " << c.max_side;
  }
}

TEST(FramePictures, GreyThumbnailsAreFullRange) {
  for (auto [luma, grey] : {std::pair{16, 0}, {235, 255}, {126, 128}, {0, 0}, {255, 255}}) {
    std::vector<uint8_t> plane(64 * 32, static_cast<uint8_t>(luma));
    uint8_t out[64 * 32];
    int ow, oh;
    ASSERT_EQ(img_grey_thumbnail(plane.data(), 64, 32, 64, 0, 0, 0, 0, 16, out, sizeof out, &ow, &oh), 16u * 8u);
    EXPECT_EQ(ow, 16);
    EXPECT_EQ(oh, 8);
    EXPECT_EQ(out[0], grey) << luma;
    EXPECT_EQ(out[16 * 8 - 1], grey) << luma;
  }
}

TEST(FramePictures, ThumbnailRegionsAndRefusals) {
  std::vector<uint8_t> plane(100 * 50);
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 100; ++x) plane[size_t(y) * 100 + x] = x < 50 ? 16 : 235;
  uint8_t out[100 * 50];
  int ow, oh;
  // The right half, kept at its size (never enlarged): all white.
  ASSERT_EQ(img_grey_thumbnail(plane.data(), 100, 50, 100, 50, 0, 50, 50, 200, out, sizeof out, &ow, &oh), 2500u);
  EXPECT_EQ(ow, 50);
  EXPECT_EQ(out[0], 255);
  EXPECT_EQ(out[2499], 255);
  // Halving the whole plane: the two halves stay apart.
  ASSERT_EQ(img_grey_thumbnail(plane.data(), 100, 50, 100, 0, 0, 0, 0, 50, out, sizeof out, &ow, &oh), 50u * 25u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[49], 255);
  // Refused: partly outside, max_side 0, a small buffer, a short stride.
  EXPECT_EQ(img_grey_thumbnail(plane.data(), 100, 50, 100, 60, 0, 50, 50, 200, out, sizeof out, &ow, &oh), 0u);
  EXPECT_EQ(img_grey_thumbnail(plane.data(), 100, 50, 100, -1, 0, 50, 50, 200, out, sizeof out, &ow, &oh), 0u);
  EXPECT_EQ(img_grey_thumbnail(plane.data(), 100, 50, 100, 0, 0, 0, 0, 0, out, sizeof out, &ow, &oh), 0u);
  EXPECT_EQ(img_grey_thumbnail(plane.data(), 100, 50, 100, 0, 0, 0, 0, 100, out, 100, &ow, &oh), 0u);
  EXPECT_EQ(img_grey_thumbnail(plane.data(), 100, 50, 99, 0, 0, 0, 0, 100, out, sizeof out, &ow, &oh), 0u);
  EXPECT_EQ(ow, 0);
}

TEST(FramePictures, GreyThumbnailsBeyondThirtyFourToOneSeeEveryBand) {
  // A bright band anywhere on a black plane shows in the thumbnail: a 7680-wide "all monitors" plane
  // at the 192 change-detection size with 4-pixel bands, and 60:1 with 20-pixel bands.
  const struct { int w, max_side, band; } cases[] = {{7680, 192, 4}, {7680, 128, 20}, {3000, 50, 20}};
  for (const auto& c : cases) {
    const int h = 2;
    std::vector<uint8_t> plane(size_t(c.w) * h);
    std::vector<uint8_t> out(size_t(c.max_side) * h);
    int missed = 0;
    for (int at = 0; at + c.band <= c.w; at += c.band) {
      std::fill(plane.begin(), plane.end(), uint8_t(16));
      for (int y = 0; y < h; ++y) std::fill_n(plane.begin() + ptrdiff_t(y) * c.w + at, c.band, uint8_t(235));
      int ow = 0, oh = 0;
      ASSERT_GT(img_grey_thumbnail(plane.data(), c.w, h, c.w, 0, 0, 0, 0, c.max_side, out.data(), out.size(), &ow, &oh),
                0u);
      bool seen = false;
      for (int i = 0; i < ow * oh; ++i) seen = seen || out[size_t(i)] != 0;
      missed += seen ? 0 : 1;
    }
    EXPECT_EQ(missed, 0) << c.w << " at " << c.max_side << ", bands of " << c.band;
  }
}

std::vector<uint8_t> solid(int w, int h, uint8_t b, uint8_t g, uint8_t r) {
  std::vector<uint8_t> p(size_t(w) * h * 4);
  for (size_t i = 0; i < p.size(); i += 4) p[i] = b, p[i + 1] = g, p[i + 2] = r, p[i + 3] = 255;
  return p;
}

TEST(FramePictures, ResizeKeepsColourAndStride) {
  // A 4x2 region inside an 8-pixel-wide picture: the stride is the picture's.
  auto src = solid(8, 2, 10, 20, 30);
  for (int y = 0; y < 2; ++y)
    for (int x = 4; x < 8; ++x) src[(size_t(y) * 8 + x) * 4] = 200;
  std::vector<uint8_t> same(4 * 2 * 4), up(8 * 4 * 4), down(2 * 1 * 4);
  ASSERT_EQ(img_resize_bgra(src.data(), 4, 2, 8 * 4, same.data(), 4, 2), 0);
  EXPECT_EQ(same[0], 10);
  EXPECT_EQ(same[12], 10);
  ASSERT_EQ(img_resize_bgra(src.data() + 16, 4, 2, 8 * 4, up.data(), 8, 4), 0);
  EXPECT_EQ(up[0], 200);
  ASSERT_EQ(img_resize_bgra(src.data(), 4, 2, 8 * 4, down.data(), 2, 1), 0);
  EXPECT_EQ(down[0], 10);
  EXPECT_EQ(down[1], 20);
}

TEST(FramePictures, RescaleAPicture) {
  const auto px = solid(100, 50, 0, 0, 255);
  std::vector<uint8_t> png;
  ASSERT_TRUE(quil::picture::encode(px.data(), 100, 50, 0, &png));
  std::vector<uint8_t> buf(1 << 20);
  int32_t w = -1, h = -1;
  // No enlargement: 100 x 50 stays.
  uint64_t n = view_rescale_picture(png.data(), png.size(), 400, 0, buf.data(), buf.size(), &w, &h);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(w, 100);
  EXPECT_EQ(h, 50);
  n = view_rescale_picture(png.data(), png.size(), 50, 150, buf.data(), buf.size(), &w, &h);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(w, 50);
  EXPECT_EQ(h, 25);
  auto back = quil::picture::decode(buf.data(), n);
  ASSERT_TRUE(back);
  EXPECT_GT(back->pixels[2], 240);  // red survives JPEG at quality 100
  // Too small an output buffer, another format: nothing, sizes 0.
  EXPECT_EQ(view_rescale_picture(png.data(), png.size(), 50, 0, buf.data(), 10, &w, &h), 0u);
  EXPECT_EQ(w, 0);
  const uint8_t gif[] = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0};
  EXPECT_EQ(view_rescale_picture(gif, sizeof gif, 50, 0, buf.data(), buf.size(), &w, &h), 0u);
  EXPECT_EQ(view_rescale_picture(nullptr, 0, 50, 0, buf.data(), buf.size(), nullptr, nullptr), 0u);
}

}  // namespace
}  // namespace kvx::viewer
