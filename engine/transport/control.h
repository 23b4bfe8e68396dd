#pragma once
// Control messages (record kind 7): a short name and a value, sent once on the urgent queue.
#include <cstdint>

#include "reader.h"

struct Endpoint;

namespace kvx {

// Queues one control record while the session is up; a name of 64 bytes or more or a value of 1000
// bytes or more is dropped. Caller holds the lock and wakes the thread.
void sess_send_control(Endpoint* ep, const char* name, const char* value);
// The record walk's handler for kind 7.
void control_on_record(Endpoint* ep, Reader& body, uint64_t now);

}  // namespace kvx
