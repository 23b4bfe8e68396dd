// Access-unit cleaning on hand-made units, and openh264 end to end: encode, decode, compare.
#include <gtest/gtest.h>

#include <random>

#include "access_unit.h"
#include "encoder.h"
#include "h264_decode.h"
#include "quil/media/colour.h"

using namespace quil::hostvideo;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
const Bytes SC4 = {0, 0, 0, 1}, SC3 = {0, 0, 1};
const Bytes SPS = {0x67, 0x42, 0xc0, 0x1e, 0x8c}, PPS = {0x68, 0xce, 0x3c, 0x80};
const Bytes IDR = {0x65, 0x88, 0x84, 0x21}, P = {0x41, 0x9a, 0x22};

}  // namespace

TEST(AccessUnit, StripsFiller) {
  const struct { const char* what; Bytes in, want; } cases[] = {
      {"only filler data becomes empty", cat({SC4, {0x0c, 0xff, 0xff, 0xff, 0x80}}), {}},
      {"bytes before the first start code", cat({{0x12, 0x34}, SC4, P}), cat({SC4, P})},
      {"filler unit between slices", cat({SC4, P, SC3, {0x0c, 0xff, 0xff}, SC3, P}), cat({SC4, P, SC3, P})},
      {"filler SEI dropped, other SEI kept",
       cat({SC4, {0x06, 0x03, 0x02, 0xff, 0xff, 0x80}, SC4, {0x06, 0x05, 0x01, 0xaa, 0x80}, SC4, P}),
       cat({SC4, {0x06, 0x05, 0x01, 0xaa, 0x80}, SC4, P})},
      {"SEI type 255+3 is not filler", cat({SC4, {0x06, 0xff, 0x03, 0x01, 0x80}}),
       cat({SC4, {0x06, 0xff, 0x03, 0x01, 0x80}})},
      {"zero units", cat({SC4, {0, 0, 0}, SC4, P}), cat({SC4, P})},
      {"an empty unit", cat({SC3, SC4, P}), cat({SC4, P})},
      {"trailing zeros of any unit", cat({SC4, SPS, {0, 0}, SC4, PPS, {0}, SC4, IDR, {0, 0, 0}}),
       cat({SC4, SPS, SC4, PPS, SC4, IDR})},
      {"trailing cabac_zero_words of a slice", cat({SC4, P, {0, 0, 3, 0, 0, 3, 0, 0}}), cat({SC4, P})},
      {"00 00 03 ends a parameter set: kept", cat({SC4, SPS, {0, 0, 3}}), cat({SC4, SPS, {0, 0, 3}})},
      {"3-byte start codes stay 3 bytes", cat({SC3, P, SC3, P}), cat({SC3, P, SC3, P})},
  };
  for (const auto& c : cases) {
    Bytes au = c.in;
    const size_t removed = h264_strip_filler(au);
    EXPECT_EQ(au, c.want) << c.what;
    EXPECT_EQ(removed, c.in.size() - c.want.size()) << c.what;
  }
}

TEST(AccessUnit, KeyFramesCarryTheSequenceHeader) {
  AccessUnitCleaner clean;
  // A key frame before any header was seen goes as it is (nothing to add), but is a key frame.
  Bytes lone = cat({SC4, IDR});
  bool key = false;
  clean.fix(lone, &key);
  EXPECT_TRUE(key);
  EXPECT_EQ(lone, cat({SC4, IDR}));

  Bytes first = cat({SC4, SPS, SC4, PPS, SC4, IDR, {0, 0}});
  key = false;
  clean.fix(first, &key);
  EXPECT_TRUE(key);
  EXPECT_EQ(first, cat({SC4, SPS, SC4, PPS, SC4, IDR}));
  EXPECT_EQ(clean.take_filler(), 2u);

  Bytes delta = cat({SC4, P});
  key = false;
  clean.fix(delta, &key);
  EXPECT_FALSE(key);
  EXPECT_EQ(delta, cat({SC4, P}));

  Bytes bare = cat({SC3, IDR});
  clean.fix(bare, &key);
  EXPECT_TRUE(key);
  EXPECT_EQ(bare, cat({SC4, SPS, SC4, PPS, SC3, IDR})) << "the last header seen goes in front";
  clean.reset();
  Bytes after_reset = cat({SC3, IDR});
  clean.fix(after_reset, &key);
  EXPECT_EQ(after_reset, cat({SC3, IDR}));
}

namespace {

// A screen-like picture: light background, dark "text" strokes, a coloured bar; `typed` more
// characters appear on one line, as when someone types.
std::vector<uint8_t> screen(int w, int h, int typed) {
  std::vector<uint8_t> p(size_t(w) * h * 4, 235);
  std::mt19937 rng(3);
  for (int line = 0; line < h / 16; ++line)
    for (int ch = 0; ch < w / 10; ++ch) {
      const uint32_t glyph = rng();
      for (int gy = 0; gy < 9; ++gy)
        for (int gx = 0; gx < 6; ++gx)
          if ((glyph >> ((gy * 6 + gx) % 32)) & 1) {
            if (line == 10 && ch >= typed) continue;
            const int x = ch * 10 + gx, y = line * 16 + gy + 3;
            uint8_t* q = &p[(size_t(y) * w + x) * 4];
            q[0] = q[1] = q[2] = 30;
          }
    }
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* q = &p[(size_t(y) * w + x) * 4];
      q[0] = 200, q[1] = 120, q[2] = 40;
    }
  return p;
}

}  // namespace

TEST(OpenH264, EncodesWhatTheDecoderShowsAgain) {
  const int w = 640, h = 360;
  ::testing::internal::CaptureStderr();
  auto enc = media_h264_encoder_open(w, h, 30, 3000);
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(enc);
  // The rate control holds the rate: the line names the constant-rate mode.
  EXPECT_NE(said.find("H.264 640x360 at 30 frames a second, 3000 kbit/s CBR, QP from 18 (openh264 (software))"),
            std::string::npos)
      << said;
  EXPECT_EQ(enc->name(), "openh264 (software)");
  quil::testing::H264Decoder dec;
  ASSERT_TRUE(dec.ok());
  std::vector<uint8_t> nv12(quil::media::nv12_size(w, h));
  EncodedFrame out;
  for (int i = 0; i < 6; ++i) {
    const auto pic = screen(w, h, i);
    quil::media::cpu_bgra_to_nv12(nullptr, pic.data(), w, h, nv12.data(), w, h);
    const bool ask_key = i == 0 || i == 4;
    ASSERT_EQ(enc->encode(nv12.data(), ask_key, 1000 + i * 33'333u, &out), 0);
    ASSERT_FALSE(out.bytes.empty()) << "frame skipping is off: every picture gives a frame";
    EXPECT_EQ(out.key, ask_key) << "frame " << i;
    if (out.key) {
      auto units = h264_units(out.bytes.data(), out.bytes.size());
      ASSERT_GE(units.size(), 3u);
      EXPECT_EQ(units[0].type(), 7) << "a key frame starts with its SPS";
      EXPECT_EQ(units[0].data[units[0].payload + 1], 66) << "Constrained Baseline";
    }
    ASSERT_TRUE(dec.decode(out.bytes.data(), out.bytes.size())) << "frame " << i;
    ASSERT_EQ(dec.width, w);
    ASSERT_EQ(dec.height, h);
    const double db = quil::testing::psnr(dec.y.data(), nv12.data(), size_t(w) * h);
    EXPECT_GT(db, 30.0) << "frame " << i;
  }
  enc->set_rate(500);
  EXPECT_EQ(enc->rate_kbps(), 500);
  // A still picture costs little after the first frames.
  const auto still = screen(w, h, 5);
  quil::media::cpu_bgra_to_nv12(nullptr, still.data(), w, h, nv12.data(), w, h);
  ASSERT_EQ(enc->encode(nv12.data(), false, 400'000, &out), 0);
  EXPECT_LT(out.bytes.size(), 2000u);
  EXPECT_TRUE(dec.decode(out.bytes.data(), out.bytes.size()));
}

TEST(OpenH264, RefusesSizesItCannotCode) {
  EXPECT_FALSE(media_h264_encoder_open(641, 360, 30, 3000));
  EXPECT_FALSE(media_h264_encoder_open(8, 8, 30, 3000));
  EXPECT_FALSE(media_h264_encoder_open(640, 360, 30, 0));
}
