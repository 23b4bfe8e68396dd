#include "fx_null.h"

#include "standins.h"

namespace kvx {
namespace {

constexpr int kFxSessionGone = -20;
constexpr int kFxNoRoom = -22;
constexpr int kFxNotAllowed = -5;

// An unknown offer counts as holding every kind; it opens only while everything is allowed.
bool all_kinds_allowed(const FxEngine* fx) { return (fx->allowed & 3) == 3; }

}  // namespace

uint32_t fx_allowed_mask(FxEngine* fx) { return fx ? fx->allowed : 0; }

void fx_set_mask(FxEngine* fx, uint32_t bits) {
  if (fx) fx->allowed = bits & 3;
}

size_t fx_build_offer(FxEngine*, uint32_t, uint32_t, const char*, int32_t, int32_t, uint8_t*, size_t) { return 0; }

int fx_parse_offer(const uint8_t*, size_t, TransferOffer*, TransferOfferItem*, int, char*, size_t) { return -1; }

int fx_add_peer_offer(FxEngine*, const TransferOffer*) { return 0; }

int fx_open_stream(FxEngine* fx, uint32_t, uint32_t, uint64_t) {
  if (!fx) return kFxSessionGone;
  return all_kinds_allowed(fx) ? kFxNoRoom : kFxNotAllowed;
}

int64_t fx_read(FxEngine*, int32_t, uint8_t*, uint64_t, uint32_t) { return kFxNoRoom; }

int fx_start_save(FxEngine* fx, uint32_t, const char*, FxSaveProgress, void*) {
  if (!fx) return kFxSessionGone;
  return all_kinds_allowed(fx) ? kFxNoRoom : kFxNotAllowed;
}

int fx_close_stream(FxEngine*, int32_t) { return 0; }

uint32_t fx_set_local_items(FxEngine*, const TransferItemSpec* items, int32_t count, int) {
  fx_release_items(items, count);
  return 0;
}

void fx_cancel_save(FxEngine*, int32_t) {}
void fx_cancel_offer(FxEngine*, uint32_t) {}

void fx_totals(FxEngine*, uint64_t* sent, uint64_t* received, double* kbps) {
  *sent = *received = 0;
  *kbps = 0;
}

void fx_release_items(const TransferItemSpec* items, int32_t count) {
  if (!items) return;
  for (int32_t i = 0; i < count; ++i)
    if (items[i].release) items[i].release(items[i].arg);
}

}  // namespace kvx
