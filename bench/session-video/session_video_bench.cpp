// 1080p at 30 frames a second of screen content (a line of text being typed, a block moving across)
// drawn on Xvfb A, captured by the host's capture thread, encoded, sent through a loopback session to a
// view whose picture window sits on Xvfb B: decoded, converted, presented.
//
// Reported: capture-to-present latency (present time minus the frame's capture time) p50 and p95, and
// the CPU of the whole process per second of stream (capture, conversions, encoding, network, decoding,
// presenting); beside them, in the same run, bare openh264 encode + decode of frames of the same scene
// (its latency is encode + decode time, its CPU that time per second of stream). Goals: latency p50 at
// most 1.2x, p95 at most 1.5x, CPU at most 1.3x the bare figures. Never pass/fail.
//
// Usage: session_video_bench [--seconds N]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "encoder.h"
#include "h264_decode.h"
#include "host_feed.h"
#include "korvex/viewer.h"
#include "quil/media/colour.h"
#include "viewer_internal.h"
#include "xvfb.h"

namespace {

constexpr int W = 1920, H = 1080, kFps = 30;

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Frame i of the scene on `d`.
void draw_scene(Display* d, GC gc, int i) {
  Window root = DefaultRootWindow(d);
  if (i == 0) {
    XSetForeground(d, gc, 0xf4f4f0);
    XFillRectangle(d, root, gc, 0, 0, W, H);
  }
  // The moving block: clear its old place, draw the new one.
  const int x0 = 40 + ((i - 1) * 6) % (W - 560), x1 = 40 + (i * 6) % (W - 560);
  XSetForeground(d, gc, 0xf4f4f0);
  XFillRectangle(d, root, gc, x0, 600, 480, 320);
  XSetForeground(d, gc, 0x3060c0);
  XFillRectangle(d, root, gc, x1, 600, 480, 320);
  // One more character of text a frame.
  XSetForeground(d, gc, 0x202020);
  const char c = char('a' + i % 26);
  XDrawString(d, root, gc, 60 + (i % 180) * 10, 60 + ((i / 180) % 30) * 16, &c, 1);
  XFlush(d);
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
  quil::testing::Xvfb host_x, view_x;
  if (!host_x.start("1920x1080x24").empty() || !view_x.start("1920x1080x24").empty()) {
    std::fprintf(stderr, "no Xvfb\n");
    return 1;
  }
  setenv("DISPLAY", view_x.display().c_str(), 1);
  Display* hd = XOpenDisplay(host_x.display().c_str());
  Display* vd = XOpenDisplay(view_x.display().c_str());
  GC gc = XCreateGC(hd, DefaultRootWindow(hd), 0, nullptr);
  draw_scene(hd, gc, 0);
  const Window parent = XCreateSimpleWindow(vd, DefaultRootWindow(vd), 0, 0, W, H, 0, 0, 0);
  XMapWindow(vd, parent);
  XSync(vd, False);

  char tmpl[] = "/tmp/kvx-bench-view-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  ViewerConfig cfg{};
  cfg.data_dir = tmpl;
  ViewerEngine* v = view_start(&cfg);
  view_create_window(v, parent, 0, 0, W, H);
  quil::testing::HostFeed feed(host_x.display());
  if (!feed.start(v).empty()) return 1;

  // Warm up until the first picture shows.
  for (int i = 0; i < 500 && view_frame_counters(v, nullptr) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::vector<double> lat_ms;
  const double cpu0 = cpu_seconds();
  const uint64_t t0 = clock_now_us();
  uint64_t seen = view_frame_counters(v, nullptr);
  const int frames = seconds * kFps;
  for (int i = 1; i <= frames; ++i) {
    draw_scene(hd, gc, i);
    const uint64_t next = t0 + uint64_t(i) * 1'000'000 / kFps;
    while (clock_now_us() < next) {
      uint64_t last = 0;
      const uint64_t n = view_frame_counters(v, &last);
      if (n != seen) {
        seen = n;
        const int64_t cap = v->last_shown_capture_us.load();
        if (cap > 0 && int64_t(last) > cap) lat_ms.push_back(double(int64_t(last) - cap) / 1000.0);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  const double wall = double(clock_now_us() - t0) / 1e6;
  const double cpu = (cpu_seconds() - cpu0) / wall;
  feed.stop();
  const uint64_t shown = view_frame_counters(v, nullptr);
  view_stop(v);
  feed.close();

  // Bare: the same scene's frames grabbed (untimed), then encoded and decoded in memory (timed).
  auto enc = quil::hostvideo::media_h264_encoder_open(W, H, kFps, 3000);
  quil::testing::H264Decoder dec;
  std::vector<double> bare_ms;
  std::vector<uint8_t> bgra(size_t(W) * H * 4), nv12(quil::media::nv12_size(W, H));
  draw_scene(hd, gc, 0);
  const int bare_frames = std::min(frames, 90);
  for (int i = 1; i <= bare_frames && enc && dec.ok(); ++i) {
    draw_scene(hd, gc, i);
    XImage* img = XGetImage(hd, DefaultRootWindow(hd), 0, 0, W, H, AllPlanes, ZPixmap);
    if (!img) break;
    for (int y = 0; y < H; ++y) std::memcpy(&bgra[size_t(y) * W * 4], img->data + size_t(y) * img->bytes_per_line, size_t(W) * 4);
    XDestroyImage(img);
    quil::media::cpu_bgra_to_nv12(nullptr, bgra.data(), W, H, nv12.data(), W, H);
    const uint64_t a = clock_now_us();
    quil::hostvideo::EncodedFrame out;
    enc->encode(nv12.data(), i == 1, a, &out);
    if (!out.bytes.empty()) dec.decode(out.bytes.data(), out.bytes.size());
    bare_ms.push_back(double(clock_now_us() - a) / 1000.0);
  }
  double bare_sum = 0;
  for (double b : bare_ms) bare_sum += b;
  const double bare_cpu = bare_ms.empty() ? 0 : bare_sum / 1000.0 / (double(bare_ms.size()) / kFps);

  std::printf("session-video 1080p30, %d s, %llu pictures shown, %zu latency samples\n", seconds,
              static_cast<unsigned long long>(shown), lat_ms.size());
  std::printf("  capture-to-present latency: p50 %.1f ms, p95 %.1f ms\n", pct(lat_ms, 0.5), pct(lat_ms, 0.95));
  std::printf("  bare encode + decode:       p50 %.1f ms, p95 %.1f ms\n", pct(bare_ms, 0.5), pct(bare_ms, 0.95));
  std::printf("  ratio p50 %.2f (goal <= 1.2), p95 %.2f (goal <= 1.5)\n",
              pct(bare_ms, 0.5) > 0 ? pct(lat_ms, 0.5) / pct(bare_ms, 0.5) : 0,
              pct(bare_ms, 0.95) > 0 ? pct(lat_ms, 0.95) / pct(bare_ms, 0.95) : 0);
  std::printf("  CPU per second of stream: host + viewer %.2f cores, bare %.2f cores, ratio %.2f (goal <= 1.3)\n", cpu,
              bare_cpu, bare_cpu > 0 ? cpu / bare_cpu : 0);
  XFreeGC(hd, gc);
  XCloseDisplay(hd);
  XCloseDisplay(vd);
  return 0;
}
