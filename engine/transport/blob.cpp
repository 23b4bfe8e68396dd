#include "blob.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "app_calls.h"
#include "elapsed.h"
#include "endpoint.h"
#include "log.h"
#include "session.h"

namespace kvx {
namespace {

constexpr size_t kPieceHeader = 13;

struct FreeBytes {
  void operator()(uint8_t* p) const { std::free(p); }
};

// Signed distance between two message numbers, so that counting past 2^32 keeps the order.
int32_t newer_by(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

void ring_add(NumberRing& r, uint32_t number) {
  r.numbers[r.pos] = number;
  r.pos = (r.pos + 1) % kBlobRing;
  if (r.count < kBlobRing) ++r.count;
}

bool ring_has(const NumberRing& r, uint32_t number) {
  for (uint32_t i = 0; i < r.count; ++i)
    if (r.numbers[i] == number) return true;
  return false;
}

void queue_piece(Endpoint* ep, uint16_t index) {
  BlobOut& b = ep->s.blob_out;
  const uint32_t offset = index * kBlobPieceBytes;
  const uint32_t len = index + 1 < b.piece_count ? kBlobPieceBytes : b.total - offset;
  uint8_t body[kPieceHeader + kBlobPieceBytes];
  put_u32(body, b.number);
  body[4] = b.kind;
  put_u16(body + 5, index);
  put_u16(body + 7, b.piece_count);
  put_u32(body + 9, b.total);
  if (len) std::memcpy(body + kPieceHeader, b.data + offset, len);
  QueuedRecord* r = record_make(kRecBlobPiece, body, kPieceHeader + len);
  if (!r) return;
  r->blob_piece = true;
  r->blob_message = b.number;
  r->blob_index = index;
  queue_push(ep->queues[kQueueBlob], r);
  b.queued[index] = 1;
}

// Ends the message in flight and takes its pieces still waiting out of the queue, so that they
// neither count as queued bytes nor take a turn of the sending pass.
void finish_out(Endpoint* ep) {
  const uint32_t number = ep->s.blob_out.number;
  queue_remove_if(ep->queues[kQueueBlob],
                  [number](const QueuedRecord& r) { return r.blob_piece && r.blob_message == number; });
  blob_out_end(ep);
}

void send_ack(Endpoint* ep, uint32_t number, uint16_t index) {
  uint8_t body[6];
  put_u32(body, number);
  put_u16(body + 4, index);
  sess_queue_record(ep, kQueueUrgent, kRecBlobAck, body, sizeof body, 0);
}

}  // namespace

uint32_t blob_piece_count(uint64_t total) {
  return total == 0 ? 1 : static_cast<uint32_t>((total + kBlobPieceBytes - 1) / kBlobPieceBytes);
}

void blob_out_end(Endpoint* ep) {
  BlobOut& b = ep->s.blob_out;
  std::free(b.data);
  std::free(b.acked);
  std::free(b.queued);
  std::free(b.sent_at);
  b = BlobOut{};
}

void blob_in_clear(Endpoint* ep) {
  BlobIn& in = ep->s.rel.in;
  std::free(in.data);
  std::free(in.received);
  in.data = in.received = nullptr;
  in.assembling = 0;
  in.received_count = 0;
}

uint32_t sess_blob_start(Endpoint* ep, uint8_t kind, const uint8_t* data, size_t len, uint64_t now) {
  BlobOut& b = ep->s.blob_out;
  if (len > kBlobMaxBytes) return 0;
  if (b.in_flight) {
    ring_add(ep->s.rel.replaced, b.number);
    finish_out(ep);
  }
  const uint32_t pieces = blob_piece_count(len);
  auto* copy = static_cast<uint8_t*>(std::malloc(len ? len : 1));
  auto* acked = static_cast<uint8_t*>(std::calloc(pieces, 1));
  auto* queued = static_cast<uint8_t*>(std::calloc(pieces, 1));
  auto* sent_at = static_cast<uint64_t*>(std::calloc(pieces, sizeof(uint64_t)));
  if (!copy || !acked || !queued || !sent_at) {
    std::free(copy);
    std::free(acked);
    std::free(queued);
    std::free(sent_at);
    return 0;
  }
  if (len) std::memcpy(copy, data, len);
  uint32_t number = ++ep->blob_counter;
  if (number == 0) number = ++ep->blob_counter;  // 0 is never a message number
  b.in_flight = 1;
  b.number = number;
  b.kind = kind;
  b.data = copy;
  b.total = static_cast<uint32_t>(len);
  b.piece_count = static_cast<uint16_t>(pieces);
  b.remaining = static_cast<uint16_t>(pieces);
  b.acked = acked;
  b.queued = queued;
  b.sent_at = sent_at;
  b.start = now;
  return number;
}

void blob_give_up(Endpoint* ep, uint64_t now) {
  BlobOut& b = ep->s.blob_out;
  if (!b.in_flight) return;
  if (since(now, b.start) > kBlobGiveUpUs) {
    finish_out(ep);
    return;
  }
  const double retry = std::max(60'000.0, 1.5 * ep->s.rtt.srtt + 20'000);
  int queued = 0;
  for (uint16_t i = 0; i < b.piece_count && queued < kBlobPiecesPerStep; ++i) {
    if (b.acked[i] || b.queued[i]) continue;
    if (b.sent_at[i] != 0 && static_cast<double>(since(now, b.sent_at[i])) < retry) continue;
    queue_piece(ep, i);
    ++queued;
  }
}

void blob_on_ack(Endpoint* ep, Reader& r) {
  const uint32_t number = reader_read_u32(r);
  const uint16_t index = reader_read_u16(r);
  BlobOut& b = ep->s.blob_out;
  if (r.error || !b.in_flight || number != b.number || index >= b.piece_count || b.acked[index]) return;
  b.acked[index] = 1;
  if (--b.remaining == 0) {
    ring_add(ep->s.rel.delivered, b.number);
    finish_out(ep);
  }
}

void blob_on_piece(Endpoint* ep, Reader& r) {
  const uint32_t number = reader_read_u32(r);
  const uint8_t kind = reader_read_u8(r);
  const uint16_t index = reader_read_u16(r);
  const uint16_t count = reader_read_u16(r);
  const uint32_t total = reader_read_u32(r);
  if (r.error) return;
  const size_t len = r.remaining();
  const uint8_t* piece = r.here();
  if (count == 0 || index >= count || total > kBlobMaxBytes || len > kBlobPieceBytes) return;
  if (count != blob_piece_count(total)) return;
  const size_t want = index + 1u < count ? kBlobPieceBytes : total - static_cast<size_t>(index) * kBlobPieceBytes;
  if (len != want) return;

  BlobIn& in = ep->s.rel.in;
  bool ignore = kind == 5 && in.watermark_set && newer_by(number, in.offer_watermark) < 1;
  // Message numbers only grow within a session: a late piece of a message delivered already, or of
  // one older than the message being assembled, must neither deliver that message a second time nor
  // throw away the newer assembly, whose acknowledged pieces would never come again.
  if (in.any_delivered && newer_by(number, in.last_delivered) <= 0) ignore = true;
  if (in.assembling && newer_by(number, in.number) < 0) ignore = true;
  const bool same = in.assembling && in.number == number;
  if (same && (kind != in.kind || count != in.piece_count || total != in.total)) ignore = true;

  uint8_t* data = nullptr;
  uint8_t* received = nullptr;
  if (!ignore && !same) {
    // Allocated before the acknowledgement: a piece that cannot be kept is not acknowledged, so the
    // sender repeats it instead of believing it delivered.
    data = static_cast<uint8_t*>(std::malloc(total + 1u));
    received = static_cast<uint8_t*>(std::calloc(count, 1));
    if (!data || !received) {
      std::free(data);
      std::free(received);
      return;
    }
  }
  send_ack(ep, number, index);
  if (ignore) return;
  if (!same) {
    blob_in_clear(ep);
    in.assembling = 1;
    in.number = number;
    in.kind = kind;
    in.piece_count = count;
    in.total = total;
    in.data = data;
    in.received = received;
    in.received_count = 0;
  }
  if (in.received[index]) return;
  if (len) std::memcpy(in.data + static_cast<size_t>(index) * kBlobPieceBytes, piece, len);
  in.received[index] = 1;
  if (++in.received_count < in.piece_count) return;

  // Complete. The buffer leaves the session state before any callback runs: a callback may end the
  // session, whose reset would otherwise free it under the callback's feet.
  std::unique_ptr<uint8_t, FreeBytes> message(in.data);
  std::free(in.received);
  in.data = in.received = nullptr;
  in.assembling = 0;
  in.received_count = 0;
  in.any_delivered = 1;
  in.last_delivered = number;
  message.get()[total] = 0;
  if (kind == 1) {
    app_text(ep, reinterpret_cast<const char*>(message.get()));
  } else if (!parts_on_blob(ep, kind, message.get(), total)) {
    app_blob(ep, kind, message.get(), total);
  }
}

void blob_drop_incoming(Endpoint* ep, uint8_t kind) {
  BlobIn& in = ep->s.rel.in;
  bool have = false;
  uint32_t newest = 0;
  if (in.any_delivered) {
    newest = in.last_delivered;
    have = true;
  }
  if (in.assembling && (!have || newer_by(in.number, newest) > 0)) {
    newest = in.number;
    have = true;
  }
  if (have && (!in.watermark_set || newer_by(newest, in.offer_watermark) > 0)) {
    in.offer_watermark = newest;
    in.watermark_set = 1;
  }
  if (in.assembling && in.kind == kind) blob_in_clear(ep);
}

int blob_state(const Endpoint* ep, uint32_t number) {
  if (number == 0) return -1;
  const BlobOut& b = ep->s.blob_out;
  if (b.in_flight && b.number == number) return 0;
  if (ring_has(ep->s.rel.delivered, number)) return 1;
  if (ring_has(ep->s.rel.replaced, number)) return -2;
  return -1;
}

}  // namespace kvx
