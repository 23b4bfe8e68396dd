#pragma once
// The transport's side of the parts (korvex/part.h): the table of registered parts and the calls
// that hand them records, rounds, link changes and resets. Everything runs under the endpoint lock.
#include <cstddef>
#include <cstdint>

#include "korvex/part.h"
#include "reader.h"

struct Endpoint;

namespace kvx {

struct PartSlot {
  PartHooks hooks;
  void* self;      // null: free
  uint64_t deadline;  // the last on_tick answer; 0: none
};

// True when a registered part took the record. delay: the carrying packet's queueing delay (µs), < 0
// unknown.
bool parts_on_record(Endpoint* ep, uint8_t kind, const Reader& body, int64_t delay, uint64_t now);
// True when a registered part took the whole blob.
bool parts_on_blob(Endpoint* ep, uint8_t kind, const uint8_t* data, size_t len);
void parts_arrival(Endpoint* ep, uint32_t missed);
void parts_stats(Endpoint* ep, SessionStats* out);
// Unregisters every part and runs the on_destroy hooks; the lock is not held.
void parts_destroy(Endpoint* ep);
// The part the sending pass pulls from, or null.
PartSlot* parts_puller(Endpoint* ep);
void parts_tick(Endpoint* ep, uint64_t now);
void parts_link(Endpoint* ep, bool up, uint64_t now);
void parts_reset(Endpoint* ep);
// The earliest deadline a part gave, 0 when none did.
uint64_t parts_next_deadline(const Endpoint* ep);

}  // namespace kvx
