#include "clip_endpoint_link.h"

namespace kvx::clip {

int EndpointClipLink::open_stream(uint32_t offer, uint32_t item, uint64_t start) {
  return ep_fx_open_stream(ep_, offer, item, start);
}
int64_t EndpointClipLink::read(int32_t stream, uint8_t* buffer, uint64_t length, uint32_t timeout_ms) {
  return ep_fx_read(ep_, stream, buffer, length, timeout_ms);
}
int EndpointClipLink::close_stream(int32_t stream) { return ep_fx_close_stream(ep_, stream); }
uint64_t EndpointClipLink::session_id() { return sess_current_id(ep_); }
int EndpointClipLink::send_control_to(uint64_t session, const char* name, const char* value) {
  return sess_send_control_to(ep_, session, name, value);
}

int EndpointClipLink::fx_ready() { return ep_fx_ready(ep_) > 0 ? 1 : 0; }
uint32_t EndpointClipLink::set_items(const TransferItemSpec* items, int32_t count) {
  return ep_fx_set_items(ep_, items, count);
}
int EndpointClipLink::announce(uint32_t offer, uint32_t kind, const char* text, int32_t x, int32_t y) {
  return ep_fx_announce(ep_, offer, kind, text, x, y);
}
void EndpointClipLink::cancel_offer(uint32_t offer) { ep_fx_cancel_offer(ep_, offer); }

}  // namespace kvx::clip
