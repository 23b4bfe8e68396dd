// The cost of the once-a-second monitor pass of an open view:
//   bare     view_stats on the native viewer (the yardstick: what the engine alone needs)
//   monitor  native_view_monitor_pass: the views lock, the lookup by id, view_stats, and the sample
//            added to the view's report under its lock (the report counts it: the view reads as
//            connected), with eight other views in the table
// taken in alternating blocks on one started viewer that is not connected (its statistics read as
// zeros, so the report's round-trip series stays empty), with p50 and p99 of each in nanoseconds and the
// goal: monitor p99 <= 2 x bare p99. Reports only.
//   Usage: view_monitor_bench [CALLS]   (default 200000 of each)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "quil/desktop/engine/view_session.h"

using namespace quil;
using namespace quil::desktop;
using Clock = std::chrono::steady_clock;
using quil::bench::pct;

int main(int argc, char** argv) {
  const long calls = argc > 1 ? std::atol(argv[1]) : 200000;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("view-monitor-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  Engine engine{App{dir / "data", dir / "logs", "bench", nullptr}};
  const std::string data = (dir / "viewer").string();
  std::filesystem::create_directories(data);
  ViewerConfig cfg{};
  cfg.data_dir = data.c_str();
  ViewerEngine* viewer = view_start(&cfg);
  if (!viewer) {
    std::fprintf(stderr, "the viewer did not start\n");
    return 1;
  }
  auto native = std::make_shared<NativeView>();
  native->view = viewer;
  native->context = std::make_unique<ViewContext>();
  native->context->report.connected_at = 0;
  const std::string id = "5f0c1a2e-0000-4000-8000-000000000001";
  engine.views.with([&](auto& live) {
    for (int i = 0; i < 8; ++i) live.emplace("other-" + std::to_string(i), std::make_shared<NativeView>());
    live.emplace(id, native);
  });

  std::vector<double> bare, monitor;
  bare.reserve(calls);
  monitor.reserve(calls);
  constexpr long kBlock = 1000;
  for (long done = 0; done < calls; done += kBlock) {
    for (long i = 0; i < kBlock; ++i) {
      const auto t0 = Clock::now();
      SessionStats st{};
      view_stats(viewer, &st);
      const auto t1 = Clock::now();
      bare.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
      asm volatile("" : : "r"(&st) : "memory");
    }
    for (long i = 0; i < kBlock; ++i) {
      const auto t0 = Clock::now();
      const bool more = native_view_monitor_pass(engine, id);
      const auto t1 = Clock::now();
      monitor.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
      if (!more) return 1;
    }
  }
  const double b50 = pct(bare, 0.5), b99 = pct(bare, 0.99), m50 = pct(monitor, 0.5), m99 = pct(monitor, 0.99);
  std::printf("view_stats (bare, yardstick): p50 %.0f ns  p99 %.0f ns  (%zu calls)\n", b50, b99, bare.size());
  std::printf("monitor pass:                 p50 %.0f ns  p99 %.0f ns  (%zu calls, %u samples counted)\n", m50, m99,
              monitor.size(), native->context->report.samples);
  std::printf("ratio p99 %.2f x  (goal <= 2.00 x: %s)\n", m99 / b99, m99 <= 2 * b99 ? "met" : "not met");
  engine.views.with([](auto& live) { live.clear(); });
  while (view_stop(viewer) != 0) {
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
