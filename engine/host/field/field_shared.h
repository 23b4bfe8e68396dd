#pragma once
// What the field thread shares with the control dispatcher: its run flag and wake event, the ids of
// waiting "field?" requests and the pending "inspect?" value. The queue and the pending value are
// guarded by the host lock (HostCore::lock); the flag is atomic and the event auto-reset.
#include <atomic>
#include <cstdint>

#include "quil/base/event.h"

namespace kvx::host {

inline constexpr int kFieldQueueSize = 4;

struct FieldShared {
  std::atomic<int> run{0};
  quil::Event wake{quil::Event::Reset::automatic};
  // Under the host lock.
  char ids[kFieldQueueSize][24] = {};
  int32_t count = 0;
  char pending[64] = {};
};

// Under the host lock: appends an id (its first word, at most 23 bytes); false when four wait.
bool field_queue_push(FieldShared& f, const char* value);
// Under the host lock: takes the oldest id into `id`; the number that waited before.
int field_queue_take(FieldShared& f, char id[24]);
// Under the host lock: the pending inspection becomes `value` (at most 63 bytes).
void field_set_pending(FieldShared& f, const char* value);
// Under the host lock: takes the pending inspection; false when none.
bool field_take_pending(FieldShared& f, char out[64]);
// Under the host lock: forgets the waiting requests (the drive ended).
void field_clear(FieldShared& f);

}  // namespace kvx::host
