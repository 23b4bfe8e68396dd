#pragma once
// The transfer's own rate: the receiving side sums what arrived every 50 ms into samples and sends
// feedback figures; the sending side runs a delay-based controller on them. Plain functions over
// their own state with `now` handed in, so tests drive them under a test clock.
#include <cstdint>

namespace kvx {

constexpr double kFxStartRate = 4'000'000;
constexpr double kFxMinRate = 256'000;
constexpr double kFxMaxRate = 200'000'000;
constexpr uint32_t kFxUnknownDelay = 0xFFFFFFFFu;
constexpr uint64_t kFxSampleUs = 50'000;
constexpr int kFxSampleRing = 20;

struct FxRateState {
  double rate = kFxStartRate;
  uint64_t last_cut = 0;
  uint32_t testing = 0;
  uint32_t went_low = 0;
  uint32_t went_high = 0;
  uint64_t test_start = 0;
  uint64_t saved_last_cut = 0;
  double test_level = 0;
  double test_fallback = 0;
  double test_prev_rate = 0;
  double floor = 0;
  double last_delay = 0;
  double proven_rate = 0;
  uint64_t proven_time = 0;
  int32_t tests_passed = 0;
  double older = 0;
  double newer = 0;
  double jitter = 0;
  int32_t history = 0;
  double tolerance = 0;
};

// delay in µs (kFxUnknownDelay unknown), received in bit/s, loss per million; busy: data waits.
void fx_rate_update(FxRateState& s, uint32_t delay, uint32_t received, uint32_t loss, bool busy, uint64_t now,
                    double rtt);

struct FeedbackSample {
  double least_delay = 1e18;
  uint32_t delay_samples = 0;
  uint32_t packets = 0;
  uint32_t lost = 0;
  uint64_t bytes = 0;
  uint64_t length = 0;  // µs
};

struct FeedbackState {
  FeedbackSample current;
  uint64_t start = 0;  // 0: not started
  FeedbackSample ring[kFxSampleRing];
  int next = 0;
  int count = 0;
};

struct FeedbackFigures {
  uint32_t delay = kFxUnknownDelay;
  uint32_t received = 0;
  uint32_t loss = 0;
};

// Figures over the ring, newest first.
FeedbackFigures fx_feedback_figures(const FeedbackState& f);
// Closes the current sample when 50 ms have passed; true with `out` when feedback is due.
bool fx_feedback_tick(FeedbackState& f, uint64_t now, FeedbackFigures* out);

}  // namespace kvx
