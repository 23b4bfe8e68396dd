#pragma once
#include <cstdint>

struct Endpoint;

namespace kvx {

// One sending pass: refills the byte budgets, measures the sending rate and drains the queues in
// priority order. Network thread, lock held; nothing unless the session is up.
void sess_pace_send(Endpoint* ep, uint64_t now);

}  // namespace kvx
