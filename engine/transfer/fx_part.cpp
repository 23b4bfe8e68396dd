// The transfer engine as a part of its endpoint (korvex/part.h), and the file-transfer functions of
// the public interface. The endpoint attaches one at its creation; from then on the engine hears of
// its records, offers, packets and link changes through the part's hooks, and the sending pass pulls
// its data records at the engine's own rate.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "fx_state.h"
#include "korvex/log.h"
#include "korvex/part.h"
#include "korvex/wire_bytes.h"

namespace kvx {
namespace {

constexpr uint8_t kOfferBlob = 5;                       // the blob kind of offer announcements
constexpr uint64_t kControlIntervalUs = 5'000'000;      // "fx" 1 again, for a peer that missed it
constexpr uint64_t kActiveRoundUs = 2'000;              // rounds while data moves
constexpr size_t kAnnounceBuffer = 512 * 1024;
constexpr int kMaxOfferItems = 4096;
constexpr size_t kOfferNamesExtra = 8208;
constexpr int kFxNotReady = -20;
constexpr int kFxNoEngine = -22;

struct FxPart {
  Endpoint* ep = nullptr;
  FxEngine* fx = nullptr;
  bool up = false;
  uint64_t control_time = 0;
};

// Every attached part, found by its endpoint under a lock of its own: the public functions reach the
// engine without the endpoint lock, which the network thread holds for whole rounds (a reader waiting
// for data must not wait for a round as well).
std::mutex g_attached_lock;
std::vector<FxPart*> g_attached;

FxPart* part_of(Endpoint* ep) {
  if (!ep) return nullptr;
  std::lock_guard<std::mutex> lock(g_attached_lock);
  for (FxPart* p : g_attached)
    if (p->ep == ep) return p;
  return nullptr;
}

// Out of the list, then freed (the endpoint's hooks no longer reach it).
void free_part(FxPart* p) {
  {
    std::lock_guard<std::mutex> lock(g_attached_lock);
    g_attached.erase(std::remove(g_attached.begin(), g_attached.end(), p), g_attached.end());
  }
  fx_destroy(p->fx);
  delete p;
}

// Tells the peer that this side takes file transfers.
void say_files(FxPart* p, uint64_t now) {
  sess_send_control(p->ep, "fx", "1");
  p->control_time = now;
}

// Where an offer's things come from, for the log; `clipboard` for the clipboard's offers.
const char* origin_text(uint32_t kind, const char* clipboard) {
  switch (kind) {
    case 2: return "dropped on the picture";
    case 4: return "dragged over the picture";
    case 3: return "dragged out of the picture";
    default: return clipboard;
  }
}

void on_offer_blob(void* self, const uint8_t* data, size_t total) {
  auto* p = static_cast<FxPart*>(self);
  std::unique_ptr<TransferOfferItem[]> items(new (std::nothrow) TransferOfferItem[kMaxOfferItems]);
  const size_t names_size = total + kOfferNamesExtra;
  std::unique_ptr<char[]> names(new (std::nothrow) char[names_size]);
  TransferOffer offer{};
  if (!items || !names ||
      fx_parse_offer(data, total, &offer, items.get(), kMaxOfferItems, names.get(), names_size) != 0) {
    log_print("fx", "an announcement that does not read");
    return;
  }
  log_print("fx", "the other side has %d thing(s) %s", offer.count, origin_text(offer.kind, "in its clipboard"));
  if (fx_add_peer_offer(p->fx, &offer) == 1) part_app_offer(p->ep, &offer);
}

const PartHooks kFxHooks = {
    .first_kind = kFxRecRequest,
    .last_kind = kFxRecStop,
    .on_record =
        [](void* self, uint8_t kind, const uint8_t* body, size_t len, uint64_t now) {
          auto* p = static_cast<FxPart*>(self);
          Reader r(body, len);
          fx_on_record(p->fx, kind, r, part_record_delay(p->ep), now);
        },
    .on_tick = [](void* self, uint64_t now) -> uint64_t {
      auto* p = static_cast<FxPart*>(self);
      if (!p->up) return 0;
      fx_pace(p->fx, part_srtt_us(p->ep), now);
      if (now >= p->control_time + kControlIntervalUs) say_files(p, now);
      // While data moves, a round every 2 ms: the pulling budget spans 8 ms at most, and the
      // receiving side's asks and feedback want rounds as often as a viewer's.
      return fx_active(p->fx) ? now + kActiveRoundUs : 0;
    },
    .on_link =
        [](void* self, bool up, uint64_t now) {
          auto* p = static_cast<FxPart*>(self);
          p->up = up;
          fx_link(p->fx, up);
          if (up) say_files(p, now);
        },
    .on_reset = nullptr,
    .on_arrival = [](void* self, uint32_t missed) { fx_note_outage(static_cast<FxPart*>(self)->fx, missed); },
    .blob_kind = kOfferBlob,
    .on_blob = on_offer_blob,
    .on_stats =
        [](void* self, SessionStats* out) {
          fx_totals(static_cast<FxPart*>(self)->fx, &out->transfer_sent, &out->transfer_received,
                    &out->transfer_kbps);
        },
    .on_destroy = [](void* self) { free_part(static_cast<FxPart*>(self)); },
    .pull_rate = [](void* self) { return fx_rate(static_cast<FxPart*>(self)->fx); },
    .on_pull =
        [](void* self, uint8_t* out, size_t room) {
          return fx_next_record(static_cast<FxPart*>(self)->fx, out, room);
        },
};

// Nobody keeps the items: their pictures are let go at once, as a refusing engine does.
uint32_t set_items(Endpoint* ep, const TransferItemSpec* items, int32_t count, int checked) {
  FxPart* p = part_of(ep);
  if (!p) {
    fx_release_items(items, count);
    return 0;
  }
  return fx_set_local_items(p->fx, items, count, checked);
}

}  // namespace

int transfer_part_attach(Endpoint* ep, bool trace) {
  auto* p = new (std::nothrow) FxPart;
  if (!p) return -1;
  p->ep = ep;
  FxCallbacks cb;
  cb.user = ep;
  cb.send_record = [](void* user, uint8_t kind, const uint8_t* body, size_t len) {
    part_queue_record(static_cast<Endpoint*>(user), PartQueue::urgent, kind, body, len, false);
  };
  cb.wake = [](void* user) { part_wake(static_cast<Endpoint*>(user)); };
  cb.sent_progress = [](void* user, uint32_t offer, uint64_t sent, uint64_t total) {
    part_app_transfer(static_cast<Endpoint*>(user), offer, sent, total);
  };
  const FxIoAccess io_access = [](void* user, int on) {
    part_app_file_access(static_cast<Endpoint*>(user), on);
    return 0;
  };
  p->fx = fx_create(cb, ep, io_access, trace);
  if (!p->fx) {
    delete p;
    return -1;
  }
  try {
    std::lock_guard<std::mutex> lock(g_attached_lock);
    g_attached.push_back(p);
  } catch (const std::bad_alloc&) {
    fx_destroy(p->fx);
    delete p;
    return -1;
  }
  if (part_register(ep, kFxHooks, p) != 0) {
    free_part(p);
    return -1;
  }
  return 0;
}

FxEngine* fx_engine_of(Endpoint* ep) {
  FxPart* p = part_of(ep);
  return p ? p->fx : nullptr;
}

void transfer_part_detach(Endpoint* ep) {
  FxPart* p = part_of(ep);
  if (!p) return;
  part_unregister(ep, p);
  free_part(p);
}

}  // namespace kvx

using namespace kvx;

extern "C" void ep_set_fx_enabled(Endpoint* ep, int flag) { ep_set_fx_mask(ep, flag ? 3 : 0); }

extern "C" void ep_set_fx_mask(Endpoint* ep, uint32_t mask) {
  FxPart* p = part_of(ep);
  if (!p) return;
  PartLock lock(ep);
  // A kind that was allowed is not any more: nothing of an offer may still travel either way.
  if (fx_allowed_mask(p->fx) & ~mask & 3) part_drop_queued(ep, p);
  fx_set_mask(p->fx, mask & 3);
}

extern "C" int ep_fx_announce(Endpoint* ep, uint32_t offer, uint32_t kind, const char* text, int32_t x, int32_t y) {
  FxPart* p = part_of(ep);
  if (!p) return -1;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kAnnounceBuffer]);
  if (!buffer) return -1;
  {
    PartLock lock(ep);
    if (fx_allowed_mask(p->fx) == 0) return -1;
    const size_t len = fx_build_offer(p->fx, offer, kind, text, x, y, buffer.get(), kAnnounceBuffer);
    if (len == 0 || !ep_fx_ready(ep) || part_send_blob(ep, kOfferBlob, buffer.get(), len) == 0) return -1;
    log_print("fx", "announced an offer %s", origin_text(kind, "of the clipboard"));
  }
  part_wake(ep);
  return 0;
}

extern "C" int ep_fx_open_stream(Endpoint* ep, uint32_t offer, uint32_t item, uint64_t start) {
  FxPart* p = part_of(ep);
  if (!p) return kFxNoEngine;
  if (!ep_fx_ready(ep)) return kFxNotReady;
  return fx_open_stream(p->fx, offer, item, start);
}

extern "C" int64_t ep_fx_read(Endpoint* ep, int32_t stream, uint8_t* buffer, uint64_t length, uint32_t timeout_ms) {
  FxPart* p = part_of(ep);
  if (!p) return kFxNoEngine;
  return fx_read(p->fx, stream, buffer, length, timeout_ms);
}

extern "C" int ep_fx_start_save(Endpoint* ep, uint32_t offer, const char* folder, FxSaveProgress progress, void* arg) {
  FxPart* p = part_of(ep);
  if (!p || !folder || !*folder) return kFxNoEngine;
  if (!ep_fx_ready(ep)) return kFxNotReady;
  return fx_start_save(p->fx, offer, folder, progress, arg);
}

extern "C" int ep_fx_close_stream(Endpoint* ep, int32_t stream) {
  FxPart* p = part_of(ep);
  return p ? fx_close_stream(p->fx, stream) : 0;
}

extern "C" uint32_t ep_fx_set_items(Endpoint* ep, const TransferItemSpec* items, int32_t count) {
  return set_items(ep, items, count, 0);
}

extern "C" uint32_t ep_fx_set_items_alt(Endpoint* ep, const TransferItemSpec* items, int32_t count) {
  return set_items(ep, items, count, 1);
}

extern "C" void ep_fx_cancel_save(Endpoint* ep, int32_t key) {
  if (FxPart* p = part_of(ep)) fx_cancel_save(p->fx, key);
}

extern "C" void ep_fx_cancel_offer(Endpoint* ep, uint32_t offer) {
  if (FxPart* p = part_of(ep)) fx_cancel_offer(p->fx, offer);
}
