// tervane-desktop on an Xvfb and a private bus shows the prepared page folder (argument 1); the page
// walks through its rounds and reports each load through debug_log. Prints the engine log's
// "bench app|empty <ms>" lines for web/bench/load.mjs.
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "../../desktop/lib/tests/child_process.h"
#include "temp_dir.h"
#include "xvfb.h"

int main(int argc, char** argv) {
  using namespace quil::testing;
  if (argc != 2 || !std::filesystem::exists(std::filesystem::path(argv[1]) / "empty.html")) {
    std::fprintf(stderr, "usage: web_load_bench <prepared page folder>\n");
    return 2;
  }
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
             {"NO_AT_BRIDGE", "1"}, {"QUIL_WEB_DIR", std::filesystem::absolute(argv[1]).string()}},
            t.path / "out", t.path / "err");
  const auto log = t.path / "logs" / "engine.log";
  if (!eventually([&] { return read_file(log).find("bench done") != std::string::npos; }, 240000)) {
    std::fprintf(stderr, "the page did not finish:\n%s\n", read_file(log).c_str());
    return 1;
  }
  std::istringstream in(read_file(log));
  for (std::string line; std::getline(in, line);) {
    auto at = line.find("bench ");
    if (at != std::string::npos && line.find("bench done") == std::string::npos)
      std::printf("%s\n", line.substr(at).c_str());
  }
  return 0;
}
