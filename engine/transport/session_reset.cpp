// The session reset, shared by every way a session or an attempt ends and by the endpoint's creation.
#include <cstring>

#include "blob.h"
#include "endpoint.h"
#include "packet.h"
#include "rate.h"
#include "session.h"
#include "video.h"

namespace kvx {

void sess_reset(Endpoint* ep, uint64_t now) {
  rtt_drop_sample(ep);

  // The connection goes idle; a viewer keeps the extra data of its attempt.
  ConnRecord& c = ep->conn;
  uint8_t extra[sizeof c.extra_data];
  const uint32_t extra_len = c.extra_len;
  std::memcpy(extra, c.extra_data, sizeof extra);
  conn_wipe(c);
  if (ep->is_viewer()) {
    std::memcpy(c.extra_data, extra, sizeof extra);
    c.extra_len = extra_len;
  }
  secure_zero(extra, sizeof extra);

  for (SendQueue& q : ep->queues) queue_clear(q);
  video_slots_reset(ep);
  blob_out_end(ep);
  blob_in_clear(ep);
  if (ep->history) {
    for (size_t i = 0; i < kRingEntries; ++i) {
      HistoryEntry& h = ep->history[i];
      h.pn = h.first_send = h.last_resend = 0;
      h.length = 0;
      h.valid = h.resend_queued = 0;
    }
  }
  if (ep->delivery) std::memset(ep->delivery, 0, kRingEntries * sizeof(DeliveryEntry));
  if (ep->holds_timer_resolution) {
    timer_resolution(0);
    ep->holds_timer_resolution = 0;
  }

  const uint32_t blob_picks = ep->s.pacing.blob_picks;
  SessionState& s = ep->s;
  s = SessionState{};

  s.rtt.srtt = 50'000;
  s.rtt.rttvar = 25'000;
  s.rtt.min_rtt = 1e12;
  for (int64_t& slot : s.rx.delay_slot) slot = INT64_MAX;
  s.rx.qd_min = 1'000'000'000'000'000'000;

  s.parity_share = ep->settings.fec_fixed;
  rate_reset(ep);

  s.pacing.pacing_rate = kResetPacingRate;
  s.pacing.gain = s.pacing.backlog_gain = kResetPacingRate / kResetRate;
  s.pacing.last_pass = now;
  s.pacing.rate_time = now;
  s.pacing.blob_picks = blob_picks;

  parts_reset(ep);
}

}  // namespace kvx
