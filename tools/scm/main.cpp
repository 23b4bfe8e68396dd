// The simulated service manager's console:
//   quil-scm list                       every service: name, state, process id, command line
//   quil-scm boot                       starts every automatic service that is stopped (a machine start)
//   quil-scm control <name> <control>   stop | shutdown | interrogate | session-change
// Errors are printed with their Windows code; the exit code is 0 or 1.
#include <cstdio>
#include <cstring>
#include <string>

#include "quil/platform/scm.h"

namespace {

const char* state_name(uint32_t s) {
  switch (s) {
    case quil::scm::kStopped: return "STOPPED";
    case quil::scm::kStartPending: return "START_PENDING";
    case quil::scm::kStopPending: return "STOP_PENDING";
    case quil::scm::kRunning: return "RUNNING";
    default: return "?";
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "list") {
    for (const auto& e : quil::scm::list_services())
      std::printf("%s %s %d %s%s\n", e.name.c_str(), state_name(e.state), static_cast<int>(e.pid), e.command.c_str(),
                  e.marked_for_delete ? " (marked for deletion)" : "");
    return 0;
  }
  if (cmd == "boot") {
    int rc = 0;
    for (const auto& e : quil::scm::list_services()) {
      if (!e.auto_start || e.state != quil::scm::kStopped || e.marked_for_delete) continue;
      if (const uint32_t st = quil::scm::start_service(e.name)) {
        std::fprintf(stderr, "%s: error %u\n", e.name.c_str(), st);
        rc = 1;
      }
    }
    return rc;
  }
  if (cmd == "control" && argc == 4) {
    const std::string c = argv[3];
    uint32_t control = 0;
    if (c == "stop") control = quil::scm::kControlStop;
    else if (c == "shutdown") control = quil::scm::kControlShutdown;
    else if (c == "interrogate") control = quil::scm::kControlInterrogate;
    else if (c == "session-change") control = quil::scm::kControlSessionChange;
    if (control == 0) {
      std::fprintf(stderr, "unknown control: %s\n", c.c_str());
      return 1;
    }
    if (const uint32_t st = quil::scm::control_service(argv[2], control)) {
      std::fprintf(stderr, "%s: error %u\n", argv[2], st);
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "usage: quil-scm list | boot | control <name> stop|shutdown|interrogate|session-change\n");
  return 2;
}
