#pragma once
#include <cstdint>

struct Endpoint;

namespace kvx {

// How long the network thread waits for input in its next round (µs).
uint64_t net_wait_us(Endpoint* ep);
// One round of the network thread: wait, drain the wakes, receive up to 256 datagrams, commit the
// round-trip sample and run the timers. False once the endpoint is stopping.
bool net_round(Endpoint* ep);
// The thread's body: hashes the initial password, then runs rounds until stopping. Returns 0.
int net_loop(Endpoint* ep);

}  // namespace kvx
