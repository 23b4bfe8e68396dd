#pragma once
// Time passed between two readings of the monotonic clock (µs), for the timed rules of the
// transport. A reading taken before `then` (a stamp set later under the same lock, or a stamp
// of 0 that was never set) counts as no time passed rather than wrapping to ~584,000 years.
#include <cstdint>

namespace kvx {

inline uint64_t since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

}  // namespace kvx
