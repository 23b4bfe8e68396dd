#pragma once
// The file-transfer engine's entry points that the session functions and the blob reception route
// to. Until the transfer engine is built they answer as an engine that holds no offers and no
// streams: nothing to announce, no stream to open or read, no save to start.
#include <cstddef>
#include <cstdint>

#include "korvex/engine.h"

namespace kvx {

struct FxEngine;

uint32_t fx_allowed_mask(FxEngine* fx);
// Keeps bits & 3 as the allowed kinds and cancels what is no longer allowed.
void fx_set_mask(FxEngine* fx, uint32_t bits);
// The announcement of a live local offer into out; 0 when there is none or it does not fit.
size_t fx_build_offer(FxEngine* fx, uint32_t offer, uint32_t kind, const char* text, int32_t x, int32_t y,
                      uint8_t* out, size_t out_size);
// 0 with `out` filled (items and texts pointing into the caller's buffers), or -1.
int fx_parse_offer(const uint8_t* data, size_t len, TransferOffer* out, TransferOfferItem* items, int capacity,
                   char* names, size_t names_size);
// 1 when the peer's offer is taken.
int fx_add_peer_offer(FxEngine* fx, const TransferOffer* offer);
int fx_open_stream(FxEngine* fx, uint32_t offer, uint32_t item, uint64_t start);
int64_t fx_read(FxEngine* fx, int32_t stream, uint8_t* buffer, uint64_t length, uint32_t timeout_ms);
int fx_start_save(FxEngine* fx, uint32_t offer, const char* folder, FxSaveProgress progress, void* arg);
int fx_close_stream(FxEngine* fx, int32_t stream);
// The new offer's number, or 0. Every item's release function runs exactly once, at once on failure.
uint32_t fx_set_local_items(FxEngine* fx, const TransferItemSpec* items, int32_t count, int checked);
void fx_cancel_save(FxEngine* fx, int32_t key);
void fx_cancel_offer(FxEngine* fx, uint32_t offer);
// Data bytes sent and received, and the transfer rate in kbit/s.
void fx_totals(FxEngine* fx, uint64_t* sent, uint64_t* received, double* kbps);

// Calls the release function of each item once (items the engine does not keep).
void fx_release_items(const TransferItemSpec* items, int32_t count);

}  // namespace kvx
