// Invokes from the page: 2,000 sequential calls of an inline command (set_close_to_tray) and of a task
// command (assistance_capabilities, answered on the runtime), beside a bare message handler that
// replies at once, three rounds each in one run of tervane-desktop on an Xvfb and a private bus.
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "desktop_page_run.h"

int main() {
  using namespace quil::testing;
  auto log = run_desktop_page(QUIL_DESKTOP_PROGRAM, QUIL_BENCH_PAGE_DIR, {{"QUIL_SHELL_BARE_HANDLER", "1"}}, 300000);
  if (!log) return 1;
  // "bench <name> <microseconds per call>" lines; the best of the three rounds of each.
  std::map<std::string, double> best;
  std::istringstream in(*log);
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
