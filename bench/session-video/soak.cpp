// A soak (never in CI): a host and a view over the relay (tools/rendezvous, in this process) for N
// minutes at 5 % loss and 15 ms each way, the host's screen (Xvfb A, 1920x1080) with a block moving
// and a line being typed at 30 Hz (scene.h), the view's picture window on Xvfb B. Every minute it
// prints the frames shown, the recoveries, the key frames asked for, and the process's resident
// memory, heap in use and open descriptors (host and view share this process here). --starve pins the
// view's render thread to a core that two busy loops share (the long run of the starved-view test).
//
// Goals: the session never ends on its own; memory and descriptors flat (within 10 % of the first
// minute's); no minute with fewer than 25 frames a second shown (without --starve).
//
// Usage: session_video_soak [--minutes N] [--loss P] [--starve]
#include <X11/Xlib.h>
#include <dirent.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "host_feed.h"
#include "korvex/viewer.h"
#include "quil/rendezvous/udp_server.h"
#include "relay_rig.h"
#include "scene.h"
#include "starve.h"
#include "viewer_internal.h"

namespace {

constexpr int W = 1920, H = 1080;
using quil::bench::draw_scene;

double resident_mb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
  return 0;
}

// The heap in use (all arenas): beside the resident size it tells a leak from memory the allocator
// keeps for reuse.
double heap_in_use_mb() { return double(mallinfo2().uordblks) / (1024 * 1024); }

int open_descriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n - 1;  // the listing's own
}

}  // namespace

int main(int argc, char** argv) {
  int minutes = 30;
  double loss = 0.05;
  bool starve = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--minutes") == 0 && i + 1 < argc) minutes = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--loss") == 0 && i + 1 < argc) loss = std::atof(argv[++i]);
    else if (std::strcmp(argv[i], "--starve") == 0) starve = true;
  }
  quil::bench::TwoScreens screens;
  if (const std::string why = screens.start(); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  Display* hd = screens.hd;
  GC gc = screens.gc;
  const Window parent = screens.parent;

  quil::rendezvous::ServerConfig rc;
  rc.seed = 11;
  for (auto path : {quil::rendezvous::Path::host_to_viewer, quil::rendezvous::Path::viewer_to_host}) {
    rc.impair[static_cast<int>(path)].loss = loss;
    rc.impair[static_cast<int>(path)].delay_us = 15'000;
  }
  auto server = quil::rendezvous::UdpServer::start(kvx::Addr::v4(127, 0, 0, 1, 0), rc);
  if (!server) {
    std::fprintf(stderr, "relay: %s\n", server.error().c_str());
    return 1;
  }
  const uint16_t port = (*server)->address().port;
  kvx::rv_set_local_address_source([](uint32_t*, int) { return 0; });

  char tmpl[] = "/tmp/kvx-soak-view-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  ViewerConfig cfg{};
  cfg.data_dir = tmpl;
  cfg.own_name = "soak-viewer";
  cfg.rv_host = "127.0.0.1";
  cfg.rv_port = port;
  cfg.route_mode = 2;  // through the relay only
  std::atomic<int> downs{0};
  cfg.user = &downs;
  cfg.on_session = [](void* u, int32_t up) {
    if (!up) ++*static_cast<std::atomic<int>*>(u);
  };
  ViewerEngine* v = view_start(&cfg);
  if (!v) return 1;
  view_create_window(v, parent, 0, 0, W, H);

  quil::testing::HostFeed feed(screens.host_x.display());
  feed.rv_port = port;
  feed.join = [](quil::testing::HostFeed::Host& host, Endpoint* view) {
    kvxtest::DirectEndpoint side;
    side.ep = view;
    const std::string why = benchrig::relay_up(host, side);
    side.ep = nullptr;  // the view's own
    return why;
  };
  if (const std::string why = feed.start(v); !why.empty()) {
    std::fprintf(stderr, "session: %s\n", why.c_str());
    return 1;
  }

  std::atomic<bool> stop{false};
  std::thread drawer([&] {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 1; !stop; ++i) {
      draw_scene(hd, gc, i);
      std::this_thread::sleep_until(t0 + std::chrono::microseconds(int64_t(i) * 33'333));
    }
  });
  std::unique_ptr<quil::testing::Starver> starver;
  if (starve) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    starver = std::make_unique<quil::testing::Starver>(quil::testing::first_allowed_core(),
                                                       quil::testing::threads_named(kvx::viewer::kRenderThreadName), 8);
  }

  std::printf("soak: %d min, %.0f %% loss and 15 ms each way, 1080p30 moving and typing%s\n", minutes, loss * 100,
              starve ? ", the render thread starved" : "");
  std::printf("%6s %10s %8s %11s %10s %12s %8s %5s\n", "minute", "frames/s", "session", "recoveries", "keys asked",
              "resident MB", "heap MB", "fds");
  uint64_t shown = view_frame_counters(v, nullptr), recoveries = 0, keys = 0;
  double first_mb = 0;
  int first_fds = 0, bad_minutes = 0;
  for (int m = 1; m <= minutes && downs == 0; ++m) {
    std::this_thread::sleep_for(std::chrono::minutes(1));
    const uint64_t now_shown = view_frame_counters(v, nullptr);
    const uint64_t now_rec = benchrig::locked(view_endpoint(v), [&] { return view_endpoint(v)->s.video.recoveries; });
    const uint64_t now_keys = feed.host.key_requests.load();
    const double mb = resident_mb();
    const int fds = open_descriptors();
    if (m == 1) first_mb = mb, first_fds = fds;
    const double fps = double(now_shown - shown) / 60;
    bad_minutes += fps < 25;
    std::printf("%6d %10.1f %8s %11llu %10llu %12.1f %8.1f %5d\n", m, fps, downs ? "ended" : "up",
                static_cast<unsigned long long>(now_rec - recoveries), static_cast<unsigned long long>(now_keys - keys),
                mb, heap_in_use_mb(), fds);
    std::fflush(stdout);
    shown = now_shown, recoveries = now_rec, keys = now_keys;
    if (m > 1 && (mb > 1.1 * first_mb || fds > first_fds * 11 / 10))
      std::printf("       above the first minute's by more than 10 %%\n");
  }
  const bool kept = downs == 0;  // before the session is closed below
  std::printf("session %s; %d minutes under 25 frames a second\n", kept ? "kept" : "ENDED", bad_minutes);
  starver.reset();
  stop = true;
  drawer.join();
  feed.stop();
  for (int i = 0; i < 100 && view_stop(v) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  feed.close();
  kvx::rv_set_local_address_source(nullptr);
  return kept ? 0 : 1;
}
