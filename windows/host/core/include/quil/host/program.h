#pragma once
// tervane-host's entry: start-up in order (single instance, log, COM security, state folder,
// arguments, loads, worker state, outbox writer, then the pipe server on the calling thread).
//
// Exit statuses: 0 another worker serves this session, or the pipe server gave up; 1 the state
// folder cannot be made or closed; 101 a thread could not be started.
#include <string>
#include <vector>

namespace quil::host {

int program_main(const std::vector<std::string>& args);

}  // namespace quil::host
