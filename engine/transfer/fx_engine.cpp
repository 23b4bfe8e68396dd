// The engine object, offers on both sides, and the records that reach the offering side.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "fx_state.h"
#include "korvex/log.h"
#include "korvex/wire_bytes.h"
#include "quil/base/random.h"

namespace kvx {
namespace {

constexpr size_t kAnnounceHead = 11;  // offer 4, kind 1, x 2, y 2, text length 2
constexpr size_t kAnnounceItemHead = 11;

void sanitize_offer_name(std::string& name) {
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == '/' || c == '\\') c = '_';
}

std::string last_component(const char* path) {
  const char* cut = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') cut = p + 1;
  return cut;
}

uint32_t kind_bit(uint32_t kind) { return kind == kFxItemPicture ? kFxBitPicture : kFxBitFiles; }

void free_all(std::vector<LocalOffer*>& offers) {
  for (LocalOffer* o : offers) fx_free_offer(o);
  offers.clear();
}

// Withdraws a slot's offer: marked when the worker holds it, else taken out for freeing.
void withdraw_slot(FxEngine* fx, int slot, std::vector<LocalOffer*>& freed) {
  LocalOffer* o = fx->local_offers[slot];
  o->withdrawn = 1;
  if (o->busy == 0) {
    freed.push_back(o);
    fx->local_offers[slot] = nullptr;
  }
}

void drop_requests_if(FxEngine* fx, uint32_t offer, uint32_t item) {
  std::erase_if(fx->requests, [&](const TransferRequest& r) {
    return r.offer == offer && (item == kFxEveryItem || r.item == item);
  });
}

void drop_dead_queues(FxEngine* fx) {
  std::erase_if(fx->requests, [&](const TransferRequest& r) { return !fx_live_offer(fx, r.offer); });
  for (auto it = fx->chunks.begin(); it != fx->chunks.end();) {
    if (fx_live_offer(fx, it->offer)) {
      ++it;
      continue;
    }
    fx->queued_bytes -= it->data.size() - it->sent;
    it = fx->chunks.erase(it);
  }
}

// Where the bytes of an item sent so far end.
uint64_t sent_end(const SentRanges& s) { return s.ranges.empty() ? s.contiguous : s.ranges.back().second; }

void on_request(FxEngine* fx, Reader& r, uint64_t now) {
  const uint32_t offer = reader_read_u32(r);
  const uint32_t item = reader_read_u32(r);
  const uint64_t offset = reader_read_u64(r);
  uint64_t length = reader_read_u32(r);
  if (r.error) return;
  if (fx->allowed == 0) return fx_send_item_end(fx, offer, item, kFxNotAllowed);
  LocalOffer* o = fx_live_offer(fx, offer);
  if (!o) return fx_send_item_end(fx, offer, item, kFxNoOffer);
  if (!fx_kinds_allowed(o->kinds, fx->allowed)) return fx_send_item_end(fx, offer, item, kFxNotAllowed);
  const bool built = o->listing_state == kFxListingBuilt;
  if (built && item > o->listed.size()) return fx_send_item_end(fx, offer, item, kFxNoItem);
  if (length == 0) length = 1;
  if (length > kFxMaxRequestBytes) length = kFxMaxRequestBytes;
  if (offset > ~0ull - length || fx->requests.size() >= kFxMaxRequests) return;
  const uint64_t end = offset + length;
  if (item == 0 && offset == 0 && built) {
    // A fresh look at the listing starts the offer's progress over.
    o->sent = o->reported = 0;
    for (ListedItem& it : o->listed) it.sent = SentRanges{};
  }
  for (const TransferRequest& q : fx->requests)
    if (q.offer == offer && q.item == item && q.start <= offset && q.end >= end) return;
  for (const TransferChunk& c : fx->chunks)
    if (c.code == 0 && c.offer == offer && c.item == item && c.offset + c.sent <= offset &&
        c.offset + c.data.size() >= end)
      return;
  // Bytes asked for again were lost (or are late) and hold the other side's stream still: they go
  // before the fresh ones, which would otherwise keep them waiting a whole window.
  const bool repair = built && item > 0 && offset < sent_end(o->listed[item - 1].sent);
  if (repair) {
    auto at = fx->requests.begin();
    while (at != fx->requests.end() && at->repair) ++at;
    fx->requests.insert(at, {offer, item, offset, end, true});
  } else {
    fx->requests.push_back({offer, item, offset, end});
  }
  o->last_request = now;
  fx->worker_wake.notify_all();
}

void on_stop(FxEngine* fx, Reader& r) {
  const uint32_t offer = reader_read_u32(r);
  const uint32_t item = reader_read_u32(r);
  if (r.error) return;
  drop_requests_if(fx, offer, item);
  fx_drop_chunks(fx, offer, item);
  fx->worker_wake.notify_all();
}

void on_feedback(FxEngine* fx, Reader& r, uint64_t now) {
  const uint32_t delay = reader_read_u32(r);
  const uint32_t received = reader_read_u32(r);
  const uint32_t loss = reader_read_u32(r);
  if (r.error) return;
  const bool busy = !fx->chunks.empty() || !fx->requests.empty();
  fx_rate_update(fx->rate, delay, received, loss, busy, now, fx->rtt);
  FxTrace& t = fx->trace;
  if (!t.on) return;
  t.feedback_count++;
  t.least_rate = std::min(t.least_rate, received);
  t.most_rate = std::max(t.most_rate, received);
  if (delay != kFxUnknownDelay) {
    t.least_delay = std::min(t.least_delay, delay);
    t.most_delay = std::max(t.most_delay, delay);
  }
  t.most_loss = std::max(t.most_loss, loss);
  t.feedback_time = now;
}

}  // namespace

// ---- Shared helpers ------------------------------------------------------------------------------

void fx_free_offer(LocalOffer* offer) {
  if (!offer) return;
  for (OfferSource& s : offer->sources)
    if (s.release) s.release(s.arg);
  delete offer;
}

bool fx_kinds_allowed(uint32_t kinds, uint32_t allowed) { return kinds != 0 && (kinds & ~allowed) == 0; }

LocalOffer* fx_live_offer(FxEngine* fx, uint32_t number) {
  for (LocalOffer* o : fx->local_offers)
    if (o && o->number == number && !o->withdrawn) return o;
  return nullptr;
}

void fx_send_record(FxEngine* fx, uint8_t kind, const uint8_t* body, size_t len) {
  if (fx->cb.send_record) fx->cb.send_record(fx->cb.user, kind, body, len);
}

void fx_wake(FxEngine* fx) {
  if (fx->cb.wake) fx->cb.wake(fx->cb.user);
}

void fx_send_item_end(FxEngine* fx, uint32_t offer, uint32_t item, uint32_t code) {
  uint8_t body[9];
  put_u32(body, offer);
  put_u32(body + 4, item);
  body[8] = static_cast<uint8_t>(code);
  fx_send_record(fx, kFxRecItemEnd, body, sizeof body);
}

void fx_drop_chunks(FxEngine* fx, uint32_t offer, uint32_t item) {
  for (auto it = fx->chunks.begin(); it != fx->chunks.end();) {
    if (it->offer == offer && (item == kFxEveryItem || it->item == item)) {
      fx->queued_bytes -= it->data.size() - it->sent;
      it = fx->chunks.erase(it);
    } else {
      ++it;
    }
  }
}

void fx_release_items(const TransferItemSpec* items, int32_t count) {
  if (!items) return;
  for (int32_t i = 0; i < count; ++i)
    if (items[i].release) items[i].release(items[i].arg);
}

// ---- Creation ------------------------------------------------------------------------------------

FxEngine* fx_create(const FxCallbacks& callbacks, void* io_user, FxIoAccess io_access, bool trace) {
  auto* fx = new (std::nothrow) FxEngine;
  if (!fx) return nullptr;
  fx->cb = callbacks;
  fx->io_user = io_user;
  fx->io_access = io_access;
  fx->trace.on = trace;
  try {
    fx->worker = std::thread(fx_worker_main, fx);
  } catch (const std::system_error&) {
    delete fx;
    return nullptr;
  }
  return fx;
}

void fx_destroy(FxEngine* fx) {
  if (!fx) return;
  {
    FxLock lk(fx->lock);
    fx->stopping = true;
    fx->worker_wake.notify_all();
    fx->readers_wake.notify_all();
    while (fx->readers > 0) fx->readers_wake.wait_for(lk, std::chrono::milliseconds(50));
  }
  if (fx->worker.joinable()) fx->worker.join();
  std::vector<LocalOffer*> freed;
  {
    FxLock lk(fx->lock);
    fx_saves_join_all(fx, lk);
    fx->requests.clear();
    fx->chunks.clear();
    fx->queued_bytes = 0;
    for (LocalOffer*& o : fx->local_offers) {
      if (o) freed.push_back(o);
      o = nullptr;
    }
  }
  free_all(freed);
  delete fx;
}

// ---- Mask ----------------------------------------------------------------------------------------

uint32_t fx_allowed_mask(FxEngine* fx) {
  if (!fx) return 0;
  FxLock lk(fx->lock);
  return fx->allowed;
}

void fx_set_mask(FxEngine* fx, uint32_t bits) {
  if (!fx) return;
  std::vector<LocalOffer*> freed;
  {
    FxLock lk(fx->lock);
    const uint32_t now_allowed = bits & kFxBitsAll;
    fx->allowed = now_allowed;
    fx_saves_set_code(fx, kFxNotAllowed, now_allowed);
    for (int i = 0; i < kFxLocalSlots; ++i) {
      LocalOffer* o = fx->local_offers[i];
      if (o && !fx_kinds_allowed(o->kinds, now_allowed)) withdraw_slot(fx, i, freed);
    }
    drop_dead_queues(fx);
    for (PeerOfferEntry& e : fx->peer_offers)
      if (!fx_kinds_allowed(e.kinds, now_allowed)) e.refused = 1;
    for (ReceiveStream& s : fx->streams) {
      if (s.number <= 0 || fx_kinds_allowed(s.kinds, now_allowed)) continue;
      fx_stream_forget(s);
      s.code = kFxNotAllowed;
      s.stop_pending = 1;
    }
    fx->readers_wake.notify_all();
    fx->worker_wake.notify_all();
  }
  free_all(freed);
  fx_wake(fx);
}

// ---- Local offers --------------------------------------------------------------------------------

uint32_t fx_set_local_items(FxEngine* fx, const TransferItemSpec* items, int32_t count, int checked) {
  if (!items || count <= 0) return 0;
  if (!fx || count > kFxMaxItems) {
    fx_release_items(items, count);
    return 0;
  }
  auto* offer = new (std::nothrow) LocalOffer;
  if (!offer) {
    fx_release_items(items, count);
    return 0;
  }
  offer->checked = checked ? 1 : 0;
  try {
    offer->sources.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
      const TransferItemSpec& spec = items[i];
      OfferSource src;
      src.kind = static_cast<uint8_t>(spec.kind);
      src.size = spec.size;
      src.make_picture = spec.make_picture;
      src.arg = spec.arg;
      src.release = spec.release;
      const bool refused = spec.kind > kFxItemPicture || (spec.kind != kFxItemPicture && !spec.path) ||
                           (spec.kind == kFxItemPicture && !spec.make_picture);
      if (spec.path) src.path = spec.path;
      if (spec.name && *spec.name)
        src.name = spec.name;
      else if (spec.path && *last_component(spec.path).c_str())
        src.name = last_component(spec.path);
      else
        src.name = "picture.png";
      sanitize_offer_name(src.name);
      offer->sources.push_back(std::move(src));  // owned from here: released with the offer
      if (refused) {
        fx_free_offer(offer);
        fx_release_items(items + i + 1, count - i - 1);
        return 0;
      }
      offer->kinds |= kind_bit(spec.kind);
    }
  } catch (const std::bad_alloc&) {
    const int32_t kept = static_cast<int32_t>(offer->sources.size());
    fx_free_offer(offer);
    fx_release_items(items + kept, count - kept);
    return 0;
  }

  LocalOffer* evicted = nullptr;
  {
    FxLock lk(fx->lock);
    if (!fx_kinds_allowed(offer->kinds, fx->allowed)) {
      lk.unlock();
      fx_free_offer(offer);
      return 0;
    }
    uint32_t number = 0;
    while (number == 0) {
      number = static_cast<uint32_t>(quil::random_u64());
      for (LocalOffer* o : fx->local_offers)
        if (o && !o->withdrawn && o->number == number) number = 0;
    }
    offer->number = number;
    offer->last_request = clock_now_us();
    int slot = -1;
    for (int i = 0; i < kFxLocalSlots && slot < 0; ++i)
      if (!fx->local_offers[i]) slot = i;
    if (slot < 0) {
      for (int i = 0; i < kFxLocalSlots; ++i) {
        LocalOffer* o = fx->local_offers[i];
        if (o->busy == 0 && (slot < 0 || o->last_request < fx->local_offers[slot]->last_request)) slot = i;
      }
      if (slot < 0) {
        lk.unlock();
        fx_free_offer(offer);
        return 0;
      }
      evicted = fx->local_offers[slot];
      drop_requests_if(fx, evicted->number, kFxEveryItem);
    }
    fx->local_offers[slot] = offer;
  }
  fx_free_offer(evicted);
  return offer->number;
}

void fx_cancel_offer(FxEngine* fx, uint32_t offer) {
  if (!fx) return;
  std::vector<LocalOffer*> freed;
  {
    FxLock lk(fx->lock);
    bool found = false;
    for (int i = 0; i < kFxLocalSlots; ++i) {
      if (!fx->local_offers[i] || fx->local_offers[i]->number != offer) continue;
      withdraw_slot(fx, i, freed);
      found = true;
    }
    if (found) {
      // What the person took back is not sent: each item that had data waiting ends with "no such
      // offer", as its queued requests will.
      std::vector<uint32_t> items;
      for (const TransferChunk& c : fx->chunks)
        if (c.offer == offer && c.code == 0 && std::find(items.begin(), items.end(), c.item) == items.end())
          items.push_back(c.item);
      fx_drop_chunks(fx, offer, kFxEveryItem);
      for (uint32_t item : items) {
        TransferChunk end;
        end.offer = offer;
        end.item = item;
        end.code = kFxNoOffer;
        fx->chunks.push_back(std::move(end));
      }
      fx->worker_wake.notify_all();
    }
  }
  free_all(freed);
  fx_wake(fx);
}

// ---- Announcements -------------------------------------------------------------------------------

size_t fx_build_offer(FxEngine* fx, uint32_t offer, uint32_t kind, const char* text, int32_t x, int32_t y,
                      uint8_t* out, size_t out_size) {
  if (!fx || !out) return 0;
  FxLock lk(fx->lock);
  LocalOffer* o = fx_live_offer(fx, offer);
  if (!o || !fx_kinds_allowed(o->kinds, fx->allowed)) return 0;
  const size_t text_len = text ? std::strlen(text) : 0;
  const size_t t = text_len >= 65'536 ? 0 : text_len;
  if (out_size < kAnnounceHead + t + 2) return 0;
  const auto clamp16 = [](int32_t v) { return static_cast<uint16_t>(v < 0 ? 0 : v > 65'535 ? 65'535 : v); };
  put_u32(out, offer);
  out[4] = static_cast<uint8_t>(kind);
  put_u16(out + 5, clamp16(x));
  put_u16(out + 7, clamp16(y));
  put_u16(out + 9, static_cast<uint16_t>(t));
  if (t) std::memcpy(out + kAnnounceHead, text, t);
  size_t at = kAnnounceHead + t;
  put_u16(out + at, static_cast<uint16_t>(o->sources.size()));
  at += 2;
  for (const OfferSource& s : o->sources) {
    const size_t m = std::min(s.name.size(), kFxMaxName);
    if (out_size - at < kAnnounceItemHead + m) return 0;
    out[at] = s.kind;
    put_u64(out + at + 1, s.size);
    put_u16(out + at + 9, static_cast<uint16_t>(m));
    std::memcpy(out + at + kAnnounceItemHead, s.name.data(), m);
    at += kAnnounceItemHead + m;
  }
  return at;
}

int fx_parse_offer(const uint8_t* data, size_t len, TransferOffer* out, TransferOfferItem* items, int capacity,
                   char* names, size_t names_size) {
  if (!data || !out || !names || capacity < 0) return -1;
  Reader r(data, len);
  const uint32_t number = reader_read_u32(r);
  const uint8_t kind = reader_read_u8(r);
  const uint16_t x = reader_read_u16(r);
  const uint16_t y = reader_read_u16(r);
  const uint16_t t = reader_read_u16(r);
  const uint8_t* text = reader_skip(r, t);
  const uint16_t n = reader_read_u16(r);
  if (r.error || number == 0 || n > capacity || (n > 0 && !items)) return -1;
  size_t used = 0;
  const auto put_text = [&](const uint8_t* p, size_t m) -> char* {
    if (names_size - used < m + 1) return nullptr;
    char* at = names + used;
    if (m) std::memcpy(at, p, m);
    at[m] = '\0';
    used += m + 1;
    return at;
  };
  const char* text_out = put_text(text, t);
  if (!text_out) return -1;
  for (uint16_t i = 0; i < n; ++i) {
    const uint8_t item_kind = reader_read_u8(r);
    const uint64_t size = reader_read_u64(r);
    const uint16_t m = reader_read_u16(r);
    const uint8_t* name = reader_skip(r, m);
    if (r.error || m > kFxMaxName || item_kind > kFxItemPicture) return -1;
    static const uint8_t kUnderscore = '_';
    char* at = m ? put_text(name, m) : put_text(&kUnderscore, 1);
    if (!at) return -1;
    for (size_t k = 0; k < m; ++k)
      if (static_cast<unsigned char>(at[k]) < 0x20 || at[k] == '/' || at[k] == '\\') at[k] = '_';
    if (std::strcmp(at, ".") == 0 || std::strcmp(at, "..") == 0) std::strcpy(at, "_");
    items[i].kind = item_kind;
    items[i].size = size;
    items[i].name = at;
  }
  out->offer = number;
  out->kind = kind;
  out->x = x;
  out->y = y;
  out->text = text_out;
  out->count = n;
  out->items = items;
  return 0;
}

// ---- The peer's offers ---------------------------------------------------------------------------

int fx_add_peer_offer(FxEngine* fx, const TransferOffer* offer) {
  if (!fx || !offer) return 0;
  uint32_t kinds = 0;
  for (int32_t i = 0; i < offer->count; ++i) {
    if (offer->items[i].kind < 0 || offer->items[i].kind > 2) return 0;
    kinds |= kind_bit(static_cast<uint32_t>(offer->items[i].kind));
  }
  FxLock lk(fx->lock);
  const bool accept = offer->offer != 0 && offer->count > 0 && fx_kinds_allowed(kinds, fx->allowed);
  for (PeerOfferEntry& e : fx->peer_offers) {
    if (e.offer != offer->offer) continue;
    if (e.refused || e.kinds != kinds) {
      e.refused = 1;
      return 0;
    }
    if (!accept) e.refused = 1;
    return accept ? 1 : 0;
  }
  if (fx->peer_offers.size() >= kFxMaxPeerOffers) return 0;
  fx->peer_offers.push_back({offer->offer, kinds, accept ? 0u : 1u});
  return accept ? 1 : 0;
}

uint32_t fx_peer_offer_kinds_locked(FxEngine* fx, uint32_t offer) {
  for (const PeerOfferEntry& e : fx->peer_offers)
    if (e.offer == offer) return e.refused ? 0 : e.kinds;
  return kFxBitsAll;
}

uint32_t fx_peer_offer_kinds(FxEngine* fx, uint32_t offer) {
  FxLock lk(fx->lock);
  return fx_peer_offer_kinds_locked(fx, offer);
}

// ---- Records and the session ---------------------------------------------------------------------

void fx_on_record(FxEngine* fx, uint8_t kind, Reader& body, int64_t delay_sample, uint64_t now) {
  if (!fx) return;
  FxLock lk(fx->lock);
  if (!fx->session_up) return;
  switch (kind) {
    case kFxRecRequest: on_request(fx, body, now); break;
    case kFxRecData: fx_on_data(fx, body, delay_sample, now); break;
    case kFxRecItemEnd: fx_on_item_end(fx, body); break;
    case kFxRecFeedback: on_feedback(fx, body, now); break;
    case kFxRecStop: on_stop(fx, body); break;
    default: break;
  }
}

void fx_link(FxEngine* fx, bool up) {
  if (!fx) return;
  std::vector<LocalOffer*> freed;
  {
    FxLock lk(fx->lock);
    if (fx->session_up != up) {
      fx->generation = fx->generation + 1 == 0 ? 1 : fx->generation + 1;
      fx->session_up = up;
    }
    fx->rate = FxRateState{};
    fx->feedback = FeedbackState{};
    const bool trace_on = fx->trace.on;
    fx->trace = FxTrace{};
    fx->trace.on = trace_on;
    fx->trace.sent_mark = fx->bytes_sent;
    fx->trace.received_mark = fx->bytes_received;
    if (!up) {
      fx_saves_set_code(fx, kFxSessionEnded, ~0u);
      fx->peer_offers.clear();
      fx->requests.clear();
      fx->chunks.clear();
      fx->queued_bytes = 0;
      for (int i = 0; i < kFxLocalSlots; ++i)
        if (fx->local_offers[i]) withdraw_slot(fx, i, freed);
      for (ReceiveStream& s : fx->streams)
        if (s.number > 0 && s.code == 0) s.code = kFxSessionEnded;
      fx->readers_wake.notify_all();
    }
  }
  free_all(freed);
}

void fx_totals(FxEngine* fx, uint64_t* sent, uint64_t* received, double* kbps) {
  *sent = *received = 0;
  *kbps = 0;
  if (!fx) return;
  FxLock lk(fx->lock);
  *sent = fx->bytes_sent;
  *received = fx->bytes_received;
  *kbps = fx->rate.rate / 1000;
}

}  // namespace kvx
