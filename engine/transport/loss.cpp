#include "loss.h"

#include <algorithm>
#include <cmath>

#include "app_calls.h"
#include "endpoint.h"
#include "pacing.h"
#include "rate.h"
#include "session.h"
#include "wire.h"

namespace kvx {
namespace {

constexpr uint32_t kNoDelay = 0xFFFFFFFF;  // the smallest queueing delay of a report without samples
constexpr uint64_t kFiguresIntervalUs = 1'000'000;
constexpr uint64_t kShareHoldUs = 5'000'000;
constexpr uint32_t kLongestInterval = 2'000'000;

uint32_t u32_of(double v) { return v <= 0 ? 0 : v >= 4294967295.0 ? 0xFFFFFFFF : static_cast<uint32_t>(v); }

// Once a second the viewer works out the rate it receives and the share of packets it had to ask for.
void update_figures(Endpoint* ep, uint64_t now) {
  ReportOut& r = ep->s.report_out;
  const Counters& k = ep->s.counters;
  const uint64_t requests = ep->s.repair.first_requests;
  if (r.figures_any) {
    if (now - r.figures_time < kFiguresIntervalUs) return;
    const double seconds = static_cast<double>(now - r.figures_time) / 1e6;
    const double rate = static_cast<double>(k.bytes_received - r.figures_bytes) * 8 / seconds;
    r.rx_rate = r.rx_rate == 0 ? rate : 0.5 * r.rx_rate + 0.5 * rate;
    const auto asked = static_cast<double>(requests - r.figures_requests);
    const auto came = static_cast<double>(k.packets_received - r.figures_packets);
    if (asked + came >= 50) {
      const double sample = asked / (asked + came);
      r.loss = r.loss == 0 ? sample : 0.7 * r.loss + 0.3 * sample;
    } else if (asked + came == 0) {
      r.loss *= 0.7;
    }
  }
  r.figures_any = 1;
  r.figures_time = now;
  r.figures_bytes = k.bytes_received;
  r.figures_packets = k.packets_received;
  r.figures_requests = requests;
}

void smooth_loss(double& loss, double sample) { loss = loss == 0 ? sample : 0.8 * loss + 0.2 * sample; }

// The loss estimate: first requests the viewer reports against datagrams sent, once 100 more went;
// beside it the same without the requests that came with a standing queue (note_queue_loss).
void update_loss(Endpoint* ep, uint32_t requests) {
  ReportIn& in = ep->s.report_in;
  const uint64_t sent = ep->s.counters.datagrams_sent;
  if (in.loss_noted) {
    if (sent - in.noted_sent < 100) return;
    const auto datagrams = static_cast<double>(sent - in.noted_sent);
    const uint32_t asked = requests - in.noted_requests;
    const uint32_t queue = std::min(asked, in.queue_requests - in.noted_queue_requests);
    smooth_loss(in.loss, std::min(1.0, asked / datagrams));
    smooth_loss(in.path_loss, std::min(1.0, (asked - queue) / datagrams));
  }
  in.loss_noted = 1;
  in.noted_requests = requests;
  in.noted_queue_requests = in.queue_requests;
  in.noted_sent = sent;
}

// Parity while the path loses packets and they are repaired slowly; none while it is clean. Packets
// a standing queue dropped do not count: parity would only add to what overflows it.
void update_share(Endpoint* ep, uint64_t now) {
  ReportIn& in = ep->s.report_in;
  double& share = ep->s.parity_share;
  if (ep->settings.fec_fixed > 0) {
    share = ep->settings.fec_fixed;
  } else if (in.path_loss > 0.002 && in.last_repair_us > 20'000) {
    share = in.path_loss > 0.04 ? 0.5 : 0.25;
    in.share_time = now;
  } else if (share > 0 && now - in.share_time > kShareHoldUs) {
    share = 0;
  }
}

// What the video itself may use: the controller's rate is what the path carries, and parity and the
// packets sent again ride on top of the video, so both come out of it. Given to the encoder whole,
// the rate let video + parity + retransmissions overfill a bottleneck and keep a standing queue.
//
// A backlog (a key frame, the frames behind it) drains only at what the link carries beyond the
// video that keeps coming; with the video at the controller's rate, which sits at what the link
// carries, it would never drain, and every frame after a key frame would wait behind it. While one
// waits in the send queues or in the link's queue (the queueing delay the viewer reports over the
// low threshold, at the rate), the video is given that much less that it drains within
// kBacklogDrainS, down to a quarter of its share (an encoder's frames after a key frame are small).
constexpr double kBacklogDrainS = 0.1;

double video_budget(const Endpoint* ep) {
  const double again = std::min(ep->s.report_in.loss, 0.5);
  const double video = ep->s.rc.rate / (1 + ep->s.parity_share + again);
  return std::max(0.25 * video, video - ep->s.report_in.backlog_bps);
}

void report_rate(Endpoint* ep, double before) {
  RateController& rc = ep->s.rc;
  const double standing_ms = std::max(0.0, ep->s.report_in.mean_qd_ms - rc.low_ms - rc.margin_ms);
  ep->s.report_in.backlog_bps = (backlog_beyond_usual(ep) * 8 + standing_ms / 1000 * rc.rate) / kBacklogDrainS;
  const double video = video_budget(ep);
  const bool changed = std::fabs(video - before) > 0.001 * before;
  const bool first = rc.last_reported == 0;
  if (!(first || (changed && std::fabs(video - rc.last_reported) > 0.07 * rc.last_reported))) return;
  rc.last_reported = video;
  app_rate(ep, u32_of(std::round(video)));
}

// Packets first asked for in a report whose largest queueing delay stood over the high threshold, or
// within kQueueLossMemoryUs of one (the viewer asks only once later packets came and a reordering
// wait passed): a burst overflowed a narrow link's queue. Such losses are the queue's, not the
// path's, and this session's own: the rate controller keeps its cut for them, the parity share
// leaves them out, and the pacing slows its bursts instead (pacing_on_report). Returns whether this
// report brought such losses.
constexpr uint64_t kQueueLossMemoryUs = 100'000;

bool note_queue_loss(Endpoint* ep, uint32_t requests, double queue_max_ms, uint64_t now) {
  ReportIn& in = ep->s.report_in;
  RateController& rc = ep->s.rc;
  const uint32_t asked = in.requests_seen ? requests - in.seen_requests : 0;
  in.seen_requests = requests;
  in.requests_seen = 1;
  const bool standing = queue_max_ms > rc.high_ms + rc.margin_ms;
  if (standing) in.queue_time = now;
  if (asked == 0) return false;
  if (standing) rc.overflow_time = now;
  if (in.queue_time == 0 || now - in.queue_time > kQueueLossMemoryUs) return false;
  in.queue_requests += asked;
  return true;
}

}  // namespace

void loss_report_send(Endpoint* ep, uint64_t now) {
  if (!ep->up()) return;
  SessionState& s = ep->s;
  ReportOut& r = s.report_out;
  if (r.last_report != 0 && now - r.last_report < kLossReportIntervalUs) return;
  RxState& rx = s.rx;
  const double mean = rx.qd_count ? rx.qd_sum / static_cast<double>(rx.qd_count) : 0;

  uint8_t b[kLossReportBody];
  put_u32(b, r.counter + 1);
  put_u48(b + 4, rx.highest);
  put_u32(b + 10, static_cast<uint32_t>(s.counters.packets_received));
  put_u32(b + 14, static_cast<uint32_t>(s.counters.bytes_received));
  put_u32(b + 18, static_cast<uint32_t>(s.counters.lost));
  put_u32(b + 22, u32_of(mean));
  put_u32(b + 26, rx.qd_count ? u32_of(static_cast<double>(rx.qd_max)) : 0);
  put_u32(b + 30, r.last_report ? u32_of(static_cast<double>(now - r.last_report)) : 0);
  put_u32(b + 34, s.video.last_shown);
  put_u32(b + 38, u32_of(s.rtt.srtt));
  put_u32(b + 42, static_cast<uint32_t>(s.repair.first_requests));
  put_u32(b + 46, s.repair.longest_repair ? u32_of(s.repair.smoothed_repair) : 0);
  put_u32(b + 50, static_cast<uint32_t>(now));
  put_u32(b + 54, rx.qd_count ? std::min(u32_of(static_cast<double>(rx.qd_min)), kNoDelay - 1) : kNoDelay);
  sess_queue_record(ep, kQueueUrgent, kRecLossReport, b, sizeof b, 0);
  ++r.counter;

  s.repair.longest_repair = 0;
  s.repair.largest_late *= 0.995;
  update_figures(ep, now);
  r.mean_qd_ms = mean / 1000;
  rx.qd_sum = 0;
  rx.qd_count = 0;
  rx.qd_max = 0;
  rx.qd_min = 1'000'000'000'000'000'000;
  r.last_report = now;
}

void fec_on_loss_report(Endpoint* ep, Reader& body, uint64_t now) {
  if (body.size < 50) return;
  const uint8_t* p = body.data;
  const uint32_t number = get_u32(p);
  const uint64_t highest = get_u48(p + 4);
  const uint32_t bytes = get_u32(p + 14);
  const uint32_t mean_qd = get_u32(p + 22);
  const uint32_t since = get_u32(p + 30);
  const uint32_t requests = get_u32(p + 42);
  const uint32_t repair = get_u32(p + 46);
  const bool has_clock = body.size >= kLossReportBody;
  const uint32_t clock = has_clock ? get_u32(p + 50) : 0;
  const uint32_t smallest = has_clock ? get_u32(p + 54) : kNoDelay;

  SessionState& s = ep->s;
  ReportIn& in = s.report_in;
  if (number <= in.last_number) return;  // stale or repeated

  const double before = video_budget(ep);
  const bool queue_loss = note_queue_loss(ep, requests, get_u32(p + 26) / 1000.0, now);
  update_loss(ep, requests);
  if (repair != 0) in.last_repair_us = repair;
  update_share(ep, now);

  const bool first = in.last_number == 0;
  const uint32_t interval = has_clock && in.last_has_clock ? clock - in.last_clock : since;
  const uint32_t previous_bytes = in.last_bytes;
  in.last_number = number;
  in.last_bytes = bytes;
  in.last_clock = clock;
  in.last_has_clock = has_clock;
  if (first || interval == 0 || interval > kLongestInterval) return;

  const double received = static_cast<double>(bytes - previous_bytes) * 8e6 / interval;
  in.rx_rate = in.rx_rate == 0 ? received : 0.8 * in.rx_rate + 0.2 * received;
  in.mean_qd_ms = mean_qd / 1000.0;

  RateController& rc = s.rc;
  if (has_clock) {
    double send = 0, receive = 0;
    if (rate_sample(ep, highest, bytes, clock, &send, &receive))
      rate_on_feedback(rc, smallest == kNoDelay ? -1.0 : static_cast<double>(smallest), receive, send, s.delivery_sample.delivery_rate,
                       s.rtt.srtt, now);
  } else {
    rate_on_feedback(rc, -1, in.rx_rate, s.pacing.measured_rate, -1, s.rtt.srtt, now);
  }

  const ConnRecord& c = ep->conn;
  if (c.via_relay && c.relay_rate > 0)
    rc.rate = std::min(rc.rate, std::max(200'000.0, 0.8 * c.relay_rate - 150'000));
  pacing_on_report(ep, in.mean_qd_ms, queue_loss);
  report_rate(ep, before);
}

}  // namespace kvx
