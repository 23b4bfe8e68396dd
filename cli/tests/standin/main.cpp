// quilmar-desktop-standin: the scripted agent server (standin.h) as a program of its own, for tests
// that run quilmar-cli as a process. It also stands in for the desktop program that quilmar-cli
// starts with --hidden: placed beside quilmar-cli as "tervane-desktop", it serves the pipe and writes
// the run marker that the bridge computes, or those named in QUILMAR_MCP_SOCKET / QUILMAR_MCP_MARKER.
//
//   quilmar-desktop-standin [--hidden] [--socket PATH] [--marker PATH] [--protocol N] [--agents-off]
//
// --agents-off writes the marker but serves no pipe (a desktop program with AI agents turned off).
// Runs until SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "quil/base/atomic_file.h"
#include "quil/bridge/connect.h"
#include "quil/platform/private_dir.h"
#include "standin.h"

using namespace quil::bridge;

int main(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  testing::StandinOptions opt;
  BridgeSettings env = bridge_config_from_env();
  opt.socket = env.pipe_name;
  opt.marker = env.marker_path;
  bool agents_off = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--socket" && i + 1 < argc)
      opt.socket = argv[++i];
    else if (a == "--marker" && i + 1 < argc)
      opt.marker = argv[++i];
    else if (a == "--protocol" && i + 1 < argc)
      opt.protocol = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    else if (a == "--agents-off")
      agents_off = true;
  }
  // The desktop program makes its folders when they are not there yet.
  if (env.default_pipe) (void)quil::files::ensure_private_dir(opt.socket.parent_path());
  if (opt.marker->has_parent_path()) (void)quil::files::ensure_private_dir(opt.marker->parent_path());
  if (agents_off) {
    if (!quil::write_file_atomic(opt.marker->native(), std::to_string(getpid()), 0600)) return 1;
  }
  std::optional<testing::DesktopStandin> standin;
  if (!agents_off) {
    standin.emplace(opt);
    if (!standin->ok()) {
      std::fprintf(stderr, "%s\n", standin->error().c_str());
      return 1;
    }
  }
  int sig;
  sigwait(&stop, &sig);
  return 0;
}
