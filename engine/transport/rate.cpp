#include "rate.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "endpoint.h"
#include "log.h"
#include "packet.h"
#include "session.h"
#include "standins.h"
#include "video.h"

namespace kvx {
namespace {

constexpr uint64_t kWindowUs = 200'000;      // delay samples older than this do not count
constexpr uint64_t kWindowSpanUs = 100'000;  // the window must reach this far back
constexpr double kCut = 0.85;
constexpr uint64_t kOverflowMemoryUs = 2'000'000;

double ms(double us) { return us / 1000; }

// The delay floor: the least of the recent smallest-queueing-delay figures, once they span 100 ms.
void update_floor(RateController& rc, uint64_t now) {
  uint32_t n = 0;
  int64_t least = INT64_MAX;
  uint64_t oldest = UINT64_MAX, newest = 0;
  for (uint32_t i = 0; i < rc.sample_count; ++i) {
    const uint64_t t = rc.sample_time[i];
    if (t > now || now - t > kWindowUs) continue;
    ++n;
    least = std::min(least, rc.sample_delay[i]);
    oldest = std::min(oldest, t);
    newest = std::max(newest, t);
  }
  if (n >= 3 && now - oldest >= kWindowSpanUs) {
    rc.delay_floor_ms = ms(static_cast<double>(least));
    rc.delay_floor_time = newest - oldest >= kWindowSpanUs ? newest : 0;
  }
}

// How steady the delay samples are: the share that stays within 500 µs of the one before, and the
// smoothed second difference. A jittery path gets a margin on both thresholds.
void update_jitter(RateController& rc, int64_t d) {
  if (rc.prev_count >= 1) {
    const double target = std::llabs(d - rc.prev_delay[0]) < 500 ? 1.0 : 0.0;
    rc.stable += (target - rc.stable) / 50;
  }
  if (rc.prev_count >= 2) {
    const double second = std::fabs(static_cast<double>(d - 2 * rc.prev_delay[0] + rc.prev_delay[1])) / std::sqrt(3.0);
    rc.jitter += (second - rc.jitter) / 32;
  }
  rc.prev_delay[1] = rc.prev_delay[0];
  rc.prev_delay[0] = d;
  rc.prev_count = std::min<uint32_t>(rc.prev_count + 1, 2);
}

void not_ours(RateController& rc) {
  rc.active = 0;
  rc.rate = std::max(rc.rate, rc.saved_rate);
  rc.ceiling = std::max(rc.ceiling, rc.saved_ceiling);
  rc.rate_before_cut = rc.saved_rate_before_cut;
  rc.last_cut = rc.saved_last_cut;
  rc.baseline_ms = rc.delay_floor_ms;
  ++rc.rebasings;
  if (rc.log) log_print("rc", "a delay of %.1f ms that is not ours: back to %.0f kbit/s", rc.delay_floor_ms, rc.rate / 1000);
}

// Judges an episode that began with a cut. Returns true when the delay turned out not to be ours.
bool watch_episode(RateController& rc, double q, double low, double b, double c, double d, double srtt,
                   uint64_t now) {
  const double r = std::max(2.0, 0.25 * rc.episode_queue_ms);
  const double age = static_cast<double>(now - rc.episode_start);
  if (rc.suspect) {
    if (c >= 0.6 * rc.rate) {  // the sender was only slow: the cut stands
      rc.active = 0;
      rc.ceiling = std::min(rc.ceiling, b);
      return false;
    }
    const bool kept_pace = d >= 0 ? d >= 0.999 * c : b >= c;
    return age > srtt + 100'000 && c >= 0 && kept_pace && q <= rc.episode_queue_ms + r;
  }
  if (q < rc.episode_queue_ms - r || q < low) rc.fell = 1;
  if (q > rc.episode_queue_ms + r) rc.rose = 1;
  if (age > srtt + 300'000) {
    rc.active = 0;
    return !rc.fell && !rc.rose;
  }
  return false;
}

void cut(RateController& rc, double q, double high, double b, double c, uint64_t now) {
  const bool low_send = c < 0 || c < 0.6 * rc.rate;
  if (!rc.active) {
    rc.active = 1;
    rc.fell = rc.rose = 0;
    rc.suspect = low_send ? 1 : 0;
    rc.episode_queue_ms = q;
    rc.episode_start = now;
    rc.saved_rate = rc.rate;
    rc.saved_ceiling = rc.ceiling;
    rc.saved_rate_before_cut = rc.rate_before_cut;
    rc.saved_last_cut = rc.last_cut;
  }
  if (low_send) {
    rc.episode_start = now;
    rc.episode_queue_ms = q;
    rc.rate_before_cut = rc.rate;
    rc.rate = kCut * rc.rate;
  } else {
    rc.rate_before_cut = std::min(b, rc.rate);
    rc.rate = kCut * rc.rate_before_cut;
    rc.ceiling = std::min(rc.ceiling, b);
  }
  rc.last_cut = now;
  if (rc.log)
    log_print("rc", "standing queue %.1f ms (over %.1f, threshold %.1f) -> %.0f kbit/s", q, rc.baseline_ms, high,
              rc.rate / 1000);
}

void raise(RateController& rc, double c, double k_us, uint64_t now) {
  // A sender limited by its content (a quiet screen) learns nothing about the path: the rate holds
  // until the sending reaches it. Grown on a low queue alone, it climbed far above what the path
  // carried, and the first key frame after a quiet spell overshot the path.
  if (c >= 0 && c < 0.6 * rc.rate) return;
  if (rc.rate < 0.9 * rc.ceiling) {
    rc.rate = std::min(rc.rate * (1 + 0.25 * k_us / 100'000), rc.ceiling);
  } else if (c > 0.6 * rc.rate) {
    const bool near_cut = rc.rate_before_cut > 0 && rc.rate > 0.9 * rc.rate_before_cut && now - rc.last_cut < 10'000'000;
    rc.rate *= 1 + (near_cut ? 0.01 : 0.06) * k_us / 50'000;
  }
}

}  // namespace

void rate_on_feedback(RateController& rc, double delay_us, double b, double c, double d, double srtt, uint64_t now) {
  const bool known = delay_us >= 0;
  const auto delay = known ? static_cast<int64_t>(delay_us) : -1;
  if (known) {
    rc.sample_time[rc.sample_pos] = now;
    rc.sample_delay[rc.sample_pos] = delay;
    rc.sample_pos = (rc.sample_pos + 1) % 16;
    rc.sample_count = std::min<uint32_t>(rc.sample_count + 1, 16);
  }
  update_floor(rc, now);
  const double k_us = rc.last_feedback == 0 ? 20'000.0 : static_cast<double>(std::min<uint64_t>(kWindowUs, now - rc.last_feedback));
  rc.last_feedback = now;
  if (rc.delay_floor_time == 0 || now - rc.delay_floor_time > kWindowUs) return;

  rc.baseline_ms = std::min(rc.baseline_ms, rc.delay_floor_ms);
  const double q = rc.delay_floor_ms - rc.baseline_ms;
  if (known) update_jitter(rc, delay);
  const double w = std::clamp((0.25 - rc.stable) / 0.1, 0.0, 1.0);
  rc.margin_ms = std::clamp((rc.jitter / 1000 - 2.5) * 3 * w, 0.0, 12.0);
  const double high = rc.high_ms + rc.margin_ms;
  const double low = rc.low_ms + rc.margin_ms;

  if (rc.last_decay != 0) rc.ceiling *= std::pow(0.99, static_cast<double>(now - rc.last_decay) / 1e6);
  rc.last_decay = now;
  if (q < low && b > rc.ceiling) rc.ceiling = b;

  if (rc.active && watch_episode(rc, q, low, b, c, d, srtt, now)) {
    // A queue that overflowed under this session's own bursts is its own, however it kept its level
    // after the cut: taken for someone else's, the baseline moved onto it and the rate came back
    // above what the link carries, so that every burst overflowed it again.
    if (rc.overflow_time != 0 && now - rc.overflow_time <= kOverflowMemoryUs) {
      rc.active = 0;
      if (rc.log) log_print("rc", "a delay of %.1f ms with packets lost behind it: ours, the cut stands", rc.delay_floor_ms);
    } else {
      not_ours(rc);
    }
  } else {
    const bool hold = rc.active && (rc.suspect ? static_cast<double>(now - rc.episode_start) <= srtt + 100'000
                                               : !rc.fell && !rc.rose);
    if (q > high && static_cast<double>(now - rc.last_cut) > srtt + 100'000 && !hold)
      cut(rc, q, high, b, c, now);
    else if (q < low)
      raise(rc, c, k_us, now);
  }
  rc.rate = std::clamp(rc.rate, kMinRate, kMaxRate);
}

int rate_sample(Endpoint* ep, uint64_t pn, uint32_t viewer_bytes, uint32_t viewer_clock, double* send_rate,
                double* receive_rate) {
  DeliverySample& s = ep->s.delivery_sample;
  const DeliveryEntry e = ep->delivery[pn % kRingEntries];
  if (e.send_time == 0 || e.pn != pn) {
    s.exists = 0;
    s.send_rate = s.delivery_rate = s.receive_rate = 0;
    return 0;
  }
  if (s.exists && !(s.pn < pn && s.send_time != e.send_time)) return 0;

  const uint64_t send_interval = e.send_time - s.send_time;
  const uint32_t viewer_interval = viewer_clock - s.viewer_clock;
  const bool valid = s.exists && s.send_time < e.send_time && e.bytes_so_far >= s.bytes_so_far &&
                     send_interval <= 2'000'000 && viewer_interval > 0 && viewer_interval <= 2'000'000;
  const uint64_t bytes = e.bytes_so_far - s.bytes_so_far;
  const uint32_t viewer_delta = viewer_bytes - s.viewer_bytes;
  s.exists = 1;
  s.pn = pn;
  s.send_time = e.send_time;
  s.bytes_so_far = e.bytes_so_far;
  s.viewer_bytes = viewer_bytes;
  s.viewer_clock = viewer_clock;
  if (!valid) {
    s.send_rate = s.delivery_rate = s.receive_rate = 0;
    return 0;
  }
  const double sent = static_cast<double>(bytes) * 8e6 / static_cast<double>(send_interval);
  const double delivered = static_cast<double>(bytes) * 8e6 / viewer_interval;
  const double received = static_cast<double>(viewer_delta) * 8e6 / viewer_interval;
  if (s.send_rate > 0) {
    s.send_rate = 0.8 * s.send_rate + 0.2 * sent;
    s.delivery_rate = 0.8 * s.delivery_rate + 0.2 * delivered;
    s.receive_rate = 0.8 * s.receive_rate + 0.2 * received;
  } else {
    s.send_rate = sent;
    s.delivery_rate = delivered;
    s.receive_rate = received;
  }
  *send_rate = s.send_rate;
  *receive_rate = s.receive_rate;
  return 1;
}

void rate_reset(Endpoint* ep) {
  RateController& rc = ep->s.rc;
  rc = RateController{};
  rc.rate = kResetRate;
  rc.low_ms = ep->settings.sq_low_ms;
  rc.high_ms = ep->settings.sq_high_ms;
  rc.log = ep->settings.rc_log;
}

}  // namespace kvx
