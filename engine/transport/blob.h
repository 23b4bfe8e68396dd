#pragma once
// Messages of up to 1 MiB (texts, offers, the applications' own data) made reliable by their own
// acknowledgements: one message in flight per direction, sent in pieces of 1000 bytes, each piece
// acknowledged, unacknowledged pieces repeated, the message given up after 20 s.
#include <cstddef>
#include <cstdint>

#include "reader.h"

struct Endpoint;

namespace kvx {

constexpr uint64_t kBlobGiveUpUs = 20'000'000;
constexpr int kBlobPiecesPerStep = 24;

// The pieces of a message of `total` bytes (one empty piece for an empty message).
uint32_t blob_piece_count(uint64_t total);

// Ends the message in flight (noting it as replaced) and begins a new one; returns its number, or 0
// when the memory cannot be had. Caller holds the lock and wakes the thread.
uint32_t sess_blob_start(Endpoint* ep, uint8_t kind, const uint8_t* data, size_t len, uint64_t now);
// Sender's timer step on both sides: gives the message up after 20 s, else queues due pieces.
void blob_give_up(Endpoint* ep, uint64_t now);
void blob_on_piece(Endpoint* ep, Reader& body);
void blob_on_ack(Endpoint* ep, Reader& body);
// Frees the message in flight.
void blob_out_end(Endpoint* ep);
// Frees the message being assembled.
void blob_in_clear(Endpoint* ep);
// Raises the offer watermark to the newest message number received and drops an assembly of `kind`.
void blob_drop_incoming(Endpoint* ep, uint8_t kind);
// 0 in flight, 1 delivered, -2 replaced, -1 otherwise.
int blob_state(const Endpoint* ep, uint32_t number);

}  // namespace kvx
