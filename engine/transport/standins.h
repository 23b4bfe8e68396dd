#pragma once
// Calls into the parts of the transport that come later (file transfer).
// Each is the least that lets the endpoint core build and run: it does nothing, or the obvious
// minimum, and is replaced where its own part is built. Everything here runs under the endpoint lock.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "blob.h"
#include "conn.h"
#include "input.h"
#include "korvex/engine.h"
#include "reader.h"
#include "rendezvous.h"
#include "repair.h"
#include "routes.h"
#include "wire.h"

struct Endpoint;

namespace kvx {

// ---- Rendezvous, routes and relay: rendezvous.h, routes.h; handshake and requests: handshake.h,
// admission.h; input and gamepad records: input.h; repair and blobs: repair.h, blob.h -------------

// ---- File transfer ------------------------------------------------------------------------------
// The transfer engine as the transport sees it; the endpoint runs without one until it exists.
// Tests may hand the endpoint one of these to watch the pacing pass serve it.
struct FxEngine {
  double rate = 0;  // bit/s
  uint32_t allowed = 3;  // kinds allowed: bit 0 pictures, bit 1 files and folders
  std::function<size_t(uint8_t* room, size_t cap)> next_record;
};
double fx_rate(FxEngine* fx);
size_t fx_next_record(FxEngine* fx, uint8_t* room, size_t cap);
void fx_note_outage(FxEngine* fx, uint32_t appended);
void fx_on_record(FxEngine* fx, uint8_t kind, Reader& body, int64_t delay_sample, uint64_t now);
void fx_link(FxEngine* fx, bool up);
void fx_pace(FxEngine* fx, double srtt_us, uint64_t now);

}  // namespace kvx
