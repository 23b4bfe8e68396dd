#pragma once
// Every call into the app's endpoint callbacks (EndpointConfig::on_*) goes through here, one wrapper
// per callback. Each calls the callback when the app set one and answers whether the session that
// was up before the call is still the current one afterwards: a callback may end the session or
// start another, and a caller walking records or frames stops on false. Called with the endpoint
// lock held (the callbacks run under it).
#include <cstddef>
#include <cstdint>

#include "korvex/engine.h"

namespace kvx {

bool app_session(Endpoint* ep, int up);
bool app_video(Endpoint* ep, const VideoFrame* frame);
bool app_sound(Endpoint* ep, const uint8_t* data, size_t len, uint32_t sequence, int64_t capture_us);
bool app_input(Endpoint* ep, const InputEvent* event);
bool app_pad(Endpoint* ep, const PadState* state);
bool app_key_frame(Endpoint* ep, uint32_t frame, uint64_t now);
bool app_rate(Endpoint* ep, uint32_t bits_per_second);
bool app_control(Endpoint* ep, const char* name, const char* value);
bool app_text(Endpoint* ep, const char* text);
bool app_blob(Endpoint* ep, uint32_t kind, const uint8_t* data, uint64_t len);
bool app_offer(Endpoint* ep, const TransferOffer* offer);
// The status texts: nothing to answer, a status never ends a session by itself.
void app_status(Endpoint* ep, uint32_t kind, const char* text);
// The transfer engine's reports, from its own worker thread and without the endpoint lock: they
// read no session state, so they answer nothing.
void app_transfer(Endpoint* ep, uint32_t offer, uint64_t sent, uint64_t total);
void app_file_access(Endpoint* ep, int on);

// The admission callbacks answer for one request; their callers look that request up again afterwards.
// The app's own admission (ep_create's admit function): 0, 1 or anything else as it answered.
int app_admit(Endpoint* ep, RequestInfo* info);
// The person's decision through the approve callback of the slots' callbacks or, without them, the
// endpoint's on_approve: 1 yes, 0 no (also without any callback), below 0 held.
int app_approve(Endpoint* ep, const RequestEntry& entry, const RequestInfo& info);
// A request's outcome, when the app gave an outcome callback; false when it gave none.
bool app_request_outcome(Endpoint* ep, uint64_t request_id, uint32_t outcome);

}  // namespace kvx
