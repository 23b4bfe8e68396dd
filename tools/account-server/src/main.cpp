// account-server: the account server stand-in over HTTPS on loopback, for the demo and manual tests.
//   account-server [--host 127.0.0.1] [--port 8443] [--ca-out FILE] [--threads N]
// Prints "listening <base URL>" once it accepts requests; runs until stopped (SIGINT, SIGTERM).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quil/account_server/server.h"

int main(int argc, char** argv) {
  quil::account_server::ServerOptions opts;
  opts.port = 8443;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--host" && has_value) opts.host = argv[++i];
    else if (a == "--port" && has_value) opts.port = static_cast<uint16_t>(std::atoi(argv[++i]));
    else if (a == "--ca-out" && has_value) opts.ca_file = argv[++i];
    else if (a == "--threads" && has_value) opts.threads = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: account-server [--host H] [--port P] [--ca-out FILE] [--threads N]\n");
      return 2;
    }
  }
  // A write to a connection the client has closed must fail on its own, not end the server.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts, so only sigwait sees them
  auto server = quil::account_server::AccountServer::start(opts);
  if (!server) {
    std::fprintf(stderr, "account-server: %s\n", server.error().c_str());
    return 1;
  }
  std::printf("listening %s\n", (*server)->base_url().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*server)->stop();
  return 0;
}
