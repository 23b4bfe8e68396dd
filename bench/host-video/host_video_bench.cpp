// 1080p at 30 frames a second of screen content (someone typing, a window moving across) through the
// host's capture thread: captured from Xvfb, converted, encoded, sent through an engine session on
// loopback to a viewer endpoint that decodes it. The host runs in a process of its own (forked at the
// start), so that its CPU is the whole process's as /proc counts it: capture, conversion, encoder,
// the endpoint's threads.
//
// The yardstick runs at the same time, on the same screen, in a thread of this process: per scene, the
// least a host must do, with the host's own code and nothing around it: grab what changed (its own X
// connection), convert it to the encoder's input, encode with openh264. Measured in a later phase of
// the run, it moved with the machine's load by a third (0.21-0.30 s per s), far more than anything
// the host adds.
//
// Reported: CPU the host process spends per second of stream against the yardstick's (goal: at most
// 1.3 times; the copies of the encoder's input that this benchmark makes in the host's process for
// PSNR are timed there and left out), split into the host's encoder, the rest of its capture thread
// and the endpoint's threads; the bitrate against the target, and PSNR-Y of what the viewer decoded
// against what was captured, beside the yardstick's. Then, after a second of typing at 300 kbit/s,
// the scene holds still: the still page's PSNR-Y as the viewer first decoded it and after the
// sharpening run (goal: at least 6 dB more).
//
// Usage: host_video_bench [--seconds N] [--kbps K] [--png path]  (--png: the first decoded frame)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/mman.h>
#include <time.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <tuple>

#include "crisp.h"
#include "quil/media/colour.h"
#include "side_process.h"
#include "video_session.h"
#include "xvfb.h"

using namespace quil::hostvideo;

namespace {

constexpr int W = 1920, H = 1080, kFps = 30;
constexpr int kStillKbps = 300;  // the rate of the last second of typing before the page holds still

// The scene after `i` frames: a page of text being typed, and a window sliding across it.
struct Scene {
  std::vector<uint8_t> px = std::vector<uint8_t>(size_t(W) * H * 4);
  static constexpr int kWinW = 480, kWinH = 320, kWinY = 420;
  static int win_x(int i) { return 40 + (i * 6) % (W - kWinW - 80); }
  static void glyph(uint8_t* p, int x, int y, uint32_t seed, uint32_t colour) {
    for (int gy = 0; gy < 10; ++gy)
      for (int gx = 0; gx < 6; ++gx)
        if ((seed >> ((gy * 6 + gx) % 31)) & 1) std::memcpy(p + (size_t(y + gy) * W + x + gx) * 4, &colour, 4);
  }
  static uint32_t hash(uint32_t v) {
    v ^= v >> 16;
    v *= 0x7feb352d;
    v ^= v >> 15;
    v *= 0x846ca68b;
    return v ^ (v >> 16);
  }
  void render(int i) {
    for (size_t k = 0; k < px.size(); k += 4) {
      const uint32_t bg = 0xfff4f4f0u;
      std::memcpy(&px[k], &bg, 4);
    }
    // The page: 100 glyphs a line from (60, 60), `base + i` of them typed.
    const int typed = 1500 + i;
    for (int g = 0; g < typed; ++g) {
      const int line = (g / 180) % 60, col = g % 180;
      if (hash(uint32_t(g)) % 7 == 0) continue;  // spaces
      glyph(px.data(), 60 + col * 10, 60 + line * 16, hash(uint32_t(g) + 1), 0xff202020u);
    }
    // The window: a title bar and its own text.
    const int x0 = win_x(i);
    for (int y = 0; y < kWinH; ++y)
      for (int x = 0; x < kWinW; ++x) {
        const uint32_t c = y < 26 ? 0xff3060b0u : (x == 0 || x == kWinW - 1 || y == kWinH - 1) ? 0xff808080u : 0xffffffffu;
        std::memcpy(&px[(size_t(kWinY + y) * W + x0 + x) * 4], &c, 4);
      }
    for (int g = 0; g < 40 * 17; ++g)
      if (hash(uint32_t(g) + 99) % 6 != 0)
        glyph(px.data(), x0 + 12 + (g % 40) * 11, kWinY + 36 + (g / 40) * 16, hash(uint32_t(g) * 3), 0xff101010u);
  }
};

// What changes from scene `i - 1` to scene `i`: the glyph typed and the window's old and new place.
struct Change {
  int x0, y0, x1, y1;
};
std::array<Change, 2> changes(int i) {
  const int before = Scene::win_x(i - 1), after = Scene::win_x(i);
  const int g = 1500 + i - 1, line = (g / 180) % 60, col = g % 180;
  return {Change{60 + col * 10, 60 + line * 16, 60 + col * 10 + 6, 60 + line * 16 + 10},
          Change{std::min(before, after), Scene::kWinY, std::max(before, after) + Scene::kWinW,
                 Scene::kWinY + Scene::kWinH}};
}

// Puts what changed into scene `i` (already rendered into `img`) on the root.
void put_step(Display* dpy, GC gc, XImage* img, int i) {
  for (const Change& c : changes(i))
    XPutImage(dpy, DefaultRootWindow(dpy), gc, img, c.x0, c.y0, c.x0, c.y0, unsigned(c.x1 - c.x0),
              unsigned(c.y1 - c.y0));
  XSync(dpy, False);
}

double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

bool write_png(const std::string& path, const quil::testing::DecodedFrame& f) {
  std::vector<uint8_t> bgra(size_t(f.width) * f.height * 4), bgr(size_t(f.width) * f.height * 3);
  quil::media::i420_to_bgra(f.y.data(), f.width, f.u.data(), f.v.data(), f.width / 2, f.width, f.height, bgra.data());
  for (size_t i = 0; i < size_t(f.width) * f.height; ++i) std::memcpy(&bgr[3 * i], &bgra[4 * i], 3);
  const auto png = crisp_png_encode(bgr.data(), f.width, f.height);
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out || png.empty()) return false;
  const bool ok = std::fwrite(png.data(), 1, png.size(), out) == png.size();
  return std::fclose(out) == 0 && ok;
}

// What the host's process tells the benchmark's beside the session: what it sent, and the encoder's
// input luma of the last frames (for PSNR), in memory both processes map.
constexpr uint32_t kSlots = 16;
struct Reference {
  std::atomic<uint32_t> tag{0};  // frame number + 1 once `luma` holds it, 0 while written
  uint32_t size = 0;
  uint8_t luma[size_t(W) * H];
};
struct Board {
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> reference_ns{0};  // CPU the host's process spent copying the references
  std::atomic<uint64_t> encode_ns{0};     // CPU the host's capture thread spent in the encoder
  std::atomic<uint32_t> encodes{0};
  std::atomic<uint32_t> frames{0}, last_sent{0};
  Reference refs[kSlots];
};

// The host's encoder with the CPU of its calls counted, to split the host's CPU into the encoder's
// and the rest.
class TimedEncoder final : public VideoEncoder {
public:
  TimedEncoder(std::unique_ptr<VideoEncoder> e, Board* board) : e_(std::move(e)), board_(board) {}
  int encode(const uint8_t* nv12, bool key, uint64_t capture_us, EncodedFrame* out) override {
    const double c0 = thread_cpu_s();
    const int rc = e_->encode(nv12, key, capture_us, out);
    board_->encode_ns += uint64_t((thread_cpu_s() - c0) * 1e9);
    ++board_->encodes;
    return rc;
  }
  void set_rate(int kbps) override { e_->set_rate(kbps); }
  void set_sharpening(bool on) override { e_->set_sharpening(on); }
  int rate_kbps() const override { return e_->rate_kbps(); }
  int width() const override { return e_->width(); }
  int height() const override { return e_->height(); }
  int frame_rate() const override { return e_->frame_rate(); }
  const std::string& name() const override { return e_->name(); }
  uint64_t filler_taken() override { return e_->filler_taken(); }

private:
  std::unique_ptr<VideoEncoder> e_;
  Board* board_;
};

// The yardstick: what a host must do at least for each scene, on one thread with nothing else around
// it: grab what changed from the X server (the host's own capture code, on a connection of its own),
// convert it and encode. The first, whole picture, its key frame and sharpening are not counted.
struct Bare {
  Bare(const std::string& display, int kbps) : source(display), enc(media_h264_encoder_open(W, H, kFps, kbps)) {
    ok = enc && cap_screen_open(cap, source, 0, nullptr) == 0 && cap_screen_grab(cap, source, 100) == 1;
    if (!ok) return;
    quil::media::cpu_bgra_to_nv12(nullptr, cap.frame.data(), W, H, nv12.data(), W, H);
    cap.changed.clear();
    // The host's encoder comes to the moving scenes the same way: a key frame of the still screen,
    // then its sharpening run at four times the rate.
    enc->encode(nv12.data(), true, 0, &out);
    (void)dec.decode(out.bytes.data(), out.bytes.size());
    enc->set_rate(std::min(4 * kbps, 40'000));
    enc->set_sharpening(true);
    for (int k = 1; k <= sharpening_frames(W, H, kbps, kFps); ++k) {
      enc->encode(nv12.data(), false, uint64_t(k) * 33'333, &out);
      (void)dec.decode(out.bytes.data(), out.bytes.size());
    }
    enc->set_rate(kbps);
    enc->set_sharpening(false);
  }
  // Scene `i` is on the screen (-1: stop).
  void give(int i) {
    std::lock_guard<std::mutex> l(m);
    next = i;
    cv.notify_all();
  }
  void run() {
    int last = 0;
    for (;;) {
      int i = 0;
      {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return next != last; });
        i = last = next;
      }
      if (i < 0 || !ok) return;
      const double c0 = thread_cpu_s();
      if (cap_screen_grab(cap, source, 30) != 1) continue;  // what changed comes with the next scene
      for (const CaptureRect& r : cap.changed.rects)
        quil::media::bgra_to_nv12_region(cap.frame.data(), size_t(W) * 4, W, H, nv12.data(), r.left, r.top, r.right,
                                         r.bottom);
      if (cap.changed.everything) quil::media::cpu_bgra_to_nv12(nullptr, cap.frame.data(), W, H, nv12.data(), W, H);
      cap.changed.clear();
      const double c1 = thread_cpu_s();
      enc->encode(nv12.data(), false, uint64_t(kFps + i) * 33'333, &out);
      const double c2 = thread_cpu_s();
      cpu += c2 - c0;
      encode_cpu += c2 - c1;
      ++encoded;
      bytes += out.bytes.size();
      if (dec.decode(out.bytes.data(), out.bytes.size())) {
        psnr += quil::testing::psnr(dec.y.data(), nv12.data(), size_t(W) * H);
        ++decoded;
      }
    }
  }

  X11CaptureSource source;
  CaptureState cap;
  std::unique_ptr<VideoEncoder> enc;
  bool ok = false;
  std::vector<uint8_t> nv12 = std::vector<uint8_t>(quil::media::nv12_size(W, H));
  EncodedFrame out;
  quil::testing::H264Decoder dec;
  std::mutex m;
  std::condition_variable cv;
  int next = 0;
  // Read once the thread has stopped.
  double cpu = 0, encode_cpu = 0, psnr = 0;
  uint64_t bytes = 0;
  int encoded = 0, decoded = 0;
};

// Parent to host: a rate (kind 1) or a key frame (kind 2). The host side stops when the pair closes.
struct Command {
  int kind = 0, value = 0;
};
struct Join {
  uint16_t port = 0;
  kvxtest::TrafficKeys keys;
};

// The host's process: its endpoint and capture thread; 0 when it stopped as asked.
int host_side(const std::string& display, int kbps, Board* board, int fd) {
  using quil::testing::VideoSession;
  HostVideoShared shared;
  shared.rate_kbps = kbps;
  X11CaptureSource source(display);
  VideoSession::Host host;
  host.shared = &shared;
  host.follow_rate = false;
  if (!host.open_host().empty() || !quil::bench::send_record(fd, host.port())) return 2;
  Join join;
  if (!quil::bench::recv_record(fd, &join)) return 2;
  host.up("127.0.0.1", join.port, join.keys);
  if (!quil::bench::send_record(fd, host.port())) return 2;  // up: the view may come up now
  std::unique_ptr<CaptureLoop> loop;
  VideoSession::RecordingLink link(host.ep);
  link.on_sent = [&](uint32_t frame, size_t size) {
    board->bytes += size;
    ++board->frames;
    board->last_sent = frame;
    Reference& r = board->refs[frame % kSlots];
    const size_t n = size_t(loop->video_w) * loop->video_h;
    r.tag.store(0, std::memory_order_release);
    if (n > sizeof r.luma) return;
    // The copy is the benchmark's, not the host's: its CPU is counted apart.
    const double c0 = thread_cpu_s();
    std::memcpy(r.luma, loop->nv12.data(), n);
    board->reference_ns += uint64_t((thread_cpu_s() - c0) * 1e9);
    r.size = uint32_t(n);
    r.tag.store(frame + 1, std::memory_order_release);
  };
  VideoSession::Hooks hooks;
  loop = std::make_unique<CaptureLoop>(shared, link, hooks, source, [board](int w, int h, int fps, int rate) {
    auto e = media_h264_encoder_open(w, h, fps, rate);
    return e ? std::make_unique<TimedEncoder>(std::move(e), board) : nullptr;
  });
  shared.session_up = 1;
  std::mutex m;
  std::condition_variable cv;
  bool woken = false;
  std::thread control([&] {
    Command c;
    while (quil::bench::recv_record(fd, &c)) {
      if (c.kind == 1) shared.rate_kbps = c.value;
      if (c.kind == 2) shared.key_frame_wanted = 1;
    }
    shared.stopping = 1;
    std::lock_guard<std::mutex> l(m);
    woken = true;
    cv.notify_all();
  });
  run_capture_thread(*loop, [&](int ms) {
    std::unique_lock<std::mutex> l(m);
    cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return woken; });
    woken = false;
  });
  control.join();
  host.close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  int kbps = 3000;
  std::string png_path;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--kbps")) kbps = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--png")) png_path = argv[i + 1];
  }
  const int frames = int(seconds * kFps);
  quil::testing::Xvfb x;
  if (!x.start("1920x1080x24").empty()) {
    std::fprintf(stderr, "no Xvfb\n");
    return 1;
  }
  // The host's process, forked before this one starts any thread.
  void* mapped = mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return 1;
  Board* board = new (mapped) Board;
  quil::bench::SideProcess host;
  const std::string display = x.display();
  if (!host.start([&](int fd) { return host_side(display, kbps, board, fd); })) {
    std::fprintf(stderr, "cannot start the host's process\n");
    return 1;
  }
  auto command = [&](int kind, int value) { quil::bench::send_record(host.fd(), Command{kind, value}); };

  // This process reaches the X server from two threads (the scenes, the yardstick's grabs), each on a
  // connection of its own; the host's process, forked before, keeps Xlib as the host has it.
  XInitThreads();
  Display* dpy = XOpenDisplay(x.display().c_str());
  Scene scene;
  scene.render(0);
  XImage* img = XCreateImage(dpy, DefaultVisual(dpy, 0), 24, ZPixmap, 0, reinterpret_cast<char*>(scene.px.data()), W,
                             H, 32, W * 4);
  GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
  XPutImage(dpy, DefaultRootWindow(dpy), gc, img, 0, 0, 0, 0, W, H);
  XSync(dpy, False);

  // ---- Live: the host's process -> session -> viewer decode in this one.
  quil::testing::VideoSession::Viewer viewer;
  uint16_t host_port = 0;
  Join join;
  if (!viewer.open_viewer().empty() || !quil::bench::recv_record(host.fd(), &host_port)) {
    std::fprintf(stderr, "session: the endpoints did not open\n");
    return 1;
  }
  join.port = viewer.port();
  if (!quil::bench::send_record(host.fd(), join) || !quil::bench::recv_record(host.fd(), &host_port)) {
    std::fprintf(stderr, "session: the host did not come up\n");
    return 1;
  }
  viewer.up("127.0.0.1", host_port, join.keys);
  std::mutex m;
  double psnr_sum = 0, psnr_min = 99;
  uint32_t psnr_n = 0;
  bool png_written = false;
  std::map<uint32_t, double> decoded_db;  // by frame number
  bool done = false;
  std::thread decoder([&] {
    quil::testing::H264Decoder dec;
    for (;;) {
      quil::testing::VideoSession::Viewer::Arrived f;
      {
        std::unique_lock<std::mutex> l(viewer.m);
        viewer.cv.wait(l, [&] { return done || !viewer.queue.empty(); });
        if (viewer.queue.empty()) return;
        f = std::move(viewer.queue.front());
        viewer.queue.pop_front();
      }
      if (!dec.decode(f.data.data(), f.data.size())) continue;
      quil::testing::DecodedFrame d{f.frame, f.flags, f.data.size(), dec.width, dec.height, dec.y, dec.u, dec.v};
      std::lock_guard<std::mutex> l(m);
      if (!png_written && !png_path.empty()) png_written = write_png(png_path, d);
      const Reference& r = board->refs[d.number % kSlots];
      if (r.tag.load(std::memory_order_acquire) != d.number + 1 || r.size != d.y.size()) continue;
      const double db = quil::testing::psnr(d.y.data(), r.luma, d.y.size());
      if (r.tag.load(std::memory_order_acquire) != d.number + 1) continue;  // overwritten meanwhile
      decoded_db[d.number] = db;
      psnr_sum += db;
      psnr_min = std::min(psnr_min, db);
      ++psnr_n;
    }
  });
  // The yardstick opens meanwhile; then the host's first key frame and the sharpening of the still
  // first picture go by before anything is counted: the host is quiet for 300 ms.
  Bare bare(display, kbps);
  if (!bare.ok) {
    std::fprintf(stderr, "the yardstick's capture or encoder did not open\n");
    return 1;
  }
  for (auto [seen, quiet_since, start] = std::tuple{board->frames.load(), std::chrono::steady_clock::now(),
                                                    std::chrono::steady_clock::now()};
       ;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto now = std::chrono::steady_clock::now();
    if (board->frames != seen) seen = board->frames, quiet_since = now;
    if ((seen > 0 && now - quiet_since >= std::chrono::milliseconds(300)) || now - start >= std::chrono::seconds(10))
      break;
  }
  const double cpu0 = quil::bench::proc_cpu_s(host.pid());
  const double capture_cpu0 = quil::bench::proc_main_thread_cpu_s(host.pid());
  const uint64_t reference0 = board->reference_ns;
  const uint64_t encode0 = board->encode_ns;
  const uint32_t encodes0 = board->encodes;
  const uint64_t bytes0 = board->bytes;
  const uint32_t frames0 = board->frames;
  {
    std::lock_guard<std::mutex> l(m);
    psnr_sum = 0, psnr_min = 99, psnr_n = 0;
  }
  // The yardstick runs beside the host, in a thread of this process, on the same scenes at the same
  // time, so that both see the same machine: it converts what changed (as the host must) and encodes.
  std::thread bare_thread([&] { bare.run(); });
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 1; i <= frames; ++i) {
    std::this_thread::sleep_until(t0 + std::chrono::microseconds(int64_t(i) * 1'000'000 / kFps));
    scene.render(i);
    put_step(dpy, gc, img, i);
    bare.give(i);
  }
  const double live_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double reference_cpu = double(board->reference_ns - reference0) / 1e9;
  const double live_cpu = quil::bench::proc_cpu_s(host.pid()) - cpu0 - reference_cpu;
  const double live_capture_cpu =
      quil::bench::proc_main_thread_cpu_s(host.pid()) - capture_cpu0 - reference_cpu;
  const double live_encode_cpu = double(board->encode_ns - encode0) / 1e9;
  const uint32_t live_encodes = board->encodes - encodes0;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const uint64_t live_stream_bytes = board->bytes - bytes0;
  double live_psnr = 0, live_psnr_min = 0;
  uint32_t live_psnr_n = 0;
  {
    std::lock_guard<std::mutex> l(m);
    live_psnr = psnr_n ? psnr_sum / psnr_n : 0.0;
    live_psnr_min = psnr_n ? psnr_min : 0.0;
    live_psnr_n = psnr_n;
  }
  const uint32_t sent = board->frames - frames0;
  bare.give(-1);
  bare_thread.join();
  // Then one more second of typing at 300 kbit/s from a key frame, so that the page is coded coarsely,
  // and the scene holds still: the last change's frame is the still page as first coded, the
  // sharpening run (at most 3/4 of a second of frames) follows.
  command(1, kStillKbps);
  command(2, 0);  // the page coded afresh at that rate
  const auto t1 = std::chrono::steady_clock::now();
  for (int i = 1; i <= kFps; ++i) {
    std::this_thread::sleep_until(t1 + std::chrono::microseconds(int64_t(i) * 1'000'000 / kFps));
    scene.render(frames + i);
    put_step(dpy, gc, img, frames + i);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(120));  // the last change is captured and sent
  const uint32_t still_first = board->last_sent;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  double still_before = 0, still_after = 0;
  uint32_t sharpening_frames = 0;
  {
    std::lock_guard<std::mutex> l(m);
    for (const auto& [number, db] : decoded_db) {
      if (number < still_first) continue;
      if (number == still_first) still_before = db;
      else ++sharpening_frames;
      still_after = db;
    }
  }
  const int host_rc = host.finish();
  {
    std::lock_guard<std::mutex> l(viewer.m);
    done = true;
    viewer.cv.notify_all();
  }
  decoder.join();
  viewer.close();
  if (host_rc != 0) std::fprintf(stderr, "the host's process ended with %d\n", host_rc);

  const double stream_s = double(frames) / kFps;
  std::printf("host video, 1080p30 screen content (typing, a moving window), %.0f s, target %d kbit/s\n", stream_s, kbps);
  std::printf("%-34s %10s %14s %12s %14s\n", "", "frames", "CPU s per s", "kbit/s", "PSNR-Y dB");
  std::printf("%-34s %10u %14.3f %12.0f %8.2f (min %.2f)\n", "host process -> session -> viewer", sent,
              live_cpu / live_s, double(live_stream_bytes) * 8 / 1000 / live_s, live_psnr, live_psnr_min);
  std::printf("%-34s %10d %14.3f %12.0f %8.2f\n", "yardstick: grab, convert, openh264", bare.encoded,
              bare.cpu / live_s, double(bare.bytes) * 8 / 1000 / live_s, bare.decoded ? bare.psnr / bare.decoded : 0.0);
  std::printf("host process CPU per second of stream: %.2f x the yardstick's (goal: at most 1.3 x); %u of %u decoded frames "
              "compared; left out: %.3f s per s the benchmark's own copies of the encoder's input in that process\n",
              bare.cpu > 0 ? live_cpu / bare.cpu : 0.0, live_psnr_n, sent, reference_cpu / live_s);
  std::printf("of the host process's: the encoder %.3f s per s (%u calls), the capture thread beside it %.3f, "
              "the endpoint's threads %.3f; of the yardstick's: the encoder %.3f, grabbing and converting %.3f\n",
              live_encode_cpu / live_s, live_encodes, (live_capture_cpu - live_encode_cpu) / live_s,
              (live_cpu - live_capture_cpu) / live_s, bare.encode_cpu / live_s, (bare.cpu - bare.encode_cpu) / live_s);
  std::printf("the page still after typing at %d kbit/s: PSNR-Y %.2f dB as first decoded, %.2f dB after %u "
              "sharpening frames: %+.2f dB (goal: at least +6 dB)\n",
              kStillKbps, still_before, still_after, sharpening_frames, still_after - still_before);
  img->data = nullptr;
  XDestroyImage(img);
  board->~Board();
  munmap(mapped, sizeof(Board));
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
  return 0;
}
