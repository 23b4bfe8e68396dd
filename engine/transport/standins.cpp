// Stand-ins for the transport's later parts; see standins.h. Each is replaced where its part is built.
#include "standins.h"

#include <cstdlib>
#include <cstring>

#include "endpoint.h"
#include "packet.h"
#include "session.h"

namespace kvx {

// ---- Input and gamepad records ------------------------------------------------------------------
void host_on_input_batch(Endpoint*, Reader&, uint64_t) {}
void viewer_on_input_ack(Endpoint*, Reader&) {}
bool input_ack_take(Endpoint*, uint32_t*) { return false; }
void input_tick(Endpoint*, uint64_t) {}
void pad_tick(Endpoint*, uint64_t) {}
void pad_release_neutral(Endpoint*) {}

// ---- Rendezvous ---------------------------------------------------------------------------------
void rv_tick(Endpoint*, uint64_t) {}
void rv_on_datagram(Endpoint*, const uint8_t*, size_t, const Addr&, uint64_t) {}
void rv_send_lookup(Endpoint*, uint64_t) {}
void rv_report_address(Endpoint*) {}
bool rv_hides_numeric_id(Endpoint*) { return false; }

// ---- Routes, probes and relay -------------------------------------------------------------------
void busy_relays_tick(Endpoint*, uint64_t) {}
bool busy_relay_on_datagram(Endpoint*, const uint8_t*, size_t, const Addr&, uint64_t) { return false; }
void relay_on_answer(Endpoint*, ConnRecord&, const uint8_t*, size_t, const Addr&, uint64_t) {}
void relay_tick(Endpoint*, uint64_t) {}
void route_try_relay(Endpoint*, uint64_t) {}
void relay_probe(Endpoint*, ConnRecord&, uint64_t) {}

void hello_send(Endpoint* ep, ConnRecord& c, const Addr& to) {
  uint8_t dg[kDatagramHeader + kHelloBytes];
  dg[0] = kDgHello;
  put_u64(dg + 1, c.conn_id);
  std::memcpy(dg + kDatagramHeader, c.hello, c.hello_len);
  net_sendto(ep, c, to, dg, kDatagramHeader + c.hello_len);
}

void ping_tick(Endpoint* ep, uint64_t now) {
  RttState& r = ep->s.rtt;
  if (!ep->up() || (r.last_ping != 0 && now - r.last_ping < 200'000)) return;
  ++r.ping_counter;
  uint8_t body[12];
  put_u32(body, r.ping_counter);
  put_u64(body + 4, now);
  sess_queue_record(ep, kQueueUrgent, kRecPing, body, sizeof body, 0);
  r.last_ping = now;
}

void trace_epoch(Endpoint*, const char*) {}
void trace_pong_rx(Endpoint*, uint32_t, uint64_t, const Addr&, uint64_t, int) {}
void trace_sent(Endpoint*, const uint8_t*, size_t, uint64_t) {}

// ---- Repair and blobs ---------------------------------------------------------------------------
void repair_on_arrival(Endpoint* ep, uint64_t pn, uint64_t) {
  RxState& rx = ep->s.rx;
  for (uint32_t i = 0; i < rx.repair_count; ++i) {
    if (rx.repair[i].pn == pn) {
      rx.repair[i] = rx.repair[--rx.repair_count];
      return;
    }
  }
}

void repair_tick(Endpoint*, uint64_t) {}
void net_on_nack(Endpoint*, const uint8_t*, size_t, const Addr&, uint64_t) {}
void blob_give_up(Endpoint*, uint64_t) {}
void blob_on_piece(Endpoint*, Reader&) {}
void blob_on_ack(Endpoint*, Reader&) {}

void blob_out_end(Endpoint* ep) {
  BlobOut& b = ep->s.blob_out;
  std::free(b.data);
  std::free(b.acked);
  std::free(b.queued);
  std::free(b.sent_at);
  b = BlobOut{};
}

void blob_in_clear(Endpoint*) {}

// ---- Loss reports and rate control --------------------------------------------------------------
void loss_report_send(Endpoint*, uint64_t) {}
void fec_on_loss_report(Endpoint*, Reader&, uint64_t) {}

// ---- Video --------------------------------------------------------------------------------------
void video_on_fragment(Endpoint*, Reader&, uint64_t) {}
void video_on_key_frame_request(Endpoint*, Reader&, uint64_t) {}
void video_tick(Endpoint*, uint64_t) {}
void video_reset(Endpoint*) {}

// ---- File transfer ------------------------------------------------------------------------------
double fx_rate(FxEngine* fx) { return fx ? fx->rate : 0; }
size_t fx_next_record(FxEngine* fx, uint8_t* room, size_t cap) {
  return fx && fx->next_record ? fx->next_record(room, cap) : 0;
}
void fx_note_outage(FxEngine*, uint32_t) {}
void fx_on_record(FxEngine*, uint8_t, Reader&, int64_t, uint64_t) {}
void fx_link(FxEngine*, bool) {}
void fx_pace(FxEngine*, double, uint64_t) {}

}  // namespace kvx
