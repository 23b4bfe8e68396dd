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

// A backlog (a key frame, the frames that queued behind it, a batch of repairs: more than the
// controller's rate carries in kBacklogUs) cannot reach the viewer sooner than the narrow link
// carries it, so sending it faster only moves the wait into the link's queue: a 150 KB key frame at
// twice the rate of a 10 Mbit/s link with a 64 KB queue filled and overflowed it, the repairs and
// the frames behind it waited there too, and the controller read the queue as a standing one and cut
// its rate four times. While a backlog waits, the pacing uses a gain of its own, learnt only from
// the reports that cover a backlog: cut by a quarter when the viewer saw the queue rise, down to a
// tenth over the controller's rate (so that the backlog still drains while the video goes on beside
// it, loss.cpp), and grown slowly while the backlog passed without one, up to the gain of the
// ordinary pacing (a path that carries bursts at once keeps sending them at once).
constexpr uint64_t kBacklogUs = 20'000;
constexpr double kMinBacklogGain = 1.1;

// The bytes of repairs and media waiting beyond what the controller's rate carries in kBacklogUs
// (0: no backlog).
double backlog_beyond_usual(const Endpoint* ep);

// The pacing rate after a loss report: the gain (and the backlog's gain) moved by what the report's
// queueing delay says of the bursts since the one before. `queue_loss`: the report brought packets a
// standing queue dropped (loss.cpp); the bursts overflowed it, so both gains fall to their least at
// once. Host, lock held.
void pacing_on_report(Endpoint* ep, double mean_queue_ms, bool queue_loss = false);

// One sending pass: refills the byte budgets, measures the sending rate and drains the queues in
// priority order. Network thread, lock held; nothing unless the session is up.
void sess_pace_send(Endpoint* ep, uint64_t now);

}  // namespace kvx
