#pragma once
// Control messages (record kind 7): a short name and a value, sent once on the urgent queue.
#include <cstdint>

#include "korvex/engine.h"
#include "reader.h"

struct Endpoint;

namespace kvx {

// The public sender (it takes the re-entrant lock itself, so the engine's own code calls it too).
using ::sess_send_control;

// Queues one control record while the session is up; a name of 64 bytes or more or a value of 1000
// bytes or more is dropped. Caller holds the lock and wakes the thread.
void control_queue(Endpoint* ep, const char* name, const char* value);
// The record walk's handler for kind 7.
void control_on_record(Endpoint* ep, Reader& body, uint64_t now);

}  // namespace kvx
