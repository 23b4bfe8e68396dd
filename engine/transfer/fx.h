#pragma once
// The file-transfer engine: one per endpoint. Either side offers files, folders and pictures; the
// other side pulls any byte range of any item. Nothing is ever sent unasked.
//
// How a transfer goes:
//   offering side                                 pulling side
//   fx_set_local_items -> offer number
//   fx_build_offer -> announcement (blob kind 5)  fx_parse_offer, fx_add_peer_offer
//                                                 fx_open_stream(offer, item 0 = the listing)
//   request (15) <-------------------------------  fx_pace -> stream step asks 64 KiB pieces
//   worker reads the item, queues chunks
//   fx_next_record -> data (16) / item end (17) -> fx_on_record stores into the stream's ring
//   feedback (18) <------------------------------  fx_pace every 50 ms while data arrives
//   stop (19) <----------------------------------  fx_close_stream
// fx_start_save does all of the pulling side for a whole offer into a folder.
//
// The endpoint: every endpoint carries one engine as a part (fx_part.cpp): its hooks hand it records,
// rounds, packets, offers and link changes, and the sending pass pulls its records (fx_next_record) at
// its rate (fx_rate).
//
// Locks: one mutex per engine guards everything. The endpoint calls fx_on_record, fx_pace,
// fx_next_record, fx_note_outage and fx_link with its own lock held, so the order is endpoint lock
// then engine lock. The engine calls send_record and wake only from those calls (network thread,
// endpoint lock held) or, for wake, from any thread without its own lock; io_access, make_picture,
// file reads and writes and the save progress callbacks run without the engine lock.
//
// Time: every function that schedules takes `now` (µs of the engine clock); only the blocking calls
// (fx_read, the worker's and the save jobs' waits) wait on real time.
//
// Example (two engines wired back to back, as the tests do):
//   FxEngine* fx = fx_create(callbacks, nullptr, nullptr);
//   fx_link(fx, true);
//   uint32_t offer = fx_set_local_items(fx, specs, 1, 1);
//   size_t n = fx_build_offer(fx, offer, 1, "", 0, 0, buf, sizeof buf);  // then blob kind 5
//   ...
//   fx_destroy(fx);
#include <cstddef>
#include <cstdint>

#include "korvex/engine.h"

namespace kvx {

struct FxEngine;
struct Reader;

// Item-end codes that travel, and the three a receiving stream keeps for itself.
enum FxCode : int {
  kFxNoOffer = 1,
  kFxNoItem = 2,
  kFxChanged = 3,
  kFxNotRead = 4,
  kFxNotAllowed = 5,
  kFxSessionEnded = 20,
  kFxGaveUp = 21,
  kFxTooLong = 22,  // the peer sent more than the item's listed size
};

// Results of the pulling functions (negative).
enum FxResult : int {
  kFxErrNotAllowed = -5,
  kFxErrCancelled = -6,
  kFxErrSession = -20,
  kFxErrTimeout = -21,
  kFxErrFailed = -22,
  kFxErrWrite = -23,
};

// Kinds bits: pictures bit 0, files and folders bit 1.
enum : uint32_t { kFxBitPicture = 1, kFxBitFiles = 2, kFxBitsAll = 3 };
// Item kinds.
enum : uint32_t { kFxItemFile = 0, kFxItemFolder = 1, kFxItemPicture = 2 };

struct FxCallbacks {
  void* user = nullptr;
  // Queues one record (kind, body) for the peer; called with the endpoint lock held.
  void (*send_record)(void* user, uint8_t kind, const uint8_t* body, size_t len) = nullptr;
  // Wakes the network thread; callable from any thread.
  void (*wake)(void* user) = nullptr;
  // How much of a local offer the peer took; from fx_pace without the engine lock.
  void (*sent_progress)(void* user, uint32_t offer, uint64_t sent, uint64_t total) = nullptr;
};

// Acting as the session's person while reading local files: 1 before the first read of a busy
// spell, 0 when the queue is empty again. A nonzero answer to 1 means the worker may not read:
// requests of that spell are answered with "not read". Absent: always allowed.
using FxIoAccess = int (*)(void* io_user, int on);

// `trace`: log each step (the endpoint's KORVEX_FX_TRACE).
FxEngine* fx_create(const FxCallbacks& callbacks, void* io_user, FxIoAccess io_access, bool trace = false);
void fx_destroy(FxEngine* fx);

uint32_t fx_allowed_mask(FxEngine* fx);
// Keeps bits & 3 as the allowed kinds and cancels what is no longer allowed.
void fx_set_mask(FxEngine* fx, uint32_t bits);
// The new offer's number, or 0. Every item's release function runs exactly once, at once on failure.
uint32_t fx_set_local_items(FxEngine* fx, const TransferItemSpec* items, int32_t count, int checked);
void fx_cancel_offer(FxEngine* fx, uint32_t offer);
// The announcement of a live local offer into out; 0 when there is none, not allowed, or no fit.
size_t fx_build_offer(FxEngine* fx, uint32_t offer, uint32_t kind, const char* text, int32_t x, int32_t y,
                      uint8_t* out, size_t out_size);
// 0 with `out` filled (items and texts pointing into the caller's buffers), or -1.
int fx_parse_offer(const uint8_t* data, size_t len, TransferOffer* out, TransferOfferItem* items, int capacity,
                   char* names, size_t names_size);
// 1 when the peer's offer is taken.
int fx_add_peer_offer(FxEngine* fx, const TransferOffer* offer);
// Kinds of a registered peer offer; 0 refused, 3 unknown.
uint32_t fx_peer_offer_kinds(FxEngine* fx, uint32_t offer);

// Records 15..19 from the network thread. delay_sample: the packet's queueing delay in µs, < 0 unknown.
void fx_on_record(FxEngine* fx, uint8_t kind, Reader& body, int64_t delay_sample, uint64_t now);
// The session came up (true) or ended (false).
void fx_link(FxEngine* fx, bool up);
// The network thread's periodic step while the session is up.
void fx_pace(FxEngine* fx, double srtt_us, uint64_t now);
// Something is being sent or received: requests or chunks wait, or a receive stream is open.
bool fx_active(FxEngine* fx);
void fx_note_outage(FxEngine* fx, uint32_t lost);
double fx_rate(FxEngine* fx);
// Next framed record ([kind][u16 len][body]) into out, or 0.
size_t fx_next_record(FxEngine* fx, uint8_t* out, size_t room);
// Bytes of queued chunks not yet cut into records.
uint64_t fx_queued_bytes(FxEngine* fx);
// Data bytes sent and received, and the transfer rate in kbit/s.
void fx_totals(FxEngine* fx, uint64_t* sent, uint64_t* received, double* kbps);

int fx_open_stream(FxEngine* fx, uint32_t offer, uint32_t item, uint64_t start);
int64_t fx_read(FxEngine* fx, int32_t stream, uint8_t* buffer, uint64_t length, uint32_t timeout_ms);
int fx_close_stream(FxEngine* fx, int32_t stream);

int fx_start_save(FxEngine* fx, uint32_t offer, const char* folder, FxSaveProgress progress, void* arg);
void fx_cancel_save(FxEngine* fx, int32_t key);

// Calls the release function of each item once (items nobody keeps).
void fx_release_items(const TransferItemSpec* items, int32_t count);

// The engine attached to an endpoint (transfer_part_attach, korvex/part.h), or null.
FxEngine* fx_engine_of(Endpoint* ep);
// Takes the endpoint's engine away and frees it, as when none could be made at its creation.
void transfer_part_detach(Endpoint* ep);

}  // namespace kvx
