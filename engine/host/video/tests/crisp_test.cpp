// The lossless text tiles: grid, hash, PNG, message and prefix layout, and when tiles go, under a
// test clock with a scripted blob channel.
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <random>

#include "crisp.h"

using namespace quil::hostvideo;

namespace {

uint32_t get16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t get32(const uint8_t* p) { return get16(p) | get16(p + 2) << 16; }

// Decodes a PNG back into packed RGB.
std::vector<uint8_t> png_rgb(const uint8_t* data, size_t size, int* w, int* h) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data, size)) return {};
  img.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> out(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.data(), 0, nullptr)) return {};
  *w = int(img.width), *h = int(img.height);
  return out;
}

// A picture of "text": dark strokes on white, with a noisy photo patch in the tile at (64, 0).
std::vector<uint8_t> text_picture(int w, int h) {
  std::vector<uint8_t> p(size_t(w) * h * 4, 255);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if ((x % 7 == 1 && y % 11 < 8) || (y % 11 == 4 && x % 7 < 5)) {
        uint8_t* q = &p[(size_t(y) * w + x) * 4];
        q[0] = 20, q[1] = 30, q[2] = 40;
      }
  std::mt19937 rng(1);
  for (int y = 0; y < 64 && y < h; ++y)
    for (int x = 64; x < 128 && x < w; ++x)
      for (int c = 0; c < 3; ++c) p[(size_t(y) * w + x) * 4 + c] = uint8_t(rng());
  return p;
}

struct FakeLink : CrispLink {
  std::vector<std::vector<uint8_t>> sent;
  uint32_t next = 1;
  int state = 0;  // what blob_state answers
  bool busy = false;
  int refuse = 0;
  int send_blob_ex(uint32_t kind, const uint8_t* data, size_t len, uint32_t* number) override {
    EXPECT_EQ(kind, kBlobCrispTile);
    if (refuse != 0) return refuse;
    sent.emplace_back(data, data + len);
    *number = next++;
    return 0;
  }
  int blob_state(uint32_t) override { return state; }
  bool blob_busy() override { return busy; }
};

// Tile indices of a tile message, checked for layout on the way.
std::vector<int> message_tiles(const std::vector<uint8_t>& m, int vw, int vh) {
  EXPECT_EQ(m[0], 1);
  EXPECT_EQ(get16(&m[1]), uint32_t(vw));
  EXPECT_EQ(get16(&m[3]), uint32_t(vh));
  const uint32_t n = get16(&m[9]);
  std::vector<int> out;
  size_t at = 11;
  for (uint32_t i = 0; i < n; ++i) {
    out.push_back(int(get16(&m[at])));
    at += 6 + get32(&m[at + 2]);
  }
  EXPECT_EQ(at, m.size());
  return out;
}

constexpr uint64_t ms = 1000;

}  // namespace

TEST(Crisp, GridOfA1080pPicture) {
  CrispGrid g;
  ASSERT_EQ(crisp_grid_init(g, 1920, 1080, 0, 5), 0);
  EXPECT_EQ(g.count(), 510);
  EXPECT_EQ(g.tile_rect(509), (CaptureRect{1856, 1024, 1920, 1080})) << "the last row is 56 pixels high";
  EXPECT_EQ(g.tiles[0].change_version, 1) << "version 0 is stored as 1";
  EXPECT_EQ(crisp_grid_init(g, 0, 1080, 1, 5), -1);
}

TEST(Crisp, HashFollowsContentNotPlace) {
  auto pic = text_picture(256, 128);
  const size_t pitch = 256 * 4;
  // The stroke pattern repeats every 7 x 11 pixels: two places 77 pixels apart look the same.
  EXPECT_EQ(crisp_tile_hash(pic.data(), pitch, 0, 64, 64, 64), crisp_tile_hash(pic.data(), pitch, 77, 64, 64, 64));
  EXPECT_NE(crisp_tile_hash(pic.data(), pitch, 0, 64, 64, 64), crisp_tile_hash(pic.data(), pitch, 1, 64, 64, 64));
  pic[(70 * 256 + 3) * 4 + 3] = 9;  // alpha does not count
  EXPECT_EQ(crisp_tile_hash(pic.data(), pitch, 0, 64, 64, 64), crisp_tile_hash(pic.data(), pitch, 77, 64, 64, 64));
}

TEST(Crisp, TilesEncodeAndDecodeBackExactly) {
  const int w = 200, h = 100;  // the right and bottom tiles are cut: 8 x 64 and 200 x 36
  auto pic = text_picture(w, h);
  CrispGrid g;
  crisp_grid_init(g, w, h, 1, 0);
  CrispCoder coder;
  std::vector<uint8_t> msg(kCrispMessageMax);
  const CrispEncoded e = crisp_encode_tiles(coder, pic.data(), w, h, size_t(w) * 4, w, h, 77, {0, 1, 3, 7}, msg.data(),
                                            msg.size(), g);
  EXPECT_EQ(e.sent, (std::vector<int>{0, 3, 7}));
  EXPECT_EQ(e.photos, (std::vector<int>{1})) << "noise takes more than 1.25 bytes a pixel";
  EXPECT_EQ(e.looked, 4);
  msg.resize(e.size);
  EXPECT_EQ(get32(&msg[5]), 77u);
  EXPECT_EQ(message_tiles(msg, w, h), e.sent);
  size_t at = 11;
  for (int tile : e.sent) {
    const uint32_t len = get32(&msg[at + 2]);
    int tw = 0, th = 0;
    auto rgb = png_rgb(&msg[at + 6], len, &tw, &th);
    const CaptureRect r = g.tile_rect(tile);
    ASSERT_EQ(tw, r.width());
    ASSERT_EQ(th, r.height());
    for (int y = 0; y < th; ++y)
      for (int x = 0; x < tw; ++x) {
        const uint8_t* s = &pic[(size_t(r.top + y) * w + r.left + x) * 4];
        const uint8_t* d = &rgb[(size_t(y) * tw + x) * 3];
        ASSERT_EQ(d[0], s[2]);
        ASSERT_EQ(d[1], s[1]);
        ASSERT_EQ(d[2], s[0]);
      }
    at += 6 + len;
  }
  // A message too small for the next entry stops there; the tile waits for a later one.
  std::vector<uint8_t> small(300);
  const CrispEncoded s = crisp_encode_tiles(coder, pic.data(), w, h, size_t(w) * 4, w, h, 1, {0, 3}, small.data(),
                                            small.size(), g);
  EXPECT_LE(s.sent.size(), 1u);
  EXPECT_LE(s.size, small.size());
}

TEST(Crisp, ScaledTilesAverageThePicture) {
  // 256x128 picture, 128x64 video: a solid quarter stays solid.
  std::vector<uint8_t> pic(256 * 128 * 4, 0);
  for (int y = 0; y < 128; ++y)
    for (int x = 0; x < 256; ++x) {
      uint8_t* q = &pic[(size_t(y) * 256 + x) * 4];
      q[0] = x < 128 ? 10 : 200, q[1] = 50, q[2] = y < 64 ? 90 : 160;
    }
  CrispCoder coder;
  std::vector<uint8_t> bgr(64 * 64 * 3);
  crisp_tile_pixels(coder, pic.data(), 256, 128, 256 * 4, 128, 64, {64, 0, 128, 64}, bgr.data());
  EXPECT_EQ(bgr[0], 200);
  EXPECT_EQ(bgr[1], 50);
  EXPECT_EQ(bgr[2], 90);
  const uint8_t* last = &bgr[(63 * 64 + 63) * 3];
  EXPECT_EQ(last[2], 160);
}

TEST(Crisp, InvalidationPrefixAndKeptOverlays) {
  const int w = 256, h = 128;  // 4 x 2 tiles
  auto pic = text_picture(w, h);
  CrispLane lane;
  std::string line;
  ASSERT_TRUE(cap_crisp_init(lane, w, h, 0, 0, &line));
  EXPECT_EQ(line, "CRISP lane: the 256x128 picture in 8 tiles of 64 px, each without loss once it holds still");
  ChangedRects changed;
  std::vector<uint8_t> prefix;
  // A new grid first tells the viewer to drop everything.
  crisp_invalidate(lane, changed, pic.data(), w, h, w, h, 1, 0, &prefix);
  EXPECT_EQ(prefix, (std::vector<uint8_t>{5, 0, 1, 1, 0, 0xff, 0xff}));

  FakeLink link;
  crisp_step(lane, link, false, false, pic.data(), w, h, w, h, 1, 200 * ms);
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_EQ(message_tiles(link.sent[0], w, h), (std::vector<int>{0, 2, 3, 4, 5, 6, 7})) << "tile 1 is a photo";
  link.state = 1;  // delivered
  crisp_step(lane, link, false, false, pic.data(), w, h, w, h, 1, 210 * ms);
  EXPECT_EQ(lane.done_tiles(), 8);
  EXPECT_EQ(link.sent.size(), 1u) << "nothing left to send";

  // A change over tiles 2 and 6 drops their overlays; tile 0, reported changed but drawn again exactly
  // as sent (a window moved back), keeps its own.
  for (int y = 10; y < 70; ++y) std::memset(&pic[(size_t(y) * w + 130) * 4], 0, 10 * 4);
  changed.rects = {{130, 10, 140, 70}, {0, 0, 64, 64}};
  crisp_invalidate(lane, changed, pic.data(), w, h, w, h, 2, 300 * ms, &prefix);
  EXPECT_EQ(prefix, (std::vector<uint8_t>{7, 0, 1, 2, 0, 2, 0, 6, 0}));
  EXPECT_EQ(lane.drawn_again, 1u);
  EXPECT_TRUE(lane.grid.tiles[0].overlay);
  EXPECT_FALSE(lane.grid.tiles[2].overlay);
}

TEST(Crisp, SelectionTiming) {
  const int w = 640, h = 64;  // 10 tiles in one row
  auto pic = text_picture(w, h);
  for (int x = 64; x < 128; ++x)  // no photo here
    for (int y = 0; y < 64; ++y) std::memset(&pic[(size_t(y) * w + x) * 4], 255, 4);
  CrispLane lane;
  ASSERT_TRUE(cap_crisp_init(lane, w, h, 0, 0, nullptr));
  std::vector<uint8_t> prefix;
  ChangedRects all;
  all.everything = true;
  crisp_invalidate(lane, all, pic.data(), w, h, w, h, 1, 0, &prefix);
  FakeLink link;
  auto step_at = [&](uint64_t t, bool pending = false) {
    crisp_step(lane, link, false, pending, pic.data(), w, h, w, h, 1, t);
  };
  // Ten tiles changed: not at 50 ms (more than four), at 150 ms all ten in one message.
  step_at(149 * ms);
  EXPECT_TRUE(link.sent.empty());
  step_at(150 * ms, /*pending=*/true);
  EXPECT_TRUE(link.sent.empty()) << "changes waiting for a video frame come first";
  link.busy = true;
  step_at(150 * ms);
  EXPECT_TRUE(link.sent.empty()) << "the blob channel is busy";
  link.busy = false;
  step_at(150 * ms);
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_EQ(message_tiles(link.sent[0], w, h).size(), 10u);
  step_at(400 * ms);
  EXPECT_EQ(link.sent.size(), 1u) << "one message in flight at a time";
  link.state = -1;  // given up: its tiles go again
  step_at(400 * ms);
  ASSERT_EQ(link.sent.size(), 2u);
  link.state = 1;
  step_at(401 * ms);

  // Three tiles change: they go after 50 ms.
  ChangedRects some;
  some.rects = {{0, 0, 10, 10}, {200, 0, 210, 10}, {600, 0, 610, 10}};
  for (int x : {0, 200, 600}) pic[size_t(x) * 4] ^= 0xff;
  crisp_invalidate(lane, some, pic.data(), w, h, w, h, 2, 1000 * ms, &prefix);
  step_at(1049 * ms);
  EXPECT_EQ(link.sent.size(), 2u);
  step_at(1050 * ms);
  ASSERT_EQ(link.sent.size(), 3u);
  EXPECT_EQ(message_tiles(link.sent[2], w, h), (std::vector<int>{0, 3, 9}));

  // A reset makes every tile pending again with its overlay to drop on the next change.
  link.state = 1;
  crisp_step(lane, link, true, false, pic.data(), w, h, w, h, 2, 2000 * ms);
  ASSERT_EQ(link.sent.size(), 4u);
  EXPECT_EQ(message_tiles(link.sent[3], w, h).size(), 10u);
}
