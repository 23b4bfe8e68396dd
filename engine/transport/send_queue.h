#pragma once
// The four send queues: singly linked lists of queued records that the sending pass drains.
#include <cstddef>
#include <cstdint>

namespace kvx {

enum QueueId : int { kQueueUrgent = 0, kQueueRetransmit = 1, kQueueMedia = 2, kQueueBlob = 3, kQueueCount = 4 };

// One record waiting to be sealed, or (for a retransmission) a stored datagram waiting to be sent
// again as it is. The bytes follow the header in the same allocation.
struct QueuedRecord {
  QueuedRecord* next = nullptr;
  uint64_t deadline = 0;  // 0: none
  int64_t frame = -1;     // video frame number, -1 when not a video fragment
  uint16_t length = 0;    // record bytes (header included), or the stored datagram's length
  bool retransmission = false;
  uint64_t repeats = 0;   // the packet number a retransmission repeats
  bool reliable = false;  // travels alone; its sealed datagram is kept for repair
  bool blob_piece = false;
  uint32_t blob_message = 0;
  uint16_t blob_index = 0;

  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(this + 1); }
};

// nullptr when the memory cannot be had.
QueuedRecord* record_new(size_t length);
void record_free(QueuedRecord* r);
// A record [kind][u16 length][body]; nullptr when too large for one packet or out of memory.
QueuedRecord* record_make(uint8_t kind, const uint8_t* body, size_t body_len);

struct SendQueue {
  QueuedRecord* head = nullptr;
  QueuedRecord* tail = nullptr;
  uint64_t bytes = 0;
  uint32_t count = 0;
};

void queue_push(SendQueue& q, QueuedRecord* r);
QueuedRecord* queue_pop(SendQueue& q);
// Puts r right after `after`, a record of q (at the head when `after` is nullptr).
void queue_insert_after(SendQueue& q, QueuedRecord* after, QueuedRecord* r);
void queue_clear(SendQueue& q);
// Removes (and frees) every record for which drop(record) is true.
template <class Pred>
void queue_remove_if(SendQueue& q, Pred drop) {
  QueuedRecord** link = &q.head;
  QueuedRecord* prev = nullptr;
  while (*link) {
    QueuedRecord* r = *link;
    if (drop(*r)) {
      *link = r->next;
      q.bytes -= r->length;
      --q.count;
      record_free(r);
    } else {
      prev = r;
      link = &r->next;
    }
  }
  q.tail = prev;
}

}  // namespace kvx
