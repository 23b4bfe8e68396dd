// A soak (never in CI): a host and a view over the relay (tools/rendezvous) for N minutes at 5 % loss
// and 15 ms each way, the host's screen (Xvfb A, 1920x1080) with a block moving and a line being typed
// at 30 Hz (scene.h), the view's picture window on Xvfb B. The host and the relay run in processes of
// their own (forked at the start); the view stays in this one with the scene's drawing. Every minute
// it prints the frames shown, the recoveries, the key frames asked for, and each side's resident
// memory, heap in use and open descriptors; for the view also what its frame slots hold. The slots
// keep their buffers between frames (each grown to the largest ordinary frame it has assembled, at
// most 256 x 16 fragments, 4.7 MB): the view's heap climbs, by at most that, while a scene's rarer
// larger frames reach more of the slots; the slot column tells that from a leak. --starve pins the
// view's render thread to a core that two busy loops share (the long run of the starved-view test).
//
// Goals: the session never ends on its own; memory and descriptors flat (within 10 % of the first
// minute's); no minute with fewer than 25 frames a second shown (without --starve).
//
// Usage: session_video_soak [--minutes N] [--loss P] [--starve]
#include <X11/Xlib.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "host_feed.h"
#include "korvex/viewer.h"
#include "quil/rendezvous/udp_server.h"
#include "relay_rig.h"
#include "scene.h"
#include "side_process.h"
#include "starve.h"
#include "viewer_internal.h"

namespace {

constexpr int W = 1920, H = 1080;
using quil::bench::draw_scene;
using quil::bench::recv_record;
using quil::bench::send_record;

// The heap in use (all arenas, and the blocks large enough to be mapped on their own): beside the
// resident size it tells a leak from memory the allocator keeps for reuse.
double heap_in_use_mb() {
  const struct mallinfo2 mi = mallinfo2();
  return double(mi.uordblks + mi.hblkhd) / (1024 * 1024);
}

// The view's connection to the host, once bound at the relay, and the session's keys.
struct HostJoin {
  uint64_t conn_id = 0;
  kvxtest::TrafficKeys keys;
};
struct HostFigures {
  uint64_t key_requests = 0;
  double heap_mb = 0;
};

// The relay's process: serves until the pair closes.
int relay_side(double loss, int fd) {
  quil::rendezvous::ServerConfig rc;
  rc.seed = 11;
  for (auto path : {quil::rendezvous::Path::host_to_viewer, quil::rendezvous::Path::viewer_to_host}) {
    rc.impair[static_cast<int>(path)].loss = loss;
    rc.impair[static_cast<int>(path)].delay_us = 15'000;
  }
  auto server = quil::rendezvous::UdpServer::start(kvx::Addr::v4(127, 0, 0, 1, 0), rc);
  const uint16_t port = server ? (*server)->address().port : 0;
  if (!server) std::fprintf(stderr, "relay: %s\n", server.error().c_str());
  if (!send_record(fd, port) || !server) return 2;
  char c;
  while (recv_record(fd, &c)) {
  }
  return 0;
}

// The host's process: registers at the relay, takes the view's connection as its session, sends the
// screen until the pair closes, and answers each query (any int) with its figures.
int host_side(const std::string& display, uint16_t rv_port, int fd) {
  quil::testing::HostFeed feed(display);
  feed.rv_port = rv_port;
  feed.join = [fd](quil::testing::HostFeed::Host& host, Endpoint*) -> std::string {
    const uint64_t node = benchrig::relay_host_registered(host);
    if (!send_record(fd, node) || node == 0) return "the host did not register";
    HostJoin join;
    if (!recv_record(fd, &join)) return "the view went away";
    const bool up = benchrig::relay_host_up(host, join.conn_id, join.keys);
    send_record(fd, uint64_t(up));
    return up ? "" : "the host did not bind at the relay";
  };
  if (const std::string why = feed.start(nullptr); !why.empty()) {
    std::fprintf(stderr, "host: %s\n", why.c_str());
    return 2;
  }
  int query;
  while (recv_record(fd, &query)) send_record(fd, HostFigures{feed.host.key_requests.load(), heap_in_use_mb()});
  feed.close();
  return 0;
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
  kvx::rv_set_local_address_source([](uint32_t*, int) { return 0; });

  // The relay and the host, each in its own process, forked before this one starts a thread.
  const int x_fds[2] = {ConnectionNumber(screens.hd), ConnectionNumber(screens.vd)};
  quil::bench::SideProcess relay, host;
  uint16_t port = 0;
  if (!relay.start([&](int fd) {
        for (int x : x_fds) ::close(x);
        return relay_side(loss, fd);
      }) ||
      !recv_record(relay.fd(), &port) || port == 0) {
    std::fprintf(stderr, "the relay did not start\n");
    return 1;
  }
  const std::string host_display = screens.host_x.display();
  if (!host.start([&](int fd) {
        for (int x : x_fds) ::close(x);
        ::close(relay.fd());
        return host_side(host_display, port, fd);
      })) {
    std::fprintf(stderr, "the host's process did not start\n");
    return 1;
  }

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
  {
    uint64_t node = 0, up = 0;
    kvxtest::DirectEndpoint side;
    side.ep = view_endpoint(v);
    HostJoin join;
    const bool joined = recv_record(host.fd(), &node) && node != 0 &&
                        (join.conn_id = benchrig::relay_viewer_bound(side, node)) != 0 &&
                        send_record(host.fd(), join) && recv_record(host.fd(), &up) && up == 1;
    if (joined) benchrig::relay_viewer_up(side, join.keys);
    side.ep = nullptr;  // the view's own
    if (!joined) {
      std::fprintf(stderr, "session: did not come up through the relay\n");
      return 1;
    }
  }
  auto host_figures = [&] {
    HostFigures f;
    if (!send_record(host.fd(), 0) || !recv_record(host.fd(), &f)) f = HostFigures{};
    return f;
  };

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
  std::printf("%6s %9s %8s %10s %5s | %27s | %18s\n", "", "", "", "", "keys", "view process", "host process");
  std::printf("%6s %9s %8s %10s %5s | %7s %7s %7s %3s | %7s %6s %3s\n", "minute", "frames/s", "session", "recoveries",
              "asked", "RSS MB", "heap MB", "slot MB", "fds", "RSS MB", "heap", "fds");
  uint64_t shown = view_frame_counters(v, nullptr), recoveries = 0, keys = 0;
  double first_mb[2] = {0, 0};
  int first_fds[2] = {0, 0}, bad_minutes = 0;
  const pid_t pids[2] = {getpid(), host.pid()};
  for (int m = 1; m <= minutes && downs == 0; ++m) {
    std::this_thread::sleep_for(std::chrono::minutes(1));
    // The person at the view watches without touching mouse or keyboard: said once a minute, else the
    // host ends the session after its hour without input and a soak of an hour or more ends with it.
    view_send_control(v, "active", "1");
    const uint64_t now_shown = view_frame_counters(v, nullptr);
    uint64_t now_rec = 0;
    size_t slots_bytes = 0;
    benchrig::locked(view_endpoint(v), [&] {
      now_rec = view_endpoint(v)->s.video.recoveries;
      slots_bytes = view_endpoint(v)->s.video.held_bytes;
      return 0;
    });
    const HostFigures hf = host_figures();
    double mb[2];
    int fds[2];
    for (int side = 0; side < 2; ++side) {
      mb[side] = quil::bench::proc_resident_mb(pids[side]);
      fds[side] = quil::bench::proc_descriptors(pids[side]);
      if (m == 1) first_mb[side] = mb[side], first_fds[side] = fds[side];
    }
    const uint64_t new_rec = now_rec >= recoveries ? now_rec - recoveries : now_rec;  // 0 again once a session ended
    const double fps = double(now_shown - shown) / 60;
    bad_minutes += fps < 25;
    std::printf("%6d %9.1f %8s %10llu %5llu | %7.1f %7.2f %7.2f %3d | %7.1f %6.1f %3d\n", m, fps,
                downs ? "ended" : "up", static_cast<unsigned long long>(new_rec),
                static_cast<unsigned long long>(hf.key_requests - keys), mb[0], heap_in_use_mb(),
                double(slots_bytes) / (1024 * 1024), fds[0], mb[1], hf.heap_mb, fds[1]);
    std::fflush(stdout);
    shown = now_shown, recoveries = now_rec, keys = hf.key_requests;
    for (int side = 0; side < 2; ++side)
      if (m > 1 && (mb[side] > 1.1 * first_mb[side] || fds[side] > first_fds[side] * 11 / 10))
        std::printf("       the %s process is above its first minute's by more than 10 %%\n", side ? "host" : "view");
  }
  const bool kept = downs == 0;  // before the session is closed below
  std::printf("session %s; %d minutes under 25 frames a second\n", kept ? "kept" : "ENDED", bad_minutes);
  starver.reset();
  stop = true;
  drawer.join();
  host.finish();
  for (int i = 0; i < 100 && view_stop(v) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  relay.finish();
  kvx::rv_set_local_address_source(nullptr);
  return kept ? 0 : 1;
}
