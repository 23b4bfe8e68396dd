// 1080p at 30 frames a second of screen content (a line of text being typed, a block moving across)
// drawn on Xvfb A, captured by the host's capture thread, encoded, sent through a loopback session to a
// view whose picture window sits on Xvfb B: decoded, converted, presented.
//
// Beside it, in the same run and the same way, taking turns with it in blocks of two seconds, the floor: the same frames on one thread through one
// XShm grab, the conversion to NV12, openh264 encode and decode with the same settings, the conversion
// back and one XShmPutImage into a window on Xvfb B.
//
// Reported, for both:
//   - glass to glass: marker blocks are drawn on A's screen, one a frame in a free slot, in the same
//     update as the scene's frame (the scene keeps moving and typing), and B's screen is read until each
//     shows there; p50 and p95 of at least 300 samples per side (a side runs on past --seconds until it
//     has them), and how many markers were never seen;
//   - CPU of the whole process per second of stream (the scene's drawing and the marker's reading are
//     the same on both sides);
// and for the session alone its capture-to-present latency (present time minus the frame's capture
// time). Goals: glass to glass p50 at most 1.3x and p95 at most 1.6x the floor's, CPU at most 1.3x.
// Never pass/fail.
//
// Usage: session_video_bench [--seconds N]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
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
#include "decoder.h"
#include "host_feed.h"
#include "korvex/viewer.h"
#include "quil/media/colour.h"
#include "scene.h"
#include "viewer_internal.h"

namespace {

using quil::bench::draw_scene;
constexpr int W = 1920, H = 1080, kFps = 30;

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The markers: blocks in a row along the bottom right, where the scene never draws, each slot showing one
// of three pure colours in turn. A new marker goes into a free slot each frame, so with latencies up to
// kSlots frame times every frame carries one, and a run gathers hundreds of samples.
constexpr int kMarkY = 990, kMarkSide = 64, kSlots = 8, kSlotStep = 80;
constexpr int kMarkX0 = 1840 - (kSlots - 1) * kSlotStep;  // the leftmost slot
constexpr unsigned long kMarkColours[3] = {0xff0000, 0x00ff00, 0x0000ff};
constexpr size_t kMinSamples = 300;

// Drawn into the same update as the scene's frame: the caller sends both with one XSync.
void draw_marker(Display* d, GC gc, int slot, int colour) {
  XSetForeground(d, gc, kMarkColours[colour % 3]);
  XFillRectangle(d, DefaultRootWindow(d), gc, kMarkX0 + slot * kSlotStep, kMarkY, kMarkSide, kMarkSide);
}

// The row through the slots' centres on B's screen, read once per look.
struct MarkerRow {
  XImage* img = nullptr;
  ~MarkerRow() {
    if (img) XDestroyImage(img);
  }
  bool read(Display* d) {
    if (img) XDestroyImage(img);
    img = XGetImage(d, DefaultRootWindow(d), kMarkX0 + kMarkSide / 2, kMarkY + kMarkSide / 2,
                    unsigned((kSlots - 1) * kSlotStep + 1), 1, AllPlanes, ZPixmap);
    return img != nullptr;
  }
  // Whether `slot` shows `colour` (after lossy coding: that channel high, the others low).
  bool shows(int slot, int colour) const {
    const unsigned long px = XGetPixel(img, slot * kSlotStep, 0);
    const int ch[3] = {int(px >> 16 & 0xff), int(px >> 8 & 0xff), int(px & 0xff)};  // r, g, b
    const int want = colour % 3;
    for (int c = 0; c < 3; ++c)
      if (c == want ? ch[c] < 160 : ch[c] > 96) return false;
    return true;
  }
};

// A 1080p XShm image on `d`.
struct ShmImage {
  Display* d = nullptr;
  XShmSegmentInfo info{};
  XImage* img = nullptr;
  explicit ShmImage(Display* dpy) : d(dpy) {
    img = XShmCreateImage(d, DefaultVisual(d, DefaultScreen(d)), unsigned(DefaultDepth(d, DefaultScreen(d))), ZPixmap,
                          nullptr, &info, W, H);
    if (!img) return;
    info.shmid = shmget(IPC_PRIVATE, size_t(img->bytes_per_line) * H, IPC_CREAT | 0600);
    info.shmaddr = img->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
    shmctl(info.shmid, IPC_RMID, nullptr);
    info.readOnly = False;
    XShmAttach(d, &info);
    XSync(d, False);
  }
  ~ShmImage() {
    if (!img) return;
    XShmDetach(d, &info);
    XSync(d, False);
    XDestroyImage(img);
    shmdt(info.shmaddr);
  }
  uint8_t* data() { return reinterpret_cast<uint8_t*>(img->data); }
};

// The markers out and each slot's colour, kept from block to block so that a slot never shows the
// colour it is about to get.
struct Markers {
  int colour[kSlots] = {};
  uint64_t marked[kSlots] = {};  // when each slot's current marker was drawn (0: none out)
  int next_slot = 0;
  size_t lost = 0;               // drawn and never seen within 1 s
};

// One side's share of the run.
struct Side {
  std::vector<double> g2g;
  double cpu = 0, wall = 0;  // CPU seconds of the process and wall seconds, over this side's blocks
  int frames = 0;
  size_t lost = 0;
};

// Runs `count` frames of the scene at 30 frames a second from frame `first` on, calling `frame(i)`
// after drawing frame i, with a marker in a free slot of each frame (scene and marker sent as one
// update). Glass-to-glass times go to `side` when it is given (a warm-up passes none); markers still
// out at the end are given up without counting.
template <class F>
void run_block(Display* hd, Display* vd, GC gc, int first, int count, F&& frame, Markers& m, Side* side) {
  const double cpu0 = cpu_seconds();
  const uint64_t t0 = clock_now_us();
  MarkerRow row;
  for (int n = 1; n <= count; ++n) {
    const int i = first + n - 1;
    const uint64_t due = t0 + uint64_t(n) * 1'000'000 / kFps;
    draw_scene(hd, gc, i, false);
    int drawn = -1;
    for (int k = 0; k < kSlots; ++k) {
      const int slot = (m.next_slot + k) % kSlots;
      if (m.marked[slot] != 0) continue;
      draw_marker(hd, gc, slot, ++m.colour[slot]);
      drawn = slot;
      m.next_slot = (slot + 1) % kSlots;
      break;
    }
    XSync(hd, False);
    if (drawn >= 0) m.marked[drawn] = clock_now_us();
    frame(i);
    do {
      bool out = false;
      for (uint64_t t : m.marked) out |= t != 0;
      if (out && row.read(vd)) {
        for (int k = 0; k < kSlots; ++k) {
          if (m.marked[k] == 0) continue;
          if (row.shows(k, m.colour[k])) {
            if (side) side->g2g.push_back(double(clock_now_us() - m.marked[k]) / 1000.0);
            m.marked[k] = 0;
          } else if (clock_now_us() - m.marked[k] > 1'000'000) {
            m.marked[k] = 0;
            if (side) ++side->lost;
          }
        }
      }
      if (clock_now_us() < due) std::this_thread::sleep_for(std::chrono::microseconds(250));
    } while (clock_now_us() < due);
  }
  // What is still out belongs to this block's side: it is not looked for in the next one.
  for (uint64_t& t : m.marked) t = 0;
  if (side) {
    side->cpu += cpu_seconds() - cpu0;
    side->wall += double(clock_now_us() - t0) / 1e6;
    side->frames += count;
  }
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
  quil::bench::TwoScreens screens;
  if (const std::string why = screens.start(); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  Display* hd = screens.hd;
  Display* vd = screens.vd;
  GC gc = screens.gc;
  const Window parent = screens.parent;
  const int frames = seconds * kFps;

  // The session.
  char tmpl[] = "/tmp/kvx-bench-view-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  ViewerConfig cfg{};
  cfg.data_dir = tmpl;
  ViewerEngine* v = view_start(&cfg);
  view_create_window(v, parent, 0, 0, W, H);
  quil::testing::HostFeed feed(screens.host_x.display());
  if (!feed.start(v).empty()) return 1;
  for (int i = 0; i < 500 && view_frame_counters(v, nullptr) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<double> lat_ms;
  uint64_t seen = view_frame_counters(v, nullptr);
  const auto session_frame = [&](int) {
    uint64_t last = 0;
    const uint64_t n = view_frame_counters(v, &last);
    if (n != seen) {
      seen = n;
      const int64_t cap = v->last_shown_capture_us.load();
      if (cap > 0 && int64_t(last) > cap) lat_ms.push_back(double(int64_t(last) - cap) / 1000.0);
    }
  };

  // The floor: every frame through the whole path on this thread, into a window of its own on B that
  // covers the session's picture while the floor has its turn.
  const Window floor_win = XCreateSimpleWindow(vd, DefaultRootWindow(vd), 0, 0, W, H, 0, 0, 0);
  GC vgc = XCreateGC(vd, floor_win, 0, nullptr);
  std::vector<double> floor_frame_ms;
  ShmImage grab(hd), put(vd);
  int rate = feed.shared.rate_kbps.load();
  auto enc = quil::hostvideo::media_h264_encoder_open(W, H, kFps, rate > 0 ? rate : 8000);
  kvx::viewer::H264Decoder* dec = kvx::viewer::view_h264_decoder_open();
  if (!grab.img || !put.img || !enc || !dec) {
    std::fprintf(stderr, "the floor could not be set up\n");
    return 1;
  }
  std::vector<uint8_t> nv12(quil::media::nv12_size(W, H));
  bool floor_key = true;
  const auto floor_frame = [&](int) {
    const uint64_t a = clock_now_us();
    XShmGetImage(hd, DefaultRootWindow(hd), grab.img, 0, 0, AllPlanes);
    quil::media::cpu_bgra_to_nv12(nullptr, grab.data(), W, H, nv12.data(), W, H);
    quil::hostvideo::EncodedFrame out;
    enc->encode(nv12.data(), floor_key, a, &out);
    floor_key = false;
    kvx::viewer::DecodedPicture pic;
    if (!out.bytes.empty() && kvx::viewer::dec_decode(dec, out.bytes.data(), out.bytes.size(), pic) == 1) {
      quil::media::nv12_to_bgra(pic.nv12, pic.nv12 + size_t(pic.row_width) * pic.rows_before_chroma, pic.row_width,
                                pic.display_w, pic.display_h, put.data(), size_t(put.img->bytes_per_line));
      XShmPutImage(vd, floor_win, vgc, put.img, 0, 0, 0, 0, W, H, False);
      XSync(vd, False);
    }
    floor_frame_ms.push_back(double(clock_now_us() - a) / 1000.0);
  };

  // The two sides take turns in blocks of two seconds, so that whatever else loads the machine falls
  // on both alike. The session's video is paused while the floor runs (its threads only wait then);
  // each of its turns starts with a second of warm-up, not counted, for the capture to open again and
  // a key frame to pass.
  constexpr int kBlock = 2 * kFps, kWarm = kFps;
  Side session, floor_side;
  Markers marks;
  int i = 1;
  const auto done = [&](const Side& s) { return s.frames >= frames && s.g2g.size() >= kMinSamples; };
  while ((!done(session) || !done(floor_side)) && session.frames < frames * 4) {
    feed.shared.video_paused = 0;
    feed.shared.key_frame_wanted = 1;
    run_block(hd, vd, gc, i, kWarm, session_frame, marks, nullptr);
    i += kWarm;
    run_block(hd, vd, gc, i, kBlock, session_frame, marks, &session);
    i += kBlock;
    feed.shared.video_paused = 1;
    XMapRaised(vd, floor_win);
    XSync(vd, False);
    // The floor encodes at the rate the session's encoder has now.
    if (const int now_rate = feed.shared.rate_kbps.load(); now_rate > 0) enc->set_rate(now_rate);
    floor_key = true;
    run_block(hd, vd, gc, i, kBlock, floor_frame, marks, &floor_side);
    i += kBlock;
    XUnmapWindow(vd, floor_win);
    XSync(vd, False);
  }
  rate = feed.shared.rate_kbps.load();
  feed.stop();
  const uint64_t shown = view_frame_counters(v, nullptr);
  view_stop(v);
  feed.close();
  kvx::viewer::dec_close(dec);
  XFreeGC(vd, vgc);
  const std::vector<double>& g2g_ms = session.g2g;
  const std::vector<double>& floor_g2g_ms = floor_side.g2g;
  const double cpu = session.wall > 0 ? session.cpu / session.wall : 0;
  const double floor_cpu = floor_side.wall > 0 ? floor_side.cpu / floor_side.wall : 0;

  std::printf("session-video 1080p30, %d s a side in turns of %d s, %llu pictures shown, %zu glass-to-glass samples "
              "(floor %zu), %d kbit/s\n",
              session.frames / kFps, kBlock / kFps, static_cast<unsigned long long>(shown), g2g_ms.size(),
              floor_g2g_ms.size(), rate);
  std::printf("  markers never seen within 1 s: session %zu, floor %zu\n", session.lost, floor_side.lost);
  std::printf("  glass to glass:   session p50 %.1f ms, p95 %.1f ms; floor p50 %.1f ms, p95 %.1f ms\n",
              pct(g2g_ms, 0.5), pct(g2g_ms, 0.95), pct(floor_g2g_ms, 0.5), pct(floor_g2g_ms, 0.95));
  std::printf("  ratio p50 %.2f (goal <= 1.3), p95 %.2f (goal <= 1.6)\n",
              pct(floor_g2g_ms, 0.5) > 0 ? pct(g2g_ms, 0.5) / pct(floor_g2g_ms, 0.5) : 0,
              pct(floor_g2g_ms, 0.95) > 0 ? pct(g2g_ms, 0.95) / pct(floor_g2g_ms, 0.95) : 0);
  std::printf("  floor's path for one frame (grab to put): p50 %.1f ms, p95 %.1f ms\n", pct(floor_frame_ms, 0.5),
              pct(floor_frame_ms, 0.95));
  std::printf("  session capture-to-present: p50 %.1f ms, p95 %.1f ms\n", pct(lat_ms, 0.5), pct(lat_ms, 0.95));
  std::printf("  CPU per second of stream: host + viewer %.2f cores, floor %.2f cores, ratio %.2f (goal <= 1.3)\n",
              cpu, floor_cpu, floor_cpu > 0 ? cpu / floor_cpu : 0);
  return 0;
}
