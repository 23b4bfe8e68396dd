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
