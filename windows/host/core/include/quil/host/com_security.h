#pragma once
// Process-wide security for callbacks from the person's programs, set once at start-up on a thread
// of its own, and the switch that holds the engine's clipboard and drag operations back until it is
// settled. Linux needs no such setting: the stand-in succeeds, unless QUIL_FAULT_COM_SECURITY names
// an error text to fail with (tests of the failure path).
#include <chrono>
#include <string>

#include <tl/expected.hpp>

namespace quil::host {

// Non-zero: pending; 0: settled (wakes every waiter). Answers the previous flag value.
int clip_com_security_pending(int flag);
// For the waiters: true when settled within `limit`.
bool clip_com_security_wait(std::chrono::milliseconds limit);

tl::expected<void, std::string> main_com_security_init();
// The COM-security thread's body: one attempt, one log line, then settled.
void main_com_security_thread();

}  // namespace quil::host
