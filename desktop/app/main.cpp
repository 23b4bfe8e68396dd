// tervane-desktop: the desktop program (GUI), or the agent bridge with --mcp / --cli.
#include <csignal>
#include <string>
#include <vector>

#include "quil/desktop/lib/app.h"

int main(int argc, char** argv) {
  // A client or page that goes away must never end this process through a write.
  std::signal(SIGPIPE, SIG_IGN);
  return quil::desktop::desktop_main(std::vector<std::string>(argv, argv + argc));
}
