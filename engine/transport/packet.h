#pragma once
// Datagrams: the dispatcher, session packets (receive and seal), the round-trip estimator and the one
// place datagrams leave the socket.
#include <cstddef>
#include <cstdint>

#include "conn.h"
#include "out_batch.h"
#include "reader.h"
#include "send_queue.h"

struct Endpoint;

namespace kvx {

void net_on_datagram(Endpoint* ep, const uint8_t* d, size_t n, const Addr& from, uint64_t now);
void net_on_session_data(Endpoint* ep, const uint8_t* d, size_t n, const Addr& from, uint64_t now);
// Seals and sends one queued record (with small urgent records that fit beside it), or re-sends a
// stored datagram. The caller frees `rec`.
void sess_seal_send(Endpoint* ep, QueuedRecord* rec, uint64_t now);
// Seals one finished plaintext (sender clock and records) with the next packet number and sends it.
// Returns the datagram length, 0 when nothing was sent.
size_t sess_send_plaintext(Endpoint* ep, uint8_t* datagram, size_t plaintext_len, uint64_t now, bool reliable);
// Sends one datagram, or gathers it into the open batch (out_batch.h). `taken`, when given, is
// settled (sess_note_taken) once the socket has taken the whole datagram.
void net_sendto(Endpoint* ep, ConnRecord& c, const Addr& to, const uint8_t* d, size_t n,
                const TakenNote* taken = nullptr);
// The host's record of a session datagram of n bytes the socket took: its delivery ring entry.
void sess_note_taken(Endpoint* ep, const TakenNote& note, size_t n);

void sess_on_pong(Endpoint* ep, Reader& r, const Addr& from, uint64_t rx_time);
void rtt_commit_sample(Endpoint* ep);
void rtt_drop_sample(Endpoint* ep);

// The frame wait limit: 1.6 srtt + 12 ms, within 30..250 ms (µs).
double frame_wait_limit(const Endpoint* ep);

// A time of the peer's clock (µs) on this side's clock: minus the clock-offset estimate, held within
// the range of int64 (the peer may send any 64-bit value).
int64_t peer_time_to_local(const Endpoint* ep, uint64_t peer_us);

}  // namespace kvx
