#pragma once
// The handshake on the endpoint: the dispatch of types 0x40-0x7F, the host's handling of a hello and
// of a confirmation, the viewer's handling of the answer, the OK, a refusal and the waiting
// datagram. Everything runs on the network thread under the endpoint lock, except the viewer's
// password hashing, which runs on the network thread with the lock released.
#include <cstddef>
#include <cstdint>

#include "conn.h"
#include "requests.h"

struct Endpoint;

namespace kvx {

// Called by the datagram dispatch for types 0x40 to 0x7F.
void hs_on_datagram(Endpoint* ep, ConnRecord& c, const uint8_t* d, size_t n, const Addr& from, uint64_t now);

// Host.
void net_on_hello(Endpoint* ep, RequestSlot& slot, const uint8_t* d, size_t n, const Addr& from, uint64_t now);
// `slot` is null for the session record.
void net_on_confirm(Endpoint* ep, ConnRecord& c, RequestSlot* slot, const uint8_t* d, size_t n, const Addr& from,
                    uint64_t now);
// Sends a 0x44 refusal with the session's route record.
void net_send_refusal(Endpoint* ep, const Addr& to, uint64_t conn_id, uint8_t reason, uint32_t value);
// The numeric id a host puts in its answer: its id, or 0 while it uses rotating addresses that the
// rendezvous server knows.
uint64_t hs_host_id_to_send(Endpoint* ep);

// Viewer.
void net_on_host_answer(Endpoint* ep, const uint8_t* d, size_t n, const Addr& from, uint64_t now);
// Hashes the password for an answer that asked for it, with the lock released, then goes on with
// that answer when the attempt is still the same. The network thread calls it after each round,
// without holding the lock.
void hs_run_pending_hash(Endpoint* ep);
// Tests only: called on the network thread right before the viewer's password hash, lock released.
extern void (*hs_hash_probe)(Endpoint* ep);

}  // namespace kvx
