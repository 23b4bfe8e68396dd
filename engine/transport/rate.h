#pragma once
#include <cstdint>

#include "session_state.h"

struct Endpoint;

namespace kvx {

constexpr double kResetPacingRate = 8'000'000;
constexpr double kResetRate = 4'000'000;
constexpr double kMinRate = 400'000;
constexpr double kMaxRate = 20'000'000;

// The rate controller back to its start (part of the session reset, sess_reset in session.h).
void rate_reset(Endpoint* ep);

// Host: a delivery sample from a loss report that carries the viewer's clock. Matches the report's
// highest packet number against the delivery ring; returns 1 with the smoothed send and receive
// rates (bit/s), 0 without a sample.
int rate_sample(Endpoint* ep, uint64_t pn, uint32_t viewer_bytes, uint32_t viewer_clock, double* send_rate,
                double* receive_rate);

// One step of the delay-based controller. `delay_us`: the smallest queueing delay the viewer saw
// since its last report, or -1; `receive`: the rate the viewer received; `send`: the rate sent (< 0
// unknown); `delivery`: the rate the path delivered (< 0 unknown); `srtt` in µs.
void rate_on_feedback(RateController& rc, double delay_us, double receive, double send, double delivery,
                      double srtt, uint64_t now);

}  // namespace kvx
