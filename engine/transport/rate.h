#pragma once
#include <cstdint>

struct Endpoint;

namespace kvx {

constexpr double kResetPacingRate = 8'000'000;
constexpr double kResetRate = 4'000'000;

// The session reset: the connection goes idle and every per-session transport value returns to its
// start (queues freed, keys wiped, counters zeroed, rate control restarted).
void rate_reset(Endpoint* ep);

}  // namespace kvx
