// Cost of the assistance watch, which looks at the current assistance every 100 ms. Prints, from one
// run on an Xvfb of its own:
//   x11     one bare round trip to the X server (XGetWindowAttributes of the root; the yardstick)
//   watch   one assistance_watch_pass over a prepared assistance: the app's pidfd, the console
//           session, the heartbeat deadline and the indicator window (attributes, WM_STATE,
//           _NET_WM_STATE, _NET_WM_PID)
// with the median and p99 of each in microseconds and the ratio of the p99s (the goal is 5 or less).
// Samples of the two are interleaved so that both see the same machine; reports only, never fails.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "quil/host/assistance/runtime.h"
#include "quil/platform/app_presence.h"
#include "xvfb.h"
// After the project's headers: Xlib's macros would clash with their names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace quil::host;
using Clock = std::chrono::steady_clock;

namespace {

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// The regular host as far as a prepare needs it: nothing runs, nothing to put aside.
class IdleBridge final : public AssistanceBridge {
public:
  std::optional<std::string> stop_for_assistance() override { return std::nullopt; }
  tl::expected<std::optional<std::array<uint8_t, 32>>, std::string> host_identity() override {
    return std::optional<std::array<uint8_t, 32>>{};
  }
  tl::expected<std::shared_ptr<TemporaryHost>, std::string> temporary_state_build(
      const fs::path&, std::shared_ptr<AssistanceState>) override {
    return tl::unexpected(std::string("assistance-active"));
  }
  std::optional<std::string> resume_host() override { return std::nullopt; }
  void send_status(uint64_t) override {}
};

}  // namespace

int main() {
  quil::testing::Xvfb x;
  if (auto why = x.start("640x480x24"); !why.empty()) {
    std::printf("worker-assistance: %s\n", why.c_str());
    return 0;
  }
  const fs::path root = fs::temp_directory_path() / ("quil-assist-bench-" + std::to_string(getpid()));
  fs::create_directories(root);
  std::ofstream(root / "console-user") << getuid();
  ::setenv("QUIL_CONSOLE_USER_FILE", (root / "console-user").c_str(), 1);
  ::setenv("DISPLAY", x.display().c_str(), 1);

  Display* d = XOpenDisplay(x.display().c_str());
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 80, 30, 0, 0, 0);
  long pid = getpid();
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XMapWindow(d, w);
  XSync(d, False);

  IdleBridge bridge;
  auto presence = app_presence_system();
  RuntimeDeps deps;
  deps.state_folder = root / "host";
  deps.worker_generation = "00112233445566778899aabbccddeeff";
  deps.computer_name = "BENCH";
  deps.bridge = &bridge;
  deps.presence = presence.get();
  deps.push = [](uint64_t, std::string) {};
  deps.current_generation = [] { return uint64_t{1}; };
  auto rt = assistance_prepare_storage(deps);
  assistance_runtime_attach(rt, 1, static_cast<uint32_t>(getpid()), static_cast<uint32_t>(getuid()));
  std::array<uint8_t, 32> nonce{};
  nonce.fill(5);
  const OperationLine prepare{AssistancePrepare{nonce, static_cast<uint64_t>(w)}, std::string("p-1"), 1};
  if (!assistance_runtime_accept(rt, prepare, 1)) {
    std::printf("worker-assistance: the prepare was refused (indicator window or storage)\n");
    return 0;
  }
  assistance_runtime_execute(rt, prepare, 1);
  std::shared_ptr<AssistanceSession> s;
  {
    std::lock_guard lk(rt->lock);
    s = rt->current;
  }
  if (!s || !s->prepared) {
    std::printf("worker-assistance: the prepare did not succeed\n");
    return 0;
  }
  auto indicator = quil::presence::open_x11_indicator_windows(x.display().c_str());
  const Lease lease = assistance_lease_get(*s);

  constexpr int kRounds = 3000;
  std::vector<double> x11, watch;
  x11.reserve(kRounds);
  watch.reserve(kRounds);
  auto last_beat = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    if (Clock::now() - last_beat > std::chrono::seconds(2)) {
      assistance_runtime_dispatch(rt, OperationLine{AssistanceHeartbeat{lease, static_cast<uint64_t>(w)}, {}, 0}, 1);
      last_beat = Clock::now();
    }
    auto t0 = Clock::now();
    indicator->round_trip();
    auto t1 = Clock::now();
    assistance_watch_pass(rt);
    auto t2 = Clock::now();
    x11.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    watch.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  const bool still_live = !s->cancelled.load();
  std::printf("worker-assistance (%d samples each, us)\n", kRounds);
  std::printf("  x11    median %8.1f  p99 %8.1f\n", pct(x11, 0.5), pct(x11, 0.99));
  std::printf("  watch  median %8.1f  p99 %8.1f\n", pct(watch, 0.5), pct(watch, 0.99));
  std::printf("  p99 ratio watch/x11 %.2f (goal <= 5)%s\n", pct(watch, 0.99) / pct(x11, 0.99),
              still_live ? "" : "  [the assistance ended during the run]");
  XCloseDisplay(d);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
