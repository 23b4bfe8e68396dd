#include "parts.h"

#include "app_calls.h"
#include "blob.h"
#include "endpoint.h"
#include "session.h"

namespace kvx {
namespace {

// Kinds the transport reads itself: no part may take them.
bool transport_kind(uint8_t kind) { return (kind >= kRecVideo && kind <= kRecPeerEnded) || (kind >= kRecText && kind <= kRecBlobAck); }

bool kinds_overlap(const PartHooks& a, const PartHooks& b) {
  if (a.first_kind == 0 || b.first_kind == 0) return false;
  return a.first_kind <= b.last_kind && b.first_kind <= a.last_kind;
}

bool kinds_free(const Endpoint* ep, const PartHooks& h) {
  if (h.first_kind == 0 && h.last_kind == 0) return true;
  if (h.first_kind == 0 || h.last_kind < h.first_kind) return false;
  for (unsigned k = h.first_kind; k <= h.last_kind; ++k)
    if (transport_kind(static_cast<uint8_t>(k))) return false;
  for (const PartSlot& p : ep->parts)
    if (p.self && kinds_overlap(p.hooks, h)) return false;
  return true;
}

// A blob kind no other part takes (texts are the transport's), and at most one part that pulls.
bool extras_free(const Endpoint* ep, const PartHooks& h) {
  if (h.blob_kind == 1) return false;
  for (const PartSlot& p : ep->parts) {
    if (!p.self) continue;
    if (h.blob_kind != 0 && p.hooks.blob_kind == h.blob_kind) return false;
    if (h.on_pull && p.hooks.on_pull) return false;
  }
  return true;
}

PartSlot* slot_of(Endpoint* ep, const void* self) {
  for (PartSlot& p : ep->parts)
    if (p.self && p.self == self) return &p;
  return nullptr;
}

}  // namespace

bool parts_on_record(Endpoint* ep, uint8_t kind, const Reader& body, int64_t delay, uint64_t now) {
  for (const PartSlot& p : ep->parts) {
    if (!p.self || p.hooks.first_kind == 0 || kind < p.hooks.first_kind || kind > p.hooks.last_kind) continue;
    if (p.hooks.on_record) {
      ep->record_delay = delay;
      p.hooks.on_record(p.self, kind, body.here(), body.remaining(), now);
      ep->record_delay = -1;
    }
    return true;
  }
  return false;
}

bool parts_on_blob(Endpoint* ep, uint8_t kind, const uint8_t* data, size_t len) {
  for (const PartSlot& p : ep->parts) {
    if (!p.self || p.hooks.blob_kind == 0 || p.hooks.blob_kind != kind) continue;
    if (p.hooks.on_blob) p.hooks.on_blob(p.self, data, len);
    return true;
  }
  return false;
}

void parts_arrival(Endpoint* ep, uint32_t missed) {
  for (const PartSlot& p : ep->parts)
    if (p.self && p.hooks.on_arrival) p.hooks.on_arrival(p.self, missed);
}

void parts_stats(Endpoint* ep, SessionStats* out) {
  for (const PartSlot& p : ep->parts)
    if (p.self && p.hooks.on_stats) p.hooks.on_stats(p.self, out);
}

void parts_destroy(Endpoint* ep) {
  for (PartSlot& p : ep->parts) {
    const PartSlot was = p;
    p = PartSlot{};
    if (was.self && was.hooks.on_destroy) was.hooks.on_destroy(was.self);
  }
}

PartSlot* parts_puller(Endpoint* ep) {
  for (PartSlot& p : ep->parts)
    if (p.self && p.hooks.on_pull && p.hooks.pull_rate) return &p;
  return nullptr;
}

// A hook may unregister parts (itself or another) or register one: each slot is read afresh.
void parts_tick(Endpoint* ep, uint64_t now) {
  for (PartSlot& p : ep->parts) {
    if (!p.self) continue;
    void* self = p.self;
    const uint64_t due = p.hooks.on_tick ? p.hooks.on_tick(self, now) : 0;
    if (p.self == self) p.deadline = due;
  }
}

void parts_link(Endpoint* ep, bool up, uint64_t now) {
  for (PartSlot& p : ep->parts)
    if (p.self && p.hooks.on_link) p.hooks.on_link(p.self, up, now);
}

void parts_reset(Endpoint* ep) {
  for (PartSlot& p : ep->parts)
    if (p.self && p.hooks.on_reset) p.hooks.on_reset(p.self);
}

uint64_t parts_next_deadline(const Endpoint* ep) {
  uint64_t earliest = 0;
  for (const PartSlot& p : ep->parts)
    if (p.self && p.deadline && (earliest == 0 || p.deadline < earliest)) earliest = p.deadline;
  return earliest;
}

int part_register(Endpoint* ep, const PartHooks& hooks, void* self) {
  if (!ep || !self) return -1;
  {
    Lock lock(ep->lock);
    PartSlot* free_slot = nullptr;
    for (PartSlot& p : ep->parts) {
      if (p.self == self) return -1;
      if (!p.self && !free_slot) free_slot = &p;
    }
    if (!free_slot || !kinds_free(ep, hooks) || !extras_free(ep, hooks)) return -1;
    *free_slot = PartSlot{hooks, self, 0};
  }
  ep_wake(ep);  // its first round comes at once
  return 0;
}

void part_unregister(Endpoint* ep, void* self) {
  if (!ep || !self) return;
  Lock lock(ep->lock);
  for (PartSlot& p : ep->parts)
    if (p.self == self) p = PartSlot{};
}

size_t part_queue_record(Endpoint* ep, PartQueue queue, uint8_t kind, const uint8_t* body, size_t len,
                         bool reliable) {
  return sess_queue_record(ep, static_cast<int>(queue), kind, body, len, reliable ? 1 : 0);
}

void part_report(Endpoint* ep, uint32_t kind, const char* text) { ep_report(ep, kind, "%s", text ? text : ""); }

uint64_t part_session_id(const Endpoint* ep) { return ep->up() ? ep->session_id : 0; }

bool part_is_host(const Endpoint* ep) { return ep->is_host(); }

double part_srtt_us(const Endpoint* ep) { return ep->s.rtt.srtt; }

int64_t part_record_delay(const Endpoint* ep) { return ep->record_delay; }

uint32_t part_send_blob(Endpoint* ep, uint8_t kind, const uint8_t* data, size_t len) {
  if (!ep->up() || kind <= 1 || (len && !data)) return 0;
  return sess_blob_start(ep, kind, data, len, clock_now_us());
}

void part_drop_queued(Endpoint* ep, void* self) {
  const PartSlot* p = slot_of(ep, self);
  if (!p) return;
  const PartHooks h = p->hooks;
  if (h.blob_kind) blob_drop_incoming(ep, h.blob_kind);
  const BlobOut& b = ep->s.blob_out;
  const bool blob_out = h.blob_kind && b.in_flight && b.kind == h.blob_kind;
  const uint32_t blob_number = b.number;
  for (SendQueue& q : ep->queues)
    queue_remove_if(q, [&](const QueuedRecord& r) {
      const bool own = h.first_kind != 0 && !r.retransmission && r.length > 0 && r.bytes()[0] >= h.first_kind &&
                       r.bytes()[0] <= h.last_kind;
      return own || (blob_out && r.blob_piece && r.blob_message == blob_number);
    });
  if (blob_out) blob_out_end(ep);
}

bool part_app_offer(Endpoint* ep, const TransferOffer* offer) { return app_offer(ep, offer); }

void part_app_transfer(Endpoint* ep, uint32_t offer, uint64_t sent, uint64_t total) {
  app_transfer(ep, offer, sent, total);
}

void part_app_file_access(Endpoint* ep, int on) { app_file_access(ep, on); }

void part_lock(Endpoint* ep) { ep->lock.lock(); }

void part_unlock(Endpoint* ep) { ep->lock.unlock(); }

void part_wake(Endpoint* ep) { ep_wake(ep); }

}  // namespace kvx
