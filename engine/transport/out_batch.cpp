#include "out_batch.h"

#include <cstring>

#include "endpoint.h"
#include "packet.h"

namespace kvx {
namespace {

void send_gathered(Endpoint* ep, OutBatch& b) {
  if (b.count == 0) return;
  NetIo::Outgoing items[OutBatch::kCapacity];
  bool took[OutBatch::kCapacity] = {};
  for (size_t i = 0; i < b.count; ++i) items[i] = NetIo::Outgoing{b.entries[i].to, b.bytes[i], b.entries[i].len};
  if (ep->io) ep->io->send_batch(items, b.count, took);
  const size_t count = b.count;
  b.count = 0;
  for (size_t i = 0; i < count; ++i)
    if (took[i] && b.entries[i].noted) sess_note_taken(ep, b.entries[i].note, b.entries[i].len);
}

}  // namespace

void out_batch_open(Endpoint* ep) {
  if (ep->out) ep->out->open = true;
}

void out_batch_flush(Endpoint* ep) {
  if (!ep->out) return;
  ep->out->open = false;
  send_gathered(ep, *ep->out);
}

bool out_batch_add(Endpoint* ep, const Addr& to, const uint8_t* d, size_t n, const TakenNote* note) {
  OutBatch* b = ep->out;
  if (!b || !b->open) return false;
  if (n > kMaxDatagram) {
    send_gathered(ep, *b);
    return false;
  }
  if (b->count == OutBatch::kCapacity) send_gathered(ep, *b);
  OutBatch::Entry& e = b->entries[b->count];
  e.to = to;
  e.len = static_cast<uint16_t>(n);
  e.noted = note != nullptr;
  e.note = note ? *note : TakenNote{};
  std::memcpy(b->bytes[b->count], d, n);
  ++b->count;
  return true;
}

}  // namespace kvx
