#include "pacing.h"

#include <algorithm>

#include "elapsed.h"
#include "endpoint.h"
#include "packet.h"

namespace kvx {
namespace {

constexpr int kPicksPerPass = 256;
constexpr double kPacketCharge = 63;  // bytes of headers, tag and UDP/IP a packet costs beyond its record
constexpr uint32_t kMediaPerPullSlot = 32;
constexpr uint64_t kRateWindowUs = 250'000;
constexpr uint64_t kFreshUs = 200'000;

double elapsed_s(uint64_t now, uint64_t then) { return static_cast<double>(since(now, then)) / 1e6; }

// The pulling part's budget (korvex/part.h), filled at the rate it asks for.
void pull_refill(Endpoint* ep, const PartSlot& part, uint64_t now) {
  Pacing& p = ep->s.pacing;
  if (now == p.fx_refill) return;
  const double rate = part.hooks.pull_rate(part.self);
  // 8 ms of the rate: a pass that comes late on a loaded machine (the network thread is not always
  // woken on time) still finds what the rate allowed meanwhile, up to twice the media budget's span.
  p.fx_budget = std::min(p.fx_budget + rate / 8 * elapsed_s(now, p.fx_refill), std::max(12'000.0, 0.008 * rate / 8));
  p.fx_refill = now;
}

// One record pulled from the part within its own budget; returns its charge, 0 when none went.
double pull_send_one(Endpoint* ep, const PartSlot& part, uint64_t now) {
  Pacing& p = ep->s.pacing;
  if (p.fx_budget <= 0 || !part.self) return 0;
  QueuedRecord* rec = record_new(kMaxRecord);
  if (!rec) return 0;
  const size_t len = part.hooks.on_pull(part.self, rec->bytes(), kMaxRecord);
  double charge = 0;
  if (len > 0 && len <= kMaxRecord) {
    rec->length = static_cast<uint16_t>(len);
    sess_seal_send(ep, rec, now);
    charge = static_cast<double>(len) + kPacketCharge;
    p.fx_budget -= charge;
  }
  record_free(rec);
  return charge;
}

// The standing queue the rate control measured last is low and fresh, and the route is settled.
bool pull_slot_open(const Endpoint* ep, uint64_t now) {
  const RateController& rc = ep->s.rc;
  const Pacing& p = ep->s.pacing;
  return rc.delay_floor_time != 0 && now - rc.delay_floor_time <= kFreshUs &&
         rc.delay_floor_ms - rc.baseline_ms <= rc.low_ms && now - p.route_change > kFreshUs;
}

// Takes a blob piece out of its queue: false when it is to be dropped (its blob is gone or the piece
// was acknowledged meanwhile).
bool blob_piece_still_wanted(Endpoint* ep, const QueuedRecord& rec, uint64_t now) {
  BlobOut& b = ep->s.blob_out;
  if (!b.in_flight || b.number != rec.blob_message || rec.blob_index >= b.piece_count) return false;
  b.queued[rec.blob_index] = 0;
  if (b.acked[rec.blob_index]) return false;
  b.sent_at[rec.blob_index] = now;
  ++ep->s.counters.blob_pieces_sent;
  return true;
}

}  // namespace

double backlog_beyond_usual(const Endpoint* ep) {
  const SendQueue* q = ep->queues;
  const double waiting = static_cast<double>(q[kQueueMedia].bytes + q[kQueueRetransmit].bytes);
  return std::max(0.0, waiting - ep->s.rc.rate / 8 * static_cast<double>(kBacklogUs) / 1e6);
}

void pacing_on_report(Endpoint* ep, double mean_queue_ms, bool queue_loss) {
  Pacing& p = ep->s.pacing;
  const RateController& rc = ep->s.rc;
  if (queue_loss) {
    p.gain = kMinPacingGain;
    p.backlog_gain = kMinBacklogGain;
  }
  if (mean_queue_ms > rc.high_ms + rc.margin_ms)
    p.gain = std::max(kMinPacingGain, 0.75 * p.gain);
  else if (p.budget_limited && mean_queue_ms < rc.low_ms + rc.margin_ms)
    p.gain = std::min(kMaxPacingGain, p.gain + 0.1);
  p.budget_limited = 0;
  if (p.backlog_limited) {
    if (mean_queue_ms > rc.high_ms + rc.margin_ms)
      p.backlog_gain = std::max(kMinBacklogGain, 0.75 * p.backlog_gain);
    else if (mean_queue_ms < rc.low_ms + rc.margin_ms)
      p.backlog_gain += 0.02;
  }
  p.backlog_gain = std::min(p.backlog_gain, p.gain);
  p.backlog_limited = 0;
  p.pacing_rate = p.gain * rc.rate;
}

namespace {

// The pass itself; its datagrams leave together when it ends (out_batch.h).
void pace_pass(Endpoint* ep, uint64_t now) {
  Pacing& p = ep->s.pacing;
  const ConnRecord& c = ep->conn;
  const double elapsed = elapsed_s(now, p.last_pass);

  // A backlog goes at its own gain (pacing.h).
  const RateController& rc = ep->s.rc;
  SendQueue* q = ep->queues;
  const bool backlog = backlog_beyond_usual(ep) > 0;
  const double rate = backlog ? std::min(p.pacing_rate, p.backlog_gain * rc.rate) : p.pacing_rate;
  p.budget = std::min(p.budget + rate / 8 * elapsed, std::max(12'000.0, 0.004 * rate / 8));
  p.last_pass = now;

  const bool relay_limited = c.via_relay && c.relay_rate > 0;
  if (relay_limited) {
    const double per_s = 0.95 * c.relay_rate / 8;
    p.relay_budget = std::min(p.relay_budget + per_s * elapsed, 0.5 * per_s);
  }

  if (now > p.rate_time && now - p.rate_time > kRateWindowUs) {
    const double sample = static_cast<double>(p.bytes_since) * 8e6 / static_cast<double>(now - p.rate_time);
    p.measured_rate = p.measured_rate == 0 ? sample : 0.5 * sample + 0.5 * p.measured_rate;
    p.bytes_since = 0;
    p.rate_time = now;
  }

  const PartSlot* puller = parts_puller(ep);
  for (int pick = 0; pick < kPicksPerPass; ++pick) {
    int from;
    if (q[kQueueUrgent].head) {
      from = kQueueUrgent;  // control, sound, reports and acknowledgements go even without budget
    } else if (p.budget <= 0 || (relay_limited && p.relay_budget <= 0)) {
      if (p.budget <= 0) {
        p.budget_limited = 1;
        if (backlog) p.backlog_limited = 1;
      }
      break;
    } else if (q[kQueueRetransmit].head) {
      from = kQueueRetransmit;
    } else if (q[kQueueMedia].head) {
      if (puller && p.media_picks >= kMediaPerPullSlot && pull_slot_open(ep, now)) {
        pull_refill(ep, *puller, now);
        if (p.fx_budget > 0) {
          const double charge = pull_send_one(ep, *puller, now);
          p.media_picks = 0;
          if (charge > 0) {
            p.budget -= charge;
            continue;
          }
        }
      }
      from = kQueueMedia;
      if (q[kQueueBlob].head && ++p.blob_picks % 8 == 0) from = kQueueBlob;
    } else if (q[kQueueBlob].head) {
      from = kQueueBlob;
    } else {
      break;
    }

    QueuedRecord* rec = queue_pop(q[from]);
    if (rec->retransmission) {
      HistoryEntry& h = ep->history[rec->repeats % kRingEntries];
      if (h.valid && h.pn == rec->repeats) h.resend_queued = 0;
    }
    const bool stale = rec->deadline != 0 && now > rec->deadline;
    if (stale || (rec->blob_piece && !blob_piece_still_wanted(ep, *rec, now))) {
      record_free(rec);
      continue;
    }
    sess_seal_send(ep, rec, now);
    p.budget -= rec->length + kPacketCharge;
    if (from == kQueueMedia) p.media_picks = std::min(p.media_picks + 1, kMediaPerPullSlot);
    record_free(rec);
  }

  if (puller) {
    pull_refill(ep, *puller, now);
    for (int i = 0; i < kPicksPerPass; ++i) {
      if (q[kQueueUrgent].head || q[kQueueRetransmit].head || q[kQueueMedia].head || q[kQueueBlob].head) break;
      if (relay_limited && p.relay_budget <= 0) break;
      if (pull_send_one(ep, *puller, now) == 0) break;
    }
  }
}

}  // namespace

void sess_pace_send(Endpoint* ep, uint64_t now) {
  if (!ep->up()) return;
  out_batch_open(ep);
  pace_pass(ep, now);
  out_batch_flush(ep);
}

}  // namespace kvx
