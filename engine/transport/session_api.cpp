// The session functions of the public interface: each takes the endpoint lock for its body and wakes
// the network thread after leaving it when it queued something. The _to and _if_current forms check
// the session id under the same lock hold as the action, so a session that ended in between is never
// acted on.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "admission.h"
#include "blob.h"
#include "control.h"
#include "elapsed.h"
#include "endpoint.h"
#include "korvex/part.h"
#include "input.h"
#include "log.h"
#include "session.h"

namespace kvx {
namespace {

void end_locked(Endpoint* ep) {
  const uint64_t now = clock_now_us();
  ep_drop_requests(ep, kOutcomeWithdrawn, kReasonRefused, now);
  sess_close(ep, Closer::local, "сеанс завершён", now);
}

int send_blob(Endpoint* ep, uint32_t kind, const uint8_t* data, uint64_t len, uint32_t* number) {
  if (!ep || len > kBlobMaxBytes || kind == 1 || kind > 255 || (len && !data)) return -1;
  uint32_t n;
  {
    Lock lock(ep->lock);
    if (!ep->up()) return -1;
    if (ep->s.blob_out.in_flight) return -2;
    n = sess_blob_start(ep, static_cast<uint8_t>(kind), data, static_cast<size_t>(len), clock_now_us());
    if (n == 0) return -1;
  }
  if (number) *number = n;
  ep_wake(ep);
  return 0;
}

}  // namespace
}  // namespace kvx

using namespace kvx;

// ---- Session identity and end -------------------------------------------------------------------

extern "C" uint64_t sess_current_id(Endpoint* ep) {
  if (!ep) return 0;
  Lock lock(ep->lock);
  return ep->up() ? ep->session_id : 0;
}

extern "C" void sess_end(Endpoint* ep) {
  if (ep) part_act(ep, [ep] { end_locked(ep); });
}

extern "C" int sess_end_if_current(Endpoint* ep, uint64_t id) {
  return ep ? part_act_if_current(ep, id, [ep] { end_locked(ep); }) : -1;
}

// ---- Control messages, texts and blobs ----------------------------------------------------------

extern "C" int sess_send_control_to(Endpoint* ep, uint64_t id, const char* name, const char* value) {
  return ep ? part_act_if_current(ep, id, [&] { control_queue(ep, name, value); }) : -1;
}

extern "C" int sess_send_text_blob(Endpoint* ep, const char* text) {
  if (!ep || !text) return -1;
  const size_t len = strnlen(text, kBlobMaxBytes + 1);
  if (len > kBlobMaxBytes) return -1;
  {
    Lock lock(ep->lock);
    if (!ep->up() || sess_blob_start(ep, 1, reinterpret_cast<const uint8_t*>(text), len, clock_now_us()) == 0) return -1;
  }
  ep_wake(ep);
  return 0;
}

extern "C" int sess_send_blob(Endpoint* ep, uint32_t kind, const uint8_t* data, uint64_t len) {
  return send_blob(ep, kind, data, len, nullptr);
}

extern "C" int sess_send_blob_ex(Endpoint* ep, uint32_t kind, const uint8_t* data, uint64_t len, uint32_t* number) {
  return send_blob(ep, kind, data, len, number);
}

extern "C" int sess_blob_busy(Endpoint* ep) {
  if (!ep) return 0;
  Lock lock(ep->lock);
  return ep->s.blob_out.in_flight ? 1 : 0;
}

extern "C" int sess_blob_state(Endpoint* ep, uint32_t number) {
  if (!ep) return -1;
  Lock lock(ep->lock);
  return blob_state(ep, number);
}

// ---- Statistics and counters --------------------------------------------------------------------

extern "C" void sess_stats(Endpoint* ep, SessionStats* out) {
  if (!ep || !out) return;
  *out = SessionStats{};
  Lock lock(ep->lock);
  const SessionState& s = ep->s;
  const Counters& k = s.counters;
  out->rtt_ms = s.rtt.srtt / 1000;
  out->min_rtt_ms = s.rtt.min_rtt >= 1e12 ? 0 : s.rtt.min_rtt / 1000;
  out->clock_offset_ms = s.rtt.clock_offset / 1000;
  out->datagrams_sent = k.datagrams_sent;
  out->packets_received = k.packets_received;
  out->bytes_sent = k.bytes_sent;
  out->bytes_received = k.bytes_received;
  out->ready_sent = k.ready_sent;
  out->asked_again = k.asked_again;
  out->lost = k.lost;
  out->replays = k.replays;
  out->nack_rounds = k.nack_rounds;
  out->blob_pieces_sent = k.blob_pieces_sent;
  parts_stats(ep, out);
  out->fec_share = s.parity_share;
  out->repair_ms = s.repair.smoothed_repair / 1000;
  out->target_kbps = s.rc.rate / 1000;
  out->sending_kbps = s.pacing.pacing_rate / 1000;
  for (const SendQueue& q : ep->queues) out->queued_bytes += q.bytes;
  out->via_relay = ep->conn.via_relay ? 1 : 0;
  out->local_network = ep->up() && !ep->conn.via_relay && addr_private_v4(ep->conn.peer) ? 1 : 0;
  if (ep->up())
    out->quiet_ms = static_cast<uint32_t>(std::min<uint64_t>(since(clock_now_us(), ep->conn.last_rx) / 1000, UINT32_MAX));

  // Loss and rate: the host reads them from the viewer's reports, the viewer measures its own.
  const bool host = ep->is_host();
  out->loss = host ? s.report_in.loss : s.report_out.loss;
  out->received_kbps = (host ? s.report_in.rx_rate : s.report_out.rx_rate) / 1000;
  out->reported_repair_ms = s.report_in.last_repair_us / 1000.0;
  out->rebasings = s.rc.rebasings;
  out->queue_delay_ms = host ? s.report_in.mean_qd_ms : s.report_out.mean_qd_ms;

  const VideoState& v = s.video;
  out->parity_fragments_sent = v.parity_sent;
  out->fragments_rebuilt = v.rebuilt;
  out->frames_assembled = v.completed;
  out->frames_shown = v.shown;
  out->frames_skipped = v.skipped;
  out->recoveries = v.recoveries;
  out->key_frames_shown = v.key_shown;
  out->last_frame = v.last_shown;
  out->video_stalled = v.stalled ? 1 : 0;
}

extern "C" double sess_send_backlog_ms(Endpoint* ep) {
  if (!ep) return 0;
  Lock lock(ep->lock);
  const SendQueue& media = ep->queues[kQueueMedia];
  const auto bytes = static_cast<double>(ep->queues[kQueueRetransmit].bytes + media.bytes);
  const double rate = ep->s.pacing.pacing_rate;
  double ms = rate > 0 ? bytes * 8 / rate * 1000 : 0;
  const ConnRecord& c = ep->conn;
  if (c.via_relay && c.relay_rate > 0) {
    const double per_s = c.relay_rate * 0.125 * 0.95;
    const double allowance = per_s * 0.5;
    ms = std::max(ms, (35.0 * media.count + bytes - allowance) * 1000 / per_s);
  }
  return ms;
}

extern "C" void sess_queue_input(Endpoint* ep, const InputEvent* event) {
  if (ep && event) part_act(ep, [&] { input_queue_event(ep, *event, clock_now_us()); });
}

extern "C" int sess_queue_input_to(Endpoint* ep, uint64_t id, const InputEvent* event) {
  return ep && event ? part_act_if_current(ep, id, [&] { input_queue_event(ep, *event, clock_now_us()); }) : -1;
}

extern "C" void sess_queue_pad(Endpoint* ep, const PadState* state) {
  if (ep && state) part_act(ep, [&] { pad_queue_state(ep, *state, clock_now_us()); });
}

extern "C" int sess_queue_pad_to(Endpoint* ep, uint64_t id, const PadState* state) {
  return ep && state ? part_act_if_current(ep, id, [&] { pad_queue_state(ep, *state, clock_now_us()); }) : -1;
}

extern "C" int sess_input_space(Endpoint* ep) {
  if (!ep) return 0;
  Lock lock(ep->lock);
  return kInputQueueMax - static_cast<int>(ep->s.rel.viewer.count);
}

extern "C" uint32_t sess_input_next_seq(Endpoint* ep) {
  if (!ep) return 0;
  Lock lock(ep->lock);
  return ep->s.rel.viewer.next_seq;
}

extern "C" uint32_t sess_input_unacked_seq(Endpoint* ep) {
  if (!ep) return 0;
  Lock lock(ep->lock);
  const ViewerInput& v = ep->s.rel.viewer;
  return v.count ? v.queue[0].seq : v.next_seq;
}

// ---- Pair material --------------------------------------------------------------------------

extern "C" int sess_pair_material(Endpoint* ep, uint8_t pair_key[32], uint8_t peer_key[32]) {
  if (!ep || !pair_key || !peer_key) return -1;
  Lock lock(ep->lock);
  const ConnRecord* c = &ep->conn;
  if (!ep->up()) {
    const RequestSlot* oldest = nullptr;
    for (uint32_t i = 0; i < ep->adm.slot_count; ++i) {
      const RequestSlot& slot = ep->adm.slots[i];
      // Request ids are given when a request is decided; one without an id has nothing to give yet.
      if (slot.conn.conn_id && slot.request_id && (!oldest || slot.request_id < oldest->request_id)) oldest = &slot;
    }
    if (oldest) c = &oldest->conn;
  }
  const bool usable = c->state == kStateUp || (ep->is_host() && c->state == kStateWaitingPerson);
  if (!c->peer_key_known || !usable) return -1;
  std::memcpy(pair_key, c->hs.keys.pair, 32);
  std::memcpy(peer_key, c->peer_key, 32);
  return 0;
}

// ---- File transfer (the transfer part implements the rest) ----------------------------------------

extern "C" int ep_fx_ready(Endpoint* ep) {
  if (!ep) return 0;
  Lock lock(ep->lock);
  return ep->up() && ep->peer_takes_files ? 1 : 0;
}
