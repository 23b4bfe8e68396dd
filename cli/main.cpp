// quilmar-cli: the command-line agent bridge that AI clients start.
#include <csignal>
#include <string>
#include <vector>

#include "quil/bridge/bridge.h"

int main(int argc, char** argv) {
  // A client or desktop program that goes away must never end this process through a write.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  return quil::bridge::cli_main(std::move(args));
}
