#pragma once
// Calls into the parts of the transport that come later.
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

}  // namespace kvx
