#pragma once
// tervane-desktop on an Xvfb and a private session bus of its own, showing a page folder, until the
// page writes "bench done" to the engine log: the benchmarks that measure in the desktop's web view.
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "../../desktop/lib/tests/child_process.h"
#include "temp_dir.h"
#include "xvfb.h"

namespace quil::testing {

// The engine log once the page is done; none (with the reason on stderr) when it did not finish.
inline std::optional<std::string> run_desktop_page(const std::string& program, const std::string& web_dir,
                                                   std::map<std::string, std::string> extra_env, int limit_ms) {
  Xvfb x;
  if (std::string why = x.start("1280x800x24"); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return std::nullopt;
  }
  TempDir t;
  const std::string addr = "unix:path=" + (t.path / "bus").string();
  Child bus;
  // The daemon prints its address once it listens; its socket file exists a moment before that.
  if (!bus.start({"dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=" + addr}, {}, t.path / "bus.out",
                 t.path / "bus.err") ||
      !eventually([&] { return read_file(t.path / "bus.out").find("unix:") != std::string::npos; }, 10000)) {
    std::fprintf(stderr, "dbus-daemon cannot be started\n");
    return std::nullopt;
  }
  std::map<std::string, std::string> env = {
      {"DISPLAY", x.display()}, {"WAYLAND_DISPLAY", ""}, {"DBUS_SESSION_BUS_ADDRESS", addr}, {"HOME", t.path},
      {"XDG_CONFIG_HOME", t.path / "config"}, {"XDG_CACHE_HOME", t.path / "cache"},
      {"QUIL_USER_RUN_DIR", t.path / "run"}, {"QUIL_USER_TEMP_DIR", t.path / "run"},
      {"QUIL_LOG_DIR", t.path / "logs"}, {"QUIL_APP_DATA", t.path / "app"}, {"TERVANE_API_URL", "/"},
      {"NO_AT_BRIDGE", "1"}, {"QUIL_WEB_DIR", web_dir}};
  for (auto& [k, v] : extra_env) env[k] = v;
  Child app;
  app.start({program}, env, t.path / "out", t.path / "err");
  const auto log = t.path / "logs" / "engine.log";
  if (!eventually([&] { return read_file(log).find("bench done") != std::string::npos; }, limit_ms)) {
    std::fprintf(stderr, "the page did not finish:\n%s\n", read_file(log).c_str());
    return std::nullopt;
  }
  return read_file(log);
}

}  // namespace quil::testing
