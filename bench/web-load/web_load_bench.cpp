// tervane-desktop on an Xvfb and a private bus shows the prepared page folder (argument 1); the page
// walks through its rounds and reports each load through debug_log. Prints the engine log's
// "bench app|empty <ms>" lines for web/bench/load.mjs.
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "../desktop-shell/desktop_page_run.h"

int main(int argc, char** argv) {
  using namespace quil::testing;
  if (argc != 2 || !std::filesystem::exists(std::filesystem::path(argv[1]) / "empty.html")) {
    std::fprintf(stderr, "usage: web_load_bench <prepared page folder>\n");
    return 2;
  }
  auto log = run_desktop_page(QUIL_DESKTOP_PROGRAM, std::filesystem::absolute(argv[1]).string(), {}, 240000);
  if (!log) return 1;
  std::istringstream in(*log);
  for (std::string line; std::getline(in, line);) {
    auto at = line.find("bench ");
    if (at != std::string::npos && line.find("bench done") == std::string::npos)
      std::printf("%s\n", line.substr(at).c_str());
  }
  return 0;
}
