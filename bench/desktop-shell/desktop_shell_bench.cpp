// Invokes from the page: 2,000 sequential calls of an inline command (set_close_to_tray) and of a task
// command (assistance_capabilities, answered on the runtime), beside a bare message handler that
// replies at once, three rounds each in one run of tervane-desktop on an Xvfb and a private bus.
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../../desktop/lib/tests/child_process.h"
#include "temp_dir.h"
#include "xvfb.h"

int main() {
  using namespace quil::testing;
  Xvfb x;
  if (std::string why = x.start("1280x800x24"); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  TempDir t;
  const std::string addr = "unix:path=" + (t.path / "bus").string();
  Child bus;
  if (!bus.start({"dbus-daemon", "--session", "--nofork", "--address=" + addr}, {}, t.path / "bus.out",
                 t.path / "bus.err") ||
      !eventually([&] { return std::filesystem::exists(t.path / "bus"); }, 10000)) {
    std::fprintf(stderr, "dbus-daemon cannot be started\n");
    return 1;
  }
  Child app;
  app.start({QUIL_DESKTOP_PROGRAM},
            {{"DISPLAY", x.display()}, {"WAYLAND_DISPLAY", ""}, {"DBUS_SESSION_BUS_ADDRESS", addr}, {"HOME", t.path},
             {"XDG_CONFIG_HOME", t.path / "config"}, {"XDG_CACHE_HOME", t.path / "cache"},
             {"QUIL_USER_RUN_DIR", t.path / "run"}, {"QUIL_USER_TEMP_DIR", t.path / "run"},
             {"QUIL_LOG_DIR", t.path / "logs"}, {"QUIL_APP_DATA", t.path / "app"}, {"TERVANE_API_URL", "/"},
             {"NO_AT_BRIDGE", "1"}, {"QUIL_WEB_DIR", QUIL_BENCH_PAGE_DIR}, {"QUIL_SHELL_BARE_HANDLER", "1"}},
            t.path / "out", t.path / "err");
  const auto log = t.path / "logs" / "engine.log";
  if (!eventually([&] { return read_file(log).find("bench done") != std::string::npos; }, 300000)) {
    std::fprintf(stderr, "the page did not finish:\n%s\n", read_file(log).c_str());
    return 1;
  }
  // "bench <name> <microseconds per call>" lines; the best of the three rounds of each.
  std::map<std::string, double> best;
  std::istringstream in(read_file(log));
  for (std::string line; std::getline(in, line);) {
    auto at = line.find("bench ");
    if (at == std::string::npos) continue;
    std::istringstream f(line.substr(at + 6));
    std::string name;
    double us = 0;
    if (!(f >> name >> us)) continue;
    if (!best.count(name) || us < best[name]) best[name] = us;
  }
  const double bare = best["bare"];
  std::printf("2000 sequential invokes from the page, best of 3 rounds (microseconds per call)\n");
  std::printf("  bare message handler (yardstick) %8.1f\n", bare);
  std::printf("  inline command (set_close_to_tray) %6.1f  %.2fx  (goal <= 1.5x)\n", best["inline"],
              bare > 0 ? best["inline"] / bare : 0);
  std::printf("  task command (assistance_capabilities) %2.1f  %.2fx  (goal <= 2x)\n", best["task"],
              bare > 0 ? best["task"] / bare : 0);
  return 0;
}
