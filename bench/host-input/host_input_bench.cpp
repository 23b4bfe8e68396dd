// 10,000 key and pointer events through the host's injector (host_on_input with every gate) on an
// Xvfb of its own, beside bare XTest calls for the same events, in the same run. Reports the time
// per event of each and their ratio (the goal is at most 1.5).
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "host_core.h"
#include "inject.h"
#include "xvfb.h"

namespace {

constexpr int kEvents = 10'000;

struct QuietLink : kvx::host::HostLink {
  void send_control(const char*, const char*) override {}
  uint64_t current_session() override { return 1; }
  int end_session_if_current(uint64_t) override { return 0; }
  void log(const char*, const char*) override {}
  bool ensure_watch() override { return true; }
  bool post_watch(kvx::host::WatchMessage) override { return false; }
  int agent_name(const char*) override { return 0; }
};

// Half keys (a press and a release of A in turn), half absolute pointer moves across the screen.
std::vector<InputEvent> events() {
  std::vector<InputEvent> out;
  for (int i = 0; i < kEvents; ++i) {
    InputEvent e{};
    if (i % 2 == 0) {
      e.kind = 3;
      e.key = 4;
      e.pressed = (i / 2) % 2 == 0;
    } else {
      e.kind = 0;
      e.x = (i * 7) % 1280;
      e.y = (i * 3) % 800;
    }
    out.push_back(e);
  }
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  quil::testing::Xvfb x;
  std::string why = x.start();
  if (!why.empty()) {
    std::fprintf(stderr, "host-input: %s\n", why.c_str());
    return 1;
  }
  auto evs = events();

  // The injector, every gate open: input allowed, guards in force, no agent.
  kvx::host::HostCore core;
  core.watch_exists = 1;
  core.guards_ready = 1;
  core.watch_desktop = "Default";
  QuietLink link;
  auto desk = quil::desk::open_x11_desktop(x.display().c_str());
  Display* bare = XOpenDisplay(x.display().c_str());
  if (!desk || !bare) {
    std::fprintf(stderr, "host-input: no display\n");
    return 1;
  }
  kvx::host::Injector in{core, *desk, link};

  double ours = 1e9, theirs = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    for (auto& e : evs) kvx::host::host_on_input(in, e, clock_now_us);
    // Everything has reached the server: a round trip on the injector's own connection, as XSync is
    // for the bare calls (no display is opened inside the timing).
    (void)desk->pointer();
    ours = std::min(ours, seconds_since(t0));

    t0 = std::chrono::steady_clock::now();
    for (auto& e : evs) {
      if (e.kind == 3) XTestFakeKeyEvent(bare, 38, e.pressed, CurrentTime);
      else XTestFakeMotionEvent(bare, -1, e.x, e.y, CurrentTime);
      XFlush(bare);
    }
    XSync(bare, False);
    theirs = std::min(theirs, seconds_since(t0));
  }
  std::printf("host-input: %d events (half keys, half pointer moves), best of 3\n", kEvents);
  std::printf("  through host_on_input: %8.2f us per event\n", ours * 1e6 / kEvents);
  std::printf("  bare XTest calls:      %8.2f us per event (yardstick)\n", theirs * 1e6 / kEvents);
  std::printf("  ratio:                 %8.2f (goal <= 1.5)\n", ours / theirs);
  XCloseDisplay(bare);
  return 0;
}
