#include "app_calls.h"

#include "endpoint.h"

namespace kvx {
namespace {

// Calls `callback` with the app's user pointer when it is set; true when the session that was
// current before is current still.
template <class Callback, class... Args>
bool call(Endpoint* ep, Callback callback, Args... args) {
  const uint64_t session = ep->session_id;
  if (callback) callback(ep->cfg.user, args...);
  return ep->up() && ep->session_id == session;
}

}  // namespace

bool app_session(Endpoint* ep, int up) { return call(ep, ep->cfg.on_session, up); }
bool app_video(Endpoint* ep, const VideoFrame* frame) { return call(ep, ep->cfg.on_video, frame); }
bool app_sound(Endpoint* ep, const uint8_t* data, size_t len, uint32_t sequence, int64_t capture_us) {
  return call(ep, ep->cfg.on_sound, data, static_cast<uint64_t>(len), sequence, capture_us);
}
bool app_input(Endpoint* ep, const InputEvent* event) { return call(ep, ep->cfg.on_input, event); }
bool app_pad(Endpoint* ep, const PadState* state) { return call(ep, ep->cfg.on_pad, state); }
bool app_key_frame(Endpoint* ep, uint32_t frame, uint64_t now) { return call(ep, ep->cfg.on_key_frame, frame, now); }
bool app_rate(Endpoint* ep, uint32_t bits_per_second) { return call(ep, ep->cfg.on_rate, bits_per_second); }
bool app_control(Endpoint* ep, const char* name, const char* value) {
  return call(ep, ep->cfg.on_control, name, value);
}
bool app_text(Endpoint* ep, const char* text) { return call(ep, ep->cfg.on_text, text); }
bool app_blob(Endpoint* ep, uint32_t kind, const uint8_t* data, uint64_t len) {
  return call(ep, ep->cfg.on_blob, kind, data, len);
}
bool app_offer(Endpoint* ep, const TransferOffer* offer) { return call(ep, ep->cfg.on_offer, offer); }
void app_status(Endpoint* ep, uint32_t kind, const char* text) { call(ep, ep->cfg.on_status, kind, text); }
void app_transfer(Endpoint* ep, uint32_t offer, uint64_t sent, uint64_t total) {
  if (ep->cfg.on_transfer) ep->cfg.on_transfer(ep->cfg.user, offer, sent, total);
}
void app_file_access(Endpoint* ep, int on) {
  if (ep->cfg.on_file_access) ep->cfg.on_file_access(ep->cfg.user, on);
}

int app_admit(Endpoint* ep, RequestInfo* info) { return ep->adm.admit ? ep->adm.admit(ep->adm.admit_user, info) : 0; }

int app_approve(Endpoint* ep, const RequestEntry& entry, const RequestInfo& info) {
  const Admission& adm = ep->adm;
  if (adm.has_cbs && adm.cbs.approve) return adm.cbs.approve(adm.cbs.user, &entry);
  if (!adm.has_cbs && ep->cfg.on_approve) return ep->cfg.on_approve(ep->cfg.user, &info);
  return 0;
}

bool app_request_outcome(Endpoint* ep, uint64_t request_id, uint32_t outcome) {
  const Admission& adm = ep->adm;
  if (!adm.has_cbs || !adm.cbs.outcome) return false;
  adm.cbs.outcome(adm.cbs.user, request_id, outcome);
  return true;
}

}  // namespace kvx
