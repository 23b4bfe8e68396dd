// Receive streams inside the engine: opening, reading, closing, storing data and item ends, and
// the periodic step that asks for more.
#include <chrono>
#include <new>

#include "fx_state.h"
#include "korvex/log.h"
#include "korvex/wire_bytes.h"

namespace kvx {
namespace {

void send_stop(FxEngine* fx, const ReceiveStream& s) {
  uint8_t body[8];
  put_u32(body, s.offer);
  put_u32(body + 4, s.item);
  fx_send_record(fx, kFxRecStop, body, sizeof body);
}

void send_request(FxEngine* fx, const ReceiveStream& s, const PieceAsk& ask) {
  uint8_t body[20];
  put_u32(body, s.offer);
  put_u32(body + 4, s.item);
  put_u64(body + 8, ask.start);
  put_u32(body + 16, ask.length);
  fx_send_record(fx, kFxRecRequest, body, sizeof body);
}

bool another_reader_of(FxEngine* fx, const ReceiveStream& s) {
  for (const ReceiveStream& o : fx->streams)
    if (&o != &s && o.number > 0 && !o.closed && o.code == 0 && o.generation == s.generation && o.offer == s.offer &&
        o.item == s.item)
      return true;
  return false;
}

void step_one(FxEngine* fx, ReceiveStream& s, uint64_t now, std::vector<PieceAsk>& asks) {
  if (s.generation != fx->generation) {
    s.code = kFxSessionEnded;
    s.stop_pending = 0;
    if (s.closed && s.readers == 0) fx_free_stream(s);
    return;
  }
  if (s.stop_pending) {
    send_stop(fx, s);
    s.stop_pending = 0;
  }
  if (s.closed) {
    if (!another_reader_of(fx, s)) send_stop(fx, s);
    if (s.readers == 0) fx_free_stream(s);
    return;
  }
  if (s.code) return;
  asks.clear();
  if (!fx_stream_ask(s, now, fx->rtt, asks)) {
    log_print("fx", "nothing came for 30 s: item %u not taken", s.item);
    fx->readers_wake.notify_all();
    return;
  }
  for (const PieceAsk& a : asks) send_request(fx, s, a);
}

}  // namespace

ReceiveStream* fx_find_stream(FxEngine* fx, int32_t number) {
  if (number <= 0) return nullptr;
  for (ReceiveStream& s : fx->streams)
    if (s.number == number) return &s;
  return nullptr;
}

void fx_free_stream(ReceiveStream& s) {
  s.ring.reset();
  s.number = 0;
  s.closed = 0;
  s.readers = 0;
}

int fx_open_stream_locked(FxEngine* fx, uint32_t offer, uint32_t item, uint64_t start, int prefetch, uint64_t now) {
  if (!fx->session_up || fx->stopping) return kFxErrSession;
  if (!fx_kinds_allowed(fx_peer_offer_kinds_locked(fx, offer), fx->allowed)) return kFxErrNotAllowed;
  ReceiveStream* slot = nullptr;
  for (ReceiveStream& s : fx->streams)
    if (s.number == 0) {
      slot = &s;
      break;
    }
  if (!slot && !prefetch) {
    // A stream opened ahead that nobody reads yet gives way; its bytes are asked for again later.
    for (ReceiveStream& s : fx->streams)
      if (s.prefetch && s.readers == 0) {
        slot = &s;
        break;
      }
  }
  if (!slot) return kFxErrFailed;
  const uint32_t kinds = fx_peer_offer_kinds_locked(fx, offer);
  if (!slot->ring) {
    slot->ring.reset(new (std::nothrow) uint8_t[kFxRing]);
    if (!slot->ring) {
      slot->number = 0;
      return kFxErrFailed;
    }
  }
  fx_stream_reset(*slot, offer, item, start, now);
  slot->generation = fx->generation;
  slot->kinds = kinds;
  slot->prefetch = prefetch;
  int32_t number = fx->next_stream + 1;
  if (number <= 0) number = 1;
  fx->next_stream = number;
  slot->number = number;
  return number;
}

int fx_open_stream(FxEngine* fx, uint32_t offer, uint32_t item, uint64_t start) {
  if (!fx) return kFxErrFailed;
  int rc;
  {
    FxLock lk(fx->lock);
    rc = fx_open_stream_locked(fx, offer, item, start, 0, clock_now_us());
  }
  if (rc > 0) fx_wake(fx);
  return rc;
}

void fx_release_stream(FxEngine* fx, ReceiveStream& s) {
  if ((fx->session_up && s.generation == fx->generation) || s.readers > 0)
    s.closed = 1;  // the next step sends the stop record and frees the slot
  else
    fx_free_stream(s);
  fx->readers_wake.notify_all();
}

int fx_close_stream(FxEngine* fx, int32_t stream) {
  if (!fx) return 0;
  {
    FxLock lk(fx->lock);
    if (ReceiveStream* s = fx_find_stream(fx, stream)) fx_release_stream(fx, *s);
  }
  fx_wake(fx);
  return 0;
}

int64_t fx_read(FxEngine* fx, int32_t stream, uint8_t* buffer, uint64_t length, uint32_t timeout_ms) {
  if (!fx) return kFxErrFailed;
  FxLock lk(fx->lock);
  ReceiveStream* held = fx_find_stream(fx, stream);
  if (held) held->readers++;
  fx->readers++;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int64_t result = kFxErrTimeout;
  bool handed = false;
  for (;;) {
    ReceiveStream* s = fx_find_stream(fx, stream);
    if (fx->stopping) {
      result = kFxErrSession;
    } else if (!s || s->closed) {
      result = kFxErrFailed;
    } else if (s->generation != fx->generation) {
      result = kFxErrSession;
    } else if (s->code == kFxNotAllowed) {
      result = kFxErrNotAllowed;
    } else if (s->contiguous > s->read && length > 0 && buffer) {
      result = static_cast<int64_t>(fx_stream_take(*s, buffer, length));
      handed = true;
    } else if (s->end != kFxUnknownEnd && s->read >= s->end) {
      const uint64_t took = s->read - s->start;
      if (!s->done_logged && took >= 1'048'576) {
        const double seconds = (clock_now_us() - s->opened) / 1e6;
        log_print("fx", "took %.1f MB in %.1f s (%.1f Mbit/s)", took / 1048576.0, seconds,
                  seconds > 0 ? took * 8 / seconds / 1e6 : 0.0);
      }
      s->done_logged = 1;
      result = 0;
    } else if (s->code) {
      result = -s->code;
    } else if (std::chrono::steady_clock::now() < deadline) {
      fx->readers_wake.wait_until(lk, deadline);
      continue;
    } else {
      result = kFxErrTimeout;
    }
    break;
  }
  if (held) {
    held->readers--;
    if (held->closed && held->readers == 0 && (!fx->session_up || held->generation != fx->generation))
      fx_free_stream(*held);
  }
  if (handed) {
    // The wake runs without the lock but while this call still counts as a reader: fx_destroy
    // waits for the readers, so neither the engine nor the endpoint behind the wake is gone yet.
    lk.unlock();
    fx_wake(fx);
    lk.lock();
  }
  fx->readers--;
  if (fx->stopping) fx->readers_wake.notify_all();
  return result;
}

int32_t fx_stream_code(FxEngine* fx, int32_t stream) {
  const ReceiveStream* s = fx_find_stream(fx, stream);
  return s ? s->code : 0;
}

void fx_on_data(FxEngine* fx, Reader& r, int64_t delay_sample, uint64_t now) {
  const uint32_t offer = reader_read_u32(r);
  const uint32_t item = reader_read_u32(r);
  const uint64_t offset = reader_read_u64(r);
  const uint8_t flags = reader_read_u8(r);
  if (r.error) return;
  const size_t n = r.remaining();
  const uint8_t* data = r.here();
  FeedbackSample& sample = fx->feedback.current;
  sample.bytes += n + 20;
  if (delay_sample >= 0) {
    sample.least_delay = std::min(sample.least_delay, static_cast<double>(delay_sample));
    sample.delay_samples++;
  }
  if (offset > ~0ull - n) return;
  for (ReceiveStream& s : fx->streams)
    if (s.number > 0 && s.code == 0 && !s.closed && s.offer == offer && s.item == item)
      fx->bytes_received += fx_stream_store(s, offset, data, n, flags & 1, now);
  fx->readers_wake.notify_all();
}

void fx_on_item_end(FxEngine* fx, Reader& r) {
  const uint32_t offer = reader_read_u32(r);
  const uint32_t item = reader_read_u32(r);
  const uint8_t code = reader_read_u8(r);
  if (r.error || code == 0) return;
  for (ReceiveStream& s : fx->streams)
    if (s.number > 0 && s.code == 0 && s.offer == offer && (item == kFxEveryItem || s.item == item)) s.code = code;
  fx->readers_wake.notify_all();
}

void fx_step_streams(FxEngine* fx, uint64_t now) {
  std::vector<PieceAsk> asks;
  for (ReceiveStream& s : fx->streams)
    if (s.number > 0) step_one(fx, s, now, asks);
}

}  // namespace kvx
