#pragma once
// Calls into the parts of the transport that come later (input records, repair and blobs, file
// transfer).
// Each is the least that lets the endpoint core build and run: it does nothing, or the obvious
// minimum, and is replaced where its own part is built. Everything here runs under the endpoint lock.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "conn.h"
#include "rendezvous.h"
#include "routes.h"
#include "reader.h"
#include "wire.h"

struct Endpoint;

namespace kvx {

// ---- Input and gamepad records ------------------------------------------------------------------
void host_on_input_batch(Endpoint* ep, Reader& body, uint64_t pn);
void viewer_on_input_ack(Endpoint* ep, Reader& body);
// The host's input acknowledgement left pending by a batch; false when none.
bool input_ack_take(Endpoint* ep, uint32_t* ack);
void input_tick(Endpoint* ep, uint64_t now);     // viewer: the batch when due
void pad_tick(Endpoint* ep, uint64_t now);       // host: held buttons
void pad_release_neutral(Endpoint* ep);          // host: a neutral state when the session closes

// ---- Rendezvous, routes and relay: rendezvous.h, routes.h; handshake and requests: handshake.h,
// admission.h ------------------------------------------------------------------------------------

// ---- Repair and blobs ---------------------------------------------------------------------------
void repair_on_arrival(Endpoint* ep, uint64_t pn, uint64_t now);
void repair_tick(Endpoint* ep, uint64_t now);
void net_on_nack(Endpoint* ep, const uint8_t* d, size_t n, const Addr& from, uint64_t now);
void blob_give_up(Endpoint* ep, uint64_t now);
void blob_on_piece(Endpoint* ep, Reader& body);
void blob_on_ack(Endpoint* ep, Reader& body);
void blob_out_end(Endpoint* ep);  // frees the message in flight
void blob_in_clear(Endpoint* ep);

// ---- File transfer ------------------------------------------------------------------------------
// The transfer engine as the transport sees it; the endpoint runs without one until it exists.
// Tests may hand the endpoint one of these to watch the pacing pass serve it.
struct FxEngine {
  double rate = 0;  // bit/s
  std::function<size_t(uint8_t* room, size_t cap)> next_record;
};
double fx_rate(FxEngine* fx);
size_t fx_next_record(FxEngine* fx, uint8_t* room, size_t cap);
void fx_note_outage(FxEngine* fx, uint32_t appended);
void fx_on_record(FxEngine* fx, uint8_t kind, Reader& body, int64_t delay_sample, uint64_t now);
void fx_link(FxEngine* fx, bool up);
void fx_pace(FxEngine* fx, double srtt_us, uint64_t now);

}  // namespace kvx
