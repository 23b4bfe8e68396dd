#include "fx_rate.h"

#include <algorithm>
#include <cmath>

namespace kvx {
namespace {

constexpr double kCutAboveUs = 5'000;
constexpr double kLowUs = 2'000;
constexpr uint32_t kHeavyLoss = 150'000;

void note_delay(FxRateState& s, double x) {
  if (s.history == 0 || x != s.newer) {
    if (s.history == 2) s.jitter += (std::fabs(x - 2 * s.newer + s.older) / std::sqrt(3.0) - s.jitter) * 0.03125;
    s.older = s.newer;
    s.newer = x;
    s.history = std::min(s.history + 1, 2);
  }
  s.floor = std::min(s.floor, x);
  s.last_delay = x;
}

}  // namespace

void fx_rate_update(FxRateState& s, uint32_t delay, uint32_t received, uint32_t loss, bool busy, uint64_t now,
                    double rtt) {
  double u = -1;
  if (delay != kFxUnknownDelay) {
    note_delay(s, delay);
    u = delay - s.floor;
  }
  const bool heavy_loss = loss > kHeavyLoss;
  if (heavy_loss) s.testing = 0;

  if (s.testing && u >= 0) {
    if (u < s.test_level - s.tolerance || u <= kLowUs) s.went_low = 1;
    if (u > s.test_level + s.tolerance) s.went_high = 1;
    if (static_cast<double>(now - s.test_start) > rtt + 300'000) {
      s.testing = 0;
      if (s.went_low) {
        s.proven_rate = s.test_fallback;
        s.proven_time = now;
      } else if (!s.went_high) {
        // The cut did not drain the queue: the queue was not ours, so the old rate comes back.
        s.rate = std::max(s.test_prev_rate, s.rate);
        s.tests_passed++;
        s.last_cut = s.saved_last_cut;
        s.floor = s.last_delay;
        s.rate = std::min(kFxMaxRate, std::max(kFxMinRate, s.rate));
        return;
      }
    }
  }

  const bool undecided_test = s.testing && !s.went_low && !s.went_high;
  if ((u > kCutAboveUs && !undecided_test) || heavy_loss) {
    if (static_cast<double>(now - s.last_cut) > rtt + 50'000) {
      const double m = received ? std::min(s.rate, static_cast<double>(received)) : s.rate;
      const double fresh = std::max(s.rate * 0.5, m);
      if (heavy_loss) {
        s.testing = 0;
        s.proven_rate = fresh;
        s.proven_time = now;
      } else if (!s.testing) {
        s.test_level = u;
        s.tolerance = std::max({2'000.0, u * 0.5, 2 * s.jitter});
        s.testing = 1;
        s.went_low = s.went_high = 0;
        s.test_start = now;
        s.saved_last_cut = s.last_cut;
        s.test_fallback = fresh;
        s.test_prev_rate = s.rate;
      } else if (s.went_low) {
        s.proven_rate = fresh;
        s.proven_time = now;
      }
      s.rate = fresh * 0.85;
      s.last_cut = now;
    }
  } else if (busy && u >= 0 && u <= kCutAboveUs) {
    double r = u <= kLowUs ? 1 : (kCutAboveUs - u) / 3'000;
    if (s.rate < 1'024'000) r = std::max(r, 0.5);
    double gain = 0.12;
    if (s.last_cut == 0)
      gain = 0.5;
    else if (s.proven_rate > 0 && s.rate > 0.9 * s.proven_rate && now - s.proven_time < 10'000'000)
      gain = 0.03;
    s.rate *= 1 + gain * r;
  }
  s.rate = std::min(kFxMaxRate, std::max(kFxMinRate, s.rate));
}

FeedbackFigures fx_feedback_figures(const FeedbackState& f) {
  FeedbackFigures out;
  const auto at = [&](int k) -> const FeedbackSample& {
    return f.ring[(f.next - 1 - k + 2 * kFxSampleRing) % kFxSampleRing];
  };
  double least = 1e18;
  uint64_t delays = 0, bytes = 0, length = 0;
  for (int k = 0; k < f.count; ++k) {
    if (k >= 2 && delays > 15) break;
    const FeedbackSample& s = at(k);
    least = std::min(least, s.least_delay);
    delays += s.delay_samples;
    bytes += s.bytes;
    length += s.length;
  }
  if (delays > 0) out.delay = static_cast<uint32_t>(std::min(least, 4e9));
  if (length > 0) out.received = static_cast<uint32_t>(std::min(bytes * 8e6 / static_cast<double>(length), 4e9));
  uint64_t packets = 0, lost = 0;
  for (int k = 0; k < f.count && packets + lost < 50; ++k) {
    packets += at(k).packets;
    lost += at(k).lost;
  }
  if (packets + lost >= 50) out.loss = static_cast<uint32_t>(lost * 1'000'000 / (packets + lost));
  return out;
}

bool fx_feedback_tick(FeedbackState& f, uint64_t now, FeedbackFigures* out) {
  if (f.start == 0) {
    f.start = now;
    return false;
  }
  if (now - f.start < kFxSampleUs) return false;
  f.current.length = now - f.start;
  f.ring[f.next] = f.current;
  f.next = (f.next + 1) % kFxSampleRing;
  f.count = std::min(f.count + 1, kFxSampleRing);
  const bool due = f.current.bytes > 0;
  if (due) *out = fx_feedback_figures(f);
  f.current = FeedbackSample{};
  f.start = now;
  return due;
}

}  // namespace kvx
