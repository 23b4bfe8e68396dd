#pragma once
// The life of an admission request on a host endpoint: a slot for each viewer the rendezvous server
// announces, the decision once the viewer has proved the password or a pairing, the request timers,
// the end of a request with its outcome, and the answers of the app. Everything runs under the
// endpoint lock.
#include <cstdint>

#include "requests.h"

struct Endpoint;

namespace kvx {

// A slot for a viewer the rendezvous server announces, or null (limits, busy). `source` is the
// address the server saw the viewer's lookup come from (the notice lists it first); never an address
// the viewer wrote itself, so that a viewer cannot spread its requests over invented addresses.
RequestSlot* request_slot_new(Endpoint* ep, uint64_t conn_id, uint32_t source, uint64_t now);
// The slot holding this connection id (never for 0), or null.
RequestSlot* request_slot_find(Endpoint* ep, uint64_t conn_id);
// Whether a hello for an unannounced connection should wait for its notice: a slot could still be had.
bool request_could_enter(Endpoint* ep, uint64_t conn_id, uint64_t now);

// Ends one request: the refusal (when `reason` is not 0 and the viewer got past the hello), the
// new-viewer try given back, the connection remembered as closed, the outcome reported.
void request_finish(Endpoint* ep, RequestSlot& slot, uint32_t outcome, uint8_t reason, uint64_t now);
// request_finish for every slot in use.
void ep_drop_requests(Endpoint* ep, uint32_t outcome, uint8_t reason, uint64_t now);
// A new password ends the pending password logins (outcome 7, reason 1).
void requests_end_password_logins(Endpoint* ep, uint64_t now);
// Newly blocked keys end the pending requests of those viewers (outcome 1, reason 2).
void requests_end_blocked(Endpoint* ep, uint64_t now);

// The decision after the viewer's proof (the confirmation verified).
void request_decide(Endpoint* ep, RequestSlot& slot, uint64_t now);
// Accepts or refuses a deciding request; returns the outcome code.
uint32_t request_apply_answer(Endpoint* ep, RequestSlot& slot, int accept, int (*hook)(void*), void* hook_arg,
                              RequestOutcome* out, int forced, uint64_t now);
void requests_tick(Endpoint* ep, uint64_t now);

// The request description of a slot or of the session record.
void request_info_of(const ConnRecord& c, RequestInfo* out);

}  // namespace kvx
