#pragma once
#include <cstdint>

struct Endpoint;

namespace kvx {

// How much faster than the controller's rate a burst (a frame, above all a key frame) may leave.
// A path that carries bursts at once (no queue builds while the pacing held frames back) earns a
// gain of up to 4, so that a key frame does not hold the frames behind it for long; one whose narrow
// link queues them (the mean queueing delay the viewer reports goes over the controller's high
// threshold) cuts it at once, back to 2. Below 2 the pacing leaves too little room over the rate for
// parity and repairs and the frames queue in the sender instead.
constexpr double kMinPacingGain = 2;
constexpr double kMaxPacingGain = 4;

// The pacing rate after a loss report: the gain moved by what the report's queueing delay says of
// the bursts since the one before. Host, lock held.
void pacing_on_report(Endpoint* ep, double mean_queue_ms);

// One sending pass: refills the byte budgets, measures the sending rate and drains the queues in
// priority order. Network thread, lock held; nothing unless the session is up.
void sess_pace_send(Endpoint* ep, uint64_t now);

}  // namespace kvx
