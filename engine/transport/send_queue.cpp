#include "send_queue.h"

#include <cstring>
#include <new>

#include "wire.h"

namespace kvx {

QueuedRecord* record_new(size_t length) {
  void* mem = ::operator new(sizeof(QueuedRecord) + length, std::nothrow);
  if (!mem) return nullptr;
  auto* r = new (mem) QueuedRecord();
  r->length = static_cast<uint16_t>(length);
  return r;
}

void record_free(QueuedRecord* r) {
  if (!r) return;
  r->~QueuedRecord();
  ::operator delete(r);
}

QueuedRecord* record_make(uint8_t kind, const uint8_t* body, size_t body_len) {
  if (body_len > kMaxRecordBody) return nullptr;
  QueuedRecord* r = record_new(kRecordHeader + body_len);
  if (!r) return nullptr;
  uint8_t* p = r->bytes();
  p[0] = kind;
  put_u16(p + 1, static_cast<uint16_t>(body_len));
  if (body_len) std::memcpy(p + kRecordHeader, body, body_len);
  return r;
}

void queue_push(SendQueue& q, QueuedRecord* r) {
  r->next = nullptr;
  if (q.tail)
    q.tail->next = r;
  else
    q.head = r;
  q.tail = r;
  q.bytes += r->length;
  ++q.count;
}

void queue_insert_after(SendQueue& q, QueuedRecord* after, QueuedRecord* r) {
  QueuedRecord*& link = after ? after->next : q.head;
  r->next = link;
  link = r;
  if (q.tail == after) q.tail = r;
  q.bytes += r->length;
  ++q.count;
}

QueuedRecord* queue_pop(SendQueue& q) {
  QueuedRecord* r = q.head;
  if (!r) return nullptr;
  q.head = r->next;
  if (!q.head) q.tail = nullptr;
  q.bytes -= r->length;
  --q.count;
  r->next = nullptr;
  return r;
}

void queue_clear(SendQueue& q) {
  while (QueuedRecord* r = queue_pop(q)) record_free(r);
}

}  // namespace kvx
