// Pictures copied as DIBs become PNG for the other side; broken and oversized headers are refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "clip_picture.h"

using namespace kvx::clip;

namespace {

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

struct Dib {
  uint32_t header = 40;
  int32_t width = 2, height = 2;
  uint16_t bits = 24;
  uint32_t compression = 0, colours = 0, alpha_mask = 0;
  size_t cut = 0;       // bytes taken off the end
  bool pixels = true;   // room for the pixels at all
  std::vector<uint8_t> bytes() const {
    const uint64_t h = static_cast<uint64_t>(height < 0 ? -int64_t(height) : height);
    const uint64_t stride = (static_cast<uint64_t>(width > 0 ? width : 0) * bits / 8 + 3) & ~3ull;
    size_t masks = compression == 3 && header == 40 ? 12 : 0;
    size_t n = header + masks + colours * 4 + (pixels ? stride * h : 0);
    std::vector<uint8_t> b(n - std::min(cut, n), 0);
    if (b.size() < 40) return b;
    put32(b, 0, header);
    put32(b, 4, static_cast<uint32_t>(width));
    put32(b, 8, static_cast<uint32_t>(height));
    b[12] = 1;
    b[14] = static_cast<uint8_t>(bits);
    put32(b, 16, compression);
    put32(b, 32, colours);
    if (header >= 124) put32(b, 52, alpha_mask);
    for (size_t i = header + masks + colours * 4; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0x10 + i);
    return b;
  }
};

TEST(ClipDibHeaders, WhatThePictureMakerTakesAndRefuses) {
  const struct {
    const char* what;
    Dib dib;
    bool ok;
  } cases[] = {
      {"24 bits bottom-up", {}, true},
      {"24 bits top-down", {.height = -2}, true},
      {"32 bits with bitfields after a 40-byte header", {.bits = 32, .compression = 3}, true},
      {"32 bits V5 with alpha", {.header = 124, .bits = 32, .compression = 3, .alpha_mask = 0xFF000000}, true},
      {"a colour table is skipped", {.colours = 3}, true},
      {"short header", {.header = 39}, false},
      {"width 0", {.width = 0}, false},
      {"width 32,769", {.width = 32'769, .pixels = false}, false},
      {"height 0", {.height = 0}, false},
      {"height -32,769", {.height = -32'769, .pixels = false}, false},
      {"16 bits", {.bits = 16}, false},
      {"bitfields with 24 bits", {.compression = 3}, false},
      {"run-length compressed", {.compression = 1}, false},
      {"pixels cut short", {.cut = 1}, false},
      // 32,768 x 32,768 x 4 is 4 GiB: 0 in 32 bits. Refused above 256 MiB of pixels before any read.
      {"32,768 squared at 32 bits", {.width = 32'768, .height = 32'768, .bits = 32, .pixels = false}, false},
      {"8,193 x 8,192 at 32 bits", {.width = 8'193, .height = 8'192, .bits = 32, .pixels = false}, false},
  };
  for (const auto& c : cases) {
    const auto b = c.dib.bytes();
    ClipPixels px;
    const std::string why = clip_dib_to_pixels(b.data(), b.size(), px);
    EXPECT_EQ(why.empty(), c.ok) << c.what << ": " << why;
    ClipPictureBlock block{b, false};
    uint8_t* out = nullptr;
    uint64_t len = 0;
    EXPECT_EQ(clip_picture_provider(&block, &out, &len), c.ok ? 0 : -1) << c.what;
    if (out) {
      EXPECT_TRUE(clip_is_png(out, len));
      ClipPixels back;
      ASSERT_TRUE(clip_png_decode(out, len, back));
      EXPECT_EQ(back.bgra, px.bgra) << c.what;
    }
    std::free(out);
  }
}

TEST(ClipDibHeaders, RowsAndAlpha) {
  Dib d;
  d.width = 1;
  d.height = 2;
  auto b = d.bytes();  // rows of 4 bytes (3 + padding), bottom row first
  ClipPixels px;
  ASSERT_EQ(clip_dib_to_pixels(b.data(), b.size(), px), "");
  EXPECT_EQ(px.bgra, (std::vector<uint8_t>{b[44], b[45], b[46], 255, b[40], b[41], b[42], 255}));
  Dib v5{.header = 124, .width = 1, .height = -1, .bits = 32, .compression = 3, .alpha_mask = 0xFF000000};
  b = v5.bytes();
  ASSERT_EQ(clip_dib_to_pixels(b.data(), b.size(), px), "");
  EXPECT_EQ(px.bgra, (std::vector<uint8_t>{b[124], b[125], b[126], b[127]}));
  v5.alpha_mask = 0;
  b = v5.bytes();
  ASSERT_EQ(clip_dib_to_pixels(b.data(), b.size(), px), "");
  EXPECT_EQ(px.bgra[3], 255);
}

TEST(ClipPng, PngBytesPassUnchangedAndBadOnesDoNotDecode) {
  const std::vector<uint8_t> bgra = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<uint8_t> png;
  ASSERT_EQ(clip_png_encode(bgra.data(), 2, 1, png), 0);
  ClipPictureBlock block{png, true};
  uint8_t* out = nullptr;
  uint64_t len = 0;
  ASSERT_EQ(clip_picture_provider(&block, &out, &len), 0);
  EXPECT_EQ(std::vector<uint8_t>(out, out + len), png);
  std::free(out);
  std::vector<uint8_t> dib;
  EXPECT_FALSE(clip_png_to_dib(png.data(), png.size() / 2, false, dib));
  EXPECT_EQ(clip_png_encode(bgra.data(), 0, 1, png), -1);
}

}  // namespace
