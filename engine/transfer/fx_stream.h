#pragma once
// One receive stream: the pulling side of one item. It asks for 64 KiB pieces, keeps as many bytes
// in flight as its measured rate and the round-trip time call for, stores data (in any order) in a
// ring (4 MiB), asks again for what does not come in time, and gives up after 30 s without data.
// The functions here work on the stream alone with `now` and `rtt` handed in; the engine
// (fx_stream_ops.cpp) holds the slots, the lock and the readers.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kvx {

constexpr int kFxStreamSlots = 16;
constexpr int kFxMaxRanges = 64;
constexpr int kFxMaxOutstanding = 256;
constexpr uint64_t kFxPiece = 65'536;
// The ring is 4 MiB unless the build sets QUIL_FX_RING_BYTES: the fuzz build makes it small, since
// each of its inputs opens fresh streams and would otherwise spend the run allocating their rings.
#ifndef QUIL_FX_RING_BYTES
#define QUIL_FX_RING_BYTES 4'194'304
#endif
constexpr uint64_t kFxRing = QUIL_FX_RING_BYTES;
static_assert(kFxRing >= 2 * kFxPiece, "the ring holds at least two pieces");
constexpr uint64_t kFxGiveUpUs = 30'000'000;
constexpr uint64_t kFxUnknownEnd = ~0ull;

struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;
};

struct Outstanding {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t sent = 0;
  // µs the bytes asked before it and not yet here took at the measured rate when it was asked: the
  // other side serves asks in order, so its data cannot come sooner.
  uint64_t wait = 0;
  int32_t tries = 0;
};

struct ReceiveStream {
  int32_t number = 0;  // > 0 while in use
  uint64_t generation = 0;
  uint32_t kinds = 0;
  int32_t stop_pending = 0;
  int32_t prefetch = 0;
  uint32_t offer = 0;
  uint32_t item = 0;
  uint64_t start = 0;
  uint64_t read = 0;
  uint64_t contiguous = 0;
  uint64_t next = 0;
  uint64_t end = kFxUnknownEnd;
  uint64_t size_hint = 0;
  // The listed size when the puller knows it: nothing is asked for or kept past it, and bytes
  // beyond it fail the stream (code 22).
  uint64_t limit = kFxUnknownEnd;
  std::unique_ptr<uint8_t[]> ring;
  ByteRange ranges[kFxMaxRanges];
  int range_count = 0;
  Outstanding outstanding[kFxMaxOutstanding];
  int outstanding_count = 0;
  int32_t code = 0;
  uint32_t closed = 0;
  int32_t readers = 0;
  uint64_t opened = 0;
  uint64_t last_data = 0;
  uint64_t window_start = 0;
  uint64_t window_bytes = 0;
  double rate = 0;
  int32_t done_logged = 0;
};

// Resets every field for a fresh stream from `start` (the ring stays as it is).
void fx_stream_reset(ReceiveStream& s, uint32_t offer, uint32_t item, uint64_t start, uint64_t now);
// Bounds the stream by the item's listed size; a stream already at it has ended.
void fx_stream_set_limit(ReceiveStream& s, uint64_t limit);
// Stores one data record; returns the bytes that were new. Bytes past the limit fail the stream
// (code 22) and are not kept; reaching the limit ends it, flagged or not.
uint64_t fx_stream_store(ReceiveStream& s, uint64_t offset, const uint8_t* data, size_t n, bool last, uint64_t now);
// Drops what is buffered and asked for (a mask change).
void fx_stream_forget(ReceiveStream& s);

// One request to send: [start, start + length).
struct PieceAsk {
  uint64_t start = 0;
  uint32_t length = 0;
};

// Rate window, give-up, asking again and asking for more. Returns false when the stream gave up
// (code set to 21); the requests to send are appended to `asks`.
bool fx_stream_ask(ReceiveStream& s, uint64_t now, double rtt, std::vector<PieceAsk>& asks);
// The bytes the stream lets be in flight beyond what it holds.
uint64_t fx_stream_window(double rate, double rtt);
// Copies up to `length` buffered bytes out; returns the count.
uint64_t fx_stream_take(ReceiveStream& s, uint8_t* out, uint64_t length);

}  // namespace kvx
