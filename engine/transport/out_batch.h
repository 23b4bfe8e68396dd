#pragma once
// The datagrams of one sending pass, handed to the socket together. A pass sends dozens of datagrams
// and a call into the system costs more than the datagram it carries, so while a batch is open
// net_sendto copies each datagram here, and out_batch_flush gives them all to the socket at once, in
// the order they were made.
//
// Nothing else changes: each datagram is sent as it would have been alone, a refused one does not
// stop the ones after it, the counters move when the datagram is made, and what waits on a datagram
// being taken (the host's delivery ring) is settled at the flush, before the pass returns.
//
//   out_batch_open(ep);
//   ...sess_seal_send(ep, rec, now)...   // gathered
//   out_batch_flush(ep);                 // sent
//
// Network thread, endpoint lock held throughout.
#include <cstddef>
#include <cstdint>

#include "netaddr.h"
#include "wire.h"

struct Endpoint;

namespace kvx {

// Settled when the socket takes a host's session datagram (packet.h).
struct TakenNote {
  uint64_t pn = 0;
  uint64_t now = 0;
};

struct OutBatch {
  // Datagrams gathered before a flush; a full batch is sent at once and the pass goes on gathering.
  static constexpr size_t kCapacity = 64;
  struct Entry {
    Addr to;
    uint16_t len = 0;
    bool noted = false;
    TakenNote note;
  };
  bool open = false;
  size_t count = 0;
  Entry entries[kCapacity];
  uint8_t bytes[kCapacity][kMaxDatagram];
};

// Until out_batch_flush, net_sendto gathers instead of sending.
void out_batch_open(Endpoint* ep);
// Sends what was gathered, settles its notes and closes the batch.
void out_batch_flush(Endpoint* ep);
// True when the datagram was gathered: a batch is open and the datagram fits a slot. A longer one
// is sent by the caller after what was gathered before it.
bool out_batch_add(Endpoint* ep, const Addr& to, const uint8_t* d, size_t n, const TakenNote* note);

}  // namespace kvx
