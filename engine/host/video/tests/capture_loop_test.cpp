// The capture thread's passes under a test clock: a scripted picture source, a fake session and a
// fake encoder.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "capture_loop.h"
#include "desktop_picture.h"
#include "fake_source.h"
#include "h264_decode.h"

using namespace quil::hostvideo;

namespace {

constexpr uint64_t ms = 1000;

struct Sent {
  uint32_t frame;
  uint8_t flags;
  size_t size;
  std::vector<uint8_t> data;
  uint64_t capture_us = 0;
};

struct FakeLink : VideoLink {
  std::vector<Sent> frames;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> blobs;
  std::vector<std::pair<std::string, std::string>> controls;
  double backlog = 0;
  int blob_answer = 0;      // what send_blob_ex answers
  int state = 0;            // what blob_state answers
  uint32_t next = 1;
  int send_video_frame(const uint8_t* d, size_t n, uint32_t f, uint8_t flags, uint64_t t) override {
    frames.push_back({f, flags, n, std::vector<uint8_t>(d, d + n), t});
    return 0;
  }
  double send_backlog_ms() override { return backlog; }
  void send_control(const char* n, const char* v) override { controls.emplace_back(n, v); }
  int send_blob_ex(uint32_t kind, const uint8_t* d, size_t n, uint32_t* number) override {
    if (blob_answer != 0) return blob_answer;
    blobs.emplace_back(kind, std::vector<uint8_t>(d, d + n));
    if (number) *number = next;
    ++next;
    return 0;
  }
  int blob_state(uint32_t) override { return state; }
  bool blob_busy() override { return false; }
};

struct FakeHooks : HostVideoHooks {
  int caps = 0, displays = 0;
  bool showing = true;
  std::vector<uint8_t> shape = {1, 0, 1, 0, 0, 0, 0, 0, 1, 2, 3, 4};
  uint64_t window = 0;
  bool elevated = false;
  std::string program;
  void send_capabilities() override { ++caps; }
  void send_displays() override { ++displays; }
  bool cursor_shape(std::vector<uint8_t>* s, bool* show) override {
    *s = shape;
    *show = showing;
    return true;
  }
  uint64_t front_window(bool* e, std::string* p) override {
    *e = elevated;
    *p = program;
    return window;
  }
};

struct FakeEncoder : VideoEncoder {
  int w, h, fps, kbps;
  std::string nm = "test encoder";
  bool ignore_keys = false;
  size_t frame_size = 4000;
  std::vector<int>* rates;
  int* opened;
  FakeEncoder(int w_, int h_, int fps_, int kbps_, std::vector<int>* r, int* o)
      : w(w_), h(h_), fps(fps_), kbps(kbps_), rates(r), opened(o) {}
  int encode(const uint8_t*, bool key, uint64_t, EncodedFrame* out) override {
    out->key = key && !ignore_keys;
    out->bytes.assign(frame_size, 0x41);
    return 0;
  }
  void set_rate(int k) override {
    kbps = k;
    rates->push_back(k);
  }
  int rate_kbps() const override { return kbps; }
  int width() const override { return w; }
  int height() const override { return h; }
  int frame_rate() const override { return fps; }
  const std::string& name() const override { return nm; }
  uint64_t filler_taken() override { return 0; }
};

struct Harness {
  HostVideoShared shared;
  FakeLink link;
  FakeHooks hooks;
  FakeCaptureSource src;
  std::vector<int> rates;
  int opened = 0;
  std::vector<std::pair<int, int>> sizes;
  FakeEncoder* enc = nullptr;
  bool encoders_ignore_keys = false;
  size_t frame_size = 4000;
  int fps = 0;  // the encoders' frame rate when set, else the one asked for
  bool real_encoder = false;  // openh264 in place of the fake
  CaptureLoop loop;
  uint64_t now = 10'000'000;

  Harness(int w = 640, int h = 360)
      : loop(shared, link, hooks, src, [this](int ew, int eh, int fps, int kbps) -> std::unique_ptr<VideoEncoder> {
          ++opened;
          sizes.emplace_back(ew, eh);
          if (real_encoder) return media_h264_encoder_open(ew, eh, fps, kbps);
          auto e = std::make_unique<FakeEncoder>(ew, eh, this->fps ? this->fps : fps, kbps, &rates, &opened);
          e->ignore_keys = encoders_ignore_keys;
          e->frame_size = frame_size;
          enc = e.get();
          return e;
        }) {
    src.monitor_list = {{0, {0, 0, w, h}}};
    src.whole = {0, 0, w, h};
    std::vector<uint8_t> pic(size_t(w) * h * 4, 200);
    src.set_picture(pic, w, h);
    shared.session_up = 1;
  }
  StepResult step(uint64_t advance_ms = 0) {
    now += advance_ms * ms;
    return capture_step(loop, now);
  }
  // Runs passes 34 ms apart for `total` ms.
  void run(uint64_t total_ms) {
    for (uint64_t t = 0; t < total_ms; t += 34) step(34);
  }
  void change(int x = 0) {
    src.fill(x, 0, x + 8, 8, 0xff000000u | uint32_t(x));
  }
};

}  // namespace

TEST(CaptureLoop, IdleWithoutSessionThenKeyFrameFirst) {
  Harness t;
  t.shared.session_up = 0;
  EXPECT_EQ(t.step().wait_ms, 1000);
  EXPECT_EQ(t.src.opens, 0);
  t.shared.session_up = 1;
  t.step();
  EXPECT_EQ(t.src.opens, 1);
  EXPECT_EQ(t.hooks.displays, 1);
  ASSERT_EQ(t.link.frames.size(), 1u);
  EXPECT_EQ(t.link.frames[0].frame, 1u);
  EXPECT_EQ(t.link.frames[0].flags, kFrameKey);
  EXPECT_EQ(t.hooks.caps, 1);
  EXPECT_EQ(t.sizes.back(), (std::pair{640, 360}));
  // Within the frame interval the pass only waits; a still picture gives no frame.
  EXPECT_GT(t.step(5).wait_ms, 0);
  t.step(40);
  EXPECT_EQ(t.link.frames.size(), 1u);
  t.change();
  t.step(34);
  ASSERT_EQ(t.link.frames.size(), 2u);
  EXPECT_EQ(t.link.frames[1].flags, 0);
  EXPECT_EQ(t.link.frames[1].frame, 2u);
  // The session ends: everything closes.
  t.shared.session_up = 0;
  EXPECT_EQ(t.step(34).wait_ms, 1000);
  EXPECT_FALSE(t.loop.cap.open);
  EXPECT_FALSE(t.loop.encoder);
}

// The grab waits for the screen to change (up to a frame interval): a frame is stamped with the time
// its picture was taken, not with the earlier start of the pass that waited for it.
TEST(CaptureLoop, AFrameCarriesTheTimeItsPictureWasGrabbed) {
  Harness t;
  t.step();
  ASSERT_EQ(t.link.frames.size(), 1u);
  EXPECT_EQ(t.link.frames[0].capture_us, t.now);
  t.loop.clock = [&t] { return t.now + 21 * ms; };
  t.change();
  t.step(34);
  ASSERT_EQ(t.link.frames.size(), 2u);
  EXPECT_EQ(t.link.frames[1].capture_us, t.now + 21 * ms);
}

TEST(CaptureLoop, QueueHoldsBackAllButKeyFrames) {
  Harness t;
  t.step();
  t.link.backlog = 200;
  t.change();
  t.step(34);
  EXPECT_EQ(t.link.frames.size(), 1u) << "held back for the queue";
  t.shared.key_frame_wanted = 1;
  t.step(34);
  ASSERT_EQ(t.link.frames.size(), 2u) << "a key frame is never held back";
  EXPECT_EQ(t.link.frames[1].flags, kFrameKey);
  t.change(16);
  t.step(34);
  EXPECT_EQ(t.link.frames.size(), 2u);
  t.link.backlog = 100;
  t.step(34);  // no new picture: the held-back one goes now
  EXPECT_EQ(t.link.frames.size(), 3u);
  t.step(34);
  EXPECT_EQ(t.link.frames.size(), 3u);
  EXPECT_EQ(t.loop.stats.skipped, 2u);
}

TEST(CaptureLoop, SharpeningAStillPicture) {
  EXPECT_EQ(sharpening_frames(1920, 1080, 3000, 60), 32);
  EXPECT_EQ(sharpening_frames(1920, 1080, 3000, 30), 16);
  EXPECT_EQ(sharpening_frames(64, 64, 40000, 30), 4) << "at least 4";
  EXPECT_EQ(sharpening_frames(3840, 2160, 500, 60), 45) << "at most 3/4 of the frame rate";
  EXPECT_EQ(sharpening_frames(1920, 1080, 0, 30), 22) << "no rate counts as 1000 kbit/s";

  Harness t(1920, 1080);
  t.frame_size = 20'000;
  t.step();  // the key frame arms the sharpening
  t.run(120);  // four passes, the last 136 ms after the change
  EXPECT_EQ(t.link.frames.size(), 1u) << "not before 150 ms of stillness";
  t.run(34 * 21);
  // 16 frames at four times the rate, then the rate comes back.
  EXPECT_EQ(t.link.frames.size(), 17u);
  EXPECT_EQ(t.rates.front(), 12000);
  t.change();
  t.step(34);
  EXPECT_EQ(t.rates.back(), 3000) << "the next frame goes at the plain rate";
  ASSERT_FALSE(t.loop.log.empty());
  bool logged = false;
  for (const auto& l : t.loop.log)
    logged |= l.rfind("sharpened a still picture at 12000 kbit/s 1", 0) == 0 && l.find(", all its frames: 19.5 19.5") != std::string::npos;
  EXPECT_TRUE(logged);

  // A small frame from the third on ends it early; a moving screen ends it too.
  Harness s(1920, 1080);
  s.frame_size = 20'000;
  s.step();
  s.run(200);
  const size_t before = s.link.frames.size();
  s.enc->frame_size = 100;
  s.run(34 * 6);
  EXPECT_LE(s.link.frames.size(), before + 3);
  EXPECT_NE(s.loop.log.back().find("nothing left to add"), std::string::npos) << s.loop.log.back();
  // Small frames before any reached a quarter of a frame's share are the encoder's rate control
  // starting from the moving picture's coarse steps: the run goes on.
  Harness r(1920, 1080);
  r.frame_size = 100;
  r.step();
  r.run(34 * 25);
  EXPECT_NE(r.loop.log.back().find("all its frames"), std::string::npos) << r.loop.log.back();

  // The sizes text takes entries while it is below 188 characters: 32 frames of 100 KB at 60 frames a
  // second make 191 characters, the last entry included.
  Harness l(1920, 1080);
  l.fps = 60;
  l.frame_size = 102'400;
  l.step();
  l.run(34 * 40);
  std::string line;
  for (const auto& x : l.loop.log)
    if (x.rfind("sharpened a still picture", 0) == 0) line = x;
  const std::string sizes = line.substr(line.find("all its frames: ") + 16);
  EXPECT_EQ(sizes.size(), 191u + 3u) << line;
  EXPECT_EQ(sizes.substr(sizes.size() - 8), "100.0 KB") << line;
}

// A 1080p page of text being typed (`typed` glyphs, 180 a line) with a window over it at `win_x`.
std::vector<uint8_t> typing_scene(int typed, int win_x) {
  constexpr int w = 1920, h = 1080;
  std::vector<uint8_t> p(size_t(w) * h * 4);
  auto put = [&](int x, int y, uint32_t c) { std::memcpy(&p[(size_t(y) * w + x) * 4], &c, 4); };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) put(x, y, 0xfff4f4f0u);
  auto mix = [](uint32_t v) {
    v ^= v >> 16;
    v *= 0x7feb352du;
    v ^= v >> 15;
    v *= 0x846ca68bu;
    return v ^ (v >> 16);
  };
  auto glyph = [&](int x, int y, uint32_t seed, uint32_t c) {
    for (int gy = 0; gy < 10; ++gy)
      for (int gx = 0; gx < 6; ++gx)
        if ((seed >> ((gy * 6 + gx) % 31)) & 1) put(x + gx, y + gy, c);
  };
  for (int g = 0; g < typed; ++g)
    if (mix(uint32_t(g)) % 7 != 0) glyph(60 + (g % 180) * 10, 60 + (g / 180) * 16, mix(uint32_t(g) + 1), 0xff202020u);
  for (int y = 0; y < 320; ++y)
    for (int x = 0; x < 480; ++x)
      put(win_x + x, 420 + y, y < 26 ? 0xff3060b0u : (x == 0 || x == 479 || y == 319) ? 0xff808080u : 0xffffffffu);
  for (int g = 0; g < 40 * 17; ++g)
    if (mix(uint32_t(g) + 99) % 6 != 0) glyph(win_x + 12 + (g % 40) * 11, 456 + (g / 40) * 16, mix(uint32_t(g) * 3), 0xff101010u);
  return p;
}

TEST(CaptureLoop, SharpeningMakesAStillTextPageSharperThroughTheRealEncoder) {
  // Someone types while a window slides across, at 300 kbit/s; then everything holds still and the
  // sharpening run must make the page markedly sharper on the viewer's side (the decoded luma).
  Harness t(1920, 1080);
  t.real_encoder = true;
  t.shared.rate_kbps = 300;
  for (int i = 0; i < 30; ++i) {
    t.src.set_picture(typing_scene(1500 + i, 40 + 6 * i), 1920, 1080);
    t.step(34);
  }
  const size_t still_from = t.link.frames.size() - 1;  // the still page's first frame
  const std::vector<uint8_t> luma(t.loop.nv12.begin(), t.loop.nv12.begin() + 1920 * 1080);
  t.run(34 * 30);
  ASSERT_GE(t.link.frames.size(), still_from + 10) << "sharpening frames were sent";
  quil::testing::H264Decoder dec;
  ASSERT_TRUE(dec.ok());
  double before = 0, after = 0;
  for (size_t i = 0; i < t.link.frames.size(); ++i) {
    ASSERT_TRUE(dec.decode(t.link.frames[i].data.data(), t.link.frames[i].data.size())) << i;
    if (i < still_from) continue;
    EXPECT_EQ(t.link.frames[i].flags, 0) << "sharpening needs no key frame: " << i;
    const double db = quil::testing::psnr(dec.y.data(), luma.data(), luma.size());
    if (i == still_from) before = db;
    after = db;
  }
  EXPECT_GE(after - before, 6.0) << "before " << before << " dB, after " << after << " dB";
  bool logged = false;
  for (const auto& l : t.loop.log) logged |= l.rfind("sharpened a still picture at 1200 kbit/s", 0) == 0;
  EXPECT_TRUE(logged);
}

TEST(CaptureLoop, WatchdogReplacesAnEncoderThatIgnoresKeyRequests) {
  Harness t;
  t.encoders_ignore_keys = true;
  t.step();
  EXPECT_EQ(t.opened, 1);
  EXPECT_EQ(t.link.frames.size(), 1u);
  EXPECT_EQ(t.link.frames[0].flags, 0) << "the encoder did not make it a key frame";
  EXPECT_EQ(t.loop.log.back(), "the encoder gave no key frame when asked: a new encoder");
  t.encoders_ignore_keys = false;
  t.step(34);
  EXPECT_EQ(t.opened, 2);
  ASSERT_EQ(t.link.frames.size(), 2u);
  EXPECT_EQ(t.link.frames[1].flags, kFrameKey);
}

TEST(CaptureLoop, ViewSizesAndDisplayChanges) {
  Harness t(2560, 1440);
  t.step();
  EXPECT_EQ(t.sizes.back(), (std::pair{1920, 1080}));
  // Two sizes within 200 ms: the loop waits for the burst to settle.
  t.shared.view_size = 1280u << 16 | 720u;
  t.shared.view_count = 1;
  t.shared.view_burst = 1;
  t.shared.view_time = t.now;
  t.step(34);
  EXPECT_EQ(t.opened, 1);
  t.step(200);
  EXPECT_EQ(t.opened, 2);
  EXPECT_EQ(t.sizes.back(), (std::pair{1280, 720}));
  EXPECT_EQ(t.link.frames.back().flags, kFrameKey);
  // Within 4 pixels and the view still holds the size: nothing changes.
  t.shared.view_size = 1282u << 16 | 721u;
  t.shared.view_count = 2;
  t.shared.view_burst = 0;
  t.step(34);
  EXPECT_EQ(t.opened, 2);
  EXPECT_EQ(t.sizes.back(), (std::pair{1280, 720}));

  // Another display closes everything and starts again with a key frame.
  t.shared.display = 0;
  t.shared.display_changed = 1;
  t.step(34);
  EXPECT_FALSE(t.loop.cap.open);
  t.step(34);
  EXPECT_EQ(t.src.opens, 2);
  t.step(34);
  EXPECT_EQ(t.link.frames.back().flags, kFrameKey);
}

TEST(CaptureLoop, FailuresReopen) {
  Harness t;
  t.src.fail_opens = 1;
  t.step();
  EXPECT_EQ(t.loop.log.back(), "no screen to capture");
  EXPECT_EQ(t.step(1000).wait_ms, 100) << "retried every 2 s";
  t.step(1001);
  EXPECT_TRUE(t.loop.cap.open);
  t.src.grab_script = {-1};
  EXPECT_EQ(t.step(34).wait_ms, 200);
  EXPECT_FALSE(t.loop.cap.open);
  t.step(200);
  EXPECT_TRUE(t.loop.cap.open);
  EXPECT_EQ(t.link.frames.back().flags, kFrameKey);
}

TEST(CaptureLoop, StatisticsEveryTwoSeconds) {
  Harness t;
  t.step();
  for (int i = 0; i < 70; ++i) {
    // The lane comes on at the pass that logs: its suffix does not wait for the lane's tile grid.
    if (i == 58) t.shared.crisp_on = 1;
    t.change(i % 600);
    t.step(34);
  }
  std::string line;
  for (const auto& l : t.loop.log)
    if (l.rfind("2 s: ", 0) == 0) line = l;
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.substr(0, 40), "2 s: 59 frames sent (1 key, 0 sharpening");
  EXPECT_NE(line.find("3.9 KB a frame"), std::string::npos) << line;
  EXPECT_NE(line.find("; 3000 kbit/s; 640x360; test encoder; crisp 0 tiles (0.0 KB), 0 photos, 0 drawn again as they "
                      "were, 0 of 0 done"),
            std::string::npos)
      << line;
}

TEST(CaptureLoop, PointerShapesAndTheWindowInFront) {
  Harness t;
  t.shared.cursor_changed = 1;
  t.hooks.showing = false;
  t.step();
  ASSERT_EQ(t.link.blobs.size(), 1u);
  EXPECT_EQ(t.link.blobs[0].first, kBlobCursor);
  EXPECT_EQ(t.link.blobs[0].second, std::vector<uint8_t>(8, 0)) << "hidden: a 0 x 0 shape";
  t.hooks.showing = true;
  t.shared.cursor_changed = 1;
  t.link.blob_answer = -2;
  t.step(34);
  EXPECT_EQ(t.shared.cursor_changed.load(), 1) << "busy: sent again on a later pass";
  t.link.blob_answer = 0;
  t.step(34);
  EXPECT_EQ(t.link.blobs.back().second, t.hooks.shape);
  EXPECT_EQ(t.shared.cursor_changed.load(), 0);

  t.shared.front_recheck = 1;
  t.hooks.window = 7;
  t.hooks.elevated = true;
  t.hooks.program = "setup";
  t.step(34);
  ASSERT_FALSE(t.link.controls.empty());
  EXPECT_EQ(t.link.controls.back(), (std::pair<std::string, std::string>{"elevated", "1 setup"}));
  const size_t n = t.link.controls.size();
  t.step(600);
  EXPECT_EQ(t.link.controls.size(), n) << "the same window: nothing new";
}

TEST(CaptureLoop, WallpaperCountsAsSentOnlyWhenDelivered) {
  Harness t;
  t.shared.wallpaper_wanted = 1;
  t.link.blob_answer = -2;
  t.step();
  EXPECT_TRUE(t.link.blobs.empty());
  EXPECT_EQ(t.shared.wallpaper_wanted.load(), 1) << "busy keeps it wanted";
  t.link.blob_answer = 0;
  t.step(34);
  ASSERT_EQ(t.link.blobs.size(), 1u);
  EXPECT_EQ(t.link.blobs[0].first, kBlobWallpaper);
  EXPECT_EQ(t.link.blobs[0].second[0], 0xff) << "a JPEG";
  EXPECT_EQ(t.link.blobs[0].second[1], 0xd8);
  t.link.state = -2;  // a text replaced it in flight
  t.step(34);
  ASSERT_EQ(t.link.blobs.size(), 2u) << "sent again";
  t.link.state = 1;
  t.step(34);
  EXPECT_EQ(t.shared.wallpaper_sent.load(), 1);
  EXPECT_EQ(t.shared.wallpaper_wanted.load(), 0);
  t.shared.wallpaper_wanted = 1;
  t.step(34);
  EXPECT_EQ(t.link.blobs.size(), 2u) << "one picture per session";
  // The next session sends the kept picture again without painting it.
  t.shared.session_up = 0;
  t.step(34);
  t.shared.session_up = 1;
  t.shared.wallpaper_sent = 0;
  t.shared.wallpaper_wanted = 1;
  t.step(34);
  EXPECT_EQ(t.link.blobs.size(), 3u);
  EXPECT_EQ(t.src.paints, 1);
  // A desktop that cannot be painted is never sent.
  Harness n;
  n.src.no_desktop = true;
  n.shared.wallpaper_wanted = 1;
  n.step();
  EXPECT_TRUE(n.link.blobs.empty());
  EXPECT_EQ(n.shared.wallpaper_wanted.load(), 0);
}

TEST(CaptureLoop, CrispTilesBetweenFramesAndTheDropPrefix) {
  Harness t(256, 128);
  t.shared.crisp_on = 1;
  t.step();
  ASSERT_EQ(t.link.frames.size(), 1u);
  EXPECT_EQ(t.link.frames[0].flags, kFrameKey) << "the lane starts with the encoder";
  // Tiles wait for a frame that tells the viewer to drop everything first: the first sharpening frame
  // (after 150 ms of stillness) carries it, and the tiles follow.
  t.run(120);
  EXPECT_EQ(t.link.frames.size(), 1u);
  EXPECT_TRUE(t.link.blobs.empty());
  t.run(34);
  ASSERT_EQ(t.link.frames.size(), 2u);
  EXPECT_EQ(t.link.frames[1].flags, kFrameTiles);
  EXPECT_EQ(std::vector<uint8_t>(t.link.frames[1].data.begin(), t.link.frames[1].data.begin() + 7),
            (std::vector<uint8_t>{5, 0, 1, 1, 0, 0xff, 0xff}));
  t.run(200);
  ASSERT_FALSE(t.link.blobs.empty());
  EXPECT_EQ(t.link.blobs.back().first, kBlobCrispTile);
  // While tiles wait for their turn the lane, not sharpening, makes the picture sharp.
  const size_t frames = t.link.frames.size();
  t.run(500);
  EXPECT_EQ(t.link.frames.size(), frames);
  t.link.state = 1;
  t.step(34);
  // A change over tile 0 drops its overlay with the next frame.
  t.change(0);
  t.step(34);
  EXPECT_EQ(t.link.frames.back().flags, kFrameTiles);
  EXPECT_EQ(std::vector<uint8_t>(t.link.frames.back().data.begin(), t.link.frames.back().data.begin() + 7),
            (std::vector<uint8_t>{5, 0, 1, 1, 0, 0, 0}));
}

TEST(CaptureLoop, CrispLaneSwitchedOnOverAStillScreenAndAgainAfterChanges) {
  Harness t(256, 128);
  t.step();
  t.run(34 * 30);  // the sharpening is over: the screen holds still and nothing is sent
  const size_t still = t.link.frames.size();
  t.run(500);
  ASSERT_EQ(t.link.frames.size(), still);
  const std::vector<uint8_t> drop_all = {5, 0, 1, 1, 0, 0xff, 0xff};
  auto prefix = [](const Sent& f) { return std::vector<uint8_t>(f.data.begin(), f.data.begin() + 7); };
  // Switched on: a frame of the still picture carries the drop-all list, then the tiles follow.
  t.shared.crisp_on = 1;
  t.run(100);
  ASSERT_EQ(t.link.frames.size(), still + 1);
  EXPECT_EQ(t.link.frames.back().flags, kFrameTiles);
  EXPECT_EQ(prefix(t.link.frames.back()), drop_all);
  t.run(300);
  ASSERT_FALSE(t.link.blobs.empty());
  EXPECT_EQ(t.link.blobs.back().first, kBlobCrispTile);
  t.link.state = 1;  // delivered
  t.run(500);
  const size_t blobs = t.link.blobs.size();
  // Off; tile 0 changes meanwhile; on again: a fresh grid, so the viewer drops every overlay and the
  // changed tile is sent again.
  t.shared.crisp_on = 0;
  t.step(34);
  t.change(0);
  t.run(1000);
  const size_t before = t.link.frames.size();
  t.shared.crisp_on = 1;
  t.run(400);
  ASSERT_GT(t.link.frames.size(), before);
  EXPECT_EQ(prefix(t.link.frames[before]), drop_all);
  EXPECT_GT(t.link.blobs.size(), blobs);
}

TEST(DesktopPicture, PreviewOfAPortraitScreenAndTheRawFallback) {
  FakeCaptureSource portrait;
  portrait.whole = {0, 0, 1080, 1920};
  std::vector<uint8_t> out(60'000);
  const size_t n = cap_screen_preview(portrait, out.data(), out.size());
  ASSERT_GT(n, 0u);
  // The JPEG's frame header (SOF0) carries height then width.
  size_t at = 2;
  int w = 0, h = 0;
  while (at + 9 < n) {
    if (out[at] == 0xff && out[at + 1] == 0xc0) {
      h = out[at + 5] << 8 | out[at + 6];
      w = out[at + 7] << 8 | out[at + 8];
      break;
    }
    at += 2 + size_t(out[at + 2] << 8 | out[at + 3]);
  }
  EXPECT_EQ(w, 270);
  EXPECT_EQ(h, 480);
  EXPECT_EQ(cap_screen_preview(portrait, out.data(), 100), 0u) << "too small for every quality";
  portrait.no_desktop = true;
  EXPECT_EQ(cap_screen_preview(portrait, out.data(), out.size()), 0u);
  std::string line;
  EXPECT_TRUE(desktop_background_picture(portrait, &line).empty());
  EXPECT_EQ(line, "desktop without windows: none painted (0 bytes)");
}

// A screen that changes at the frame rate on average but unevenly (25 and 41 ms apart): each change
// is encoded when it comes instead of waiting for the next tick of a fixed 33 ms clock; a screen
// changing every 5 ms still gets the frame rate on average.
TEST(CaptureLoop, AChangeIsTakenWhenItComesAndTheRateHoldsOnAverage) {
  Harness t;
  t.step();
  ASSERT_EQ(t.link.frames.size(), 1u);
  for (int i = 0; i < 30; ++i) {
    t.change(8 * (i % 8));
    EXPECT_EQ(t.step(i % 2 ? 41 : 25).wait_ms, 0) << i;
    EXPECT_EQ(t.link.frames.size(), size_t(i + 2)) << "change " << i << " waited";
  }
  const size_t before = t.link.frames.size();
  uint64_t waited = 0;
  for (uint64_t elapsed = 0; elapsed < 1000; elapsed += 5) {
    t.change(int(elapsed % 64));
    waited += t.step(5).wait_ms > 0;
  }
  const size_t sent = t.link.frames.size() - before;
  EXPECT_GE(sent, 29u);
  EXPECT_LE(sent, 33u);
  EXPECT_GT(waited, 0u);
}
