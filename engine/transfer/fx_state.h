#pragma once
// The transfer engine's state. Every field of FxEngine past the callbacks is guarded by `lock`.
// Only the engine's own files include this; the endpoint sees FxEngine as an opaque pointer.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fx.h"
#include "fx_listing.h"
#include "fx_rate.h"
#include "fx_stream.h"

namespace kvx {

constexpr int kFxLocalSlots = 16;
constexpr size_t kFxMaxPeerOffers = 4096;
constexpr size_t kFxMaxRequests = 4096;
constexpr int32_t kFxMaxItems = 4096;
constexpr uint32_t kFxListingBuilt = 2;
constexpr uint32_t kFxListingFailed = 0xFFFFFFFFu;
constexpr uint32_t kFxEveryItem = 0xFFFFFFFFu;
constexpr size_t kFxMaxRequestBytes = 1'048'576;
constexpr size_t kFxDataPayload = 1140;
constexpr size_t kFxDataHeader = 17;  // offer, item, offset, flags
constexpr int kFxMaxSaveJobs = 4;

// Record kinds of the transfer.
enum : uint8_t { kFxRecRequest = 15, kFxRecData = 16, kFxRecItemEnd = 17, kFxRecFeedback = 18, kFxRecStop = 19 };

// Bytes of one listed item already sent: everything below `contiguous`, plus disjoint ranges above.
struct SentRanges {
  uint64_t contiguous = 0;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
};
// Records [start, end); returns the bytes of it not recorded before.
uint64_t fx_sent_ranges_add(SentRanges& s, uint64_t start, uint64_t end);

struct ListedItem {
  int kind = 0;
  uint64_t size = 0;
  uint64_t mtime_ms = 0;
  std::string name;  // relative, '/'-joined
  std::string path;  // local path, empty for pictures
  int source = 0;
  // Identity of the file when listed: a plain-mode read must find the same one.
  uint64_t dev = 0;
  uint64_t ino = 0;
  SentRanges sent;
};

struct OfferSource {
  uint8_t kind = 0;
  std::string name;
  std::string path;
  uint64_t size = 0;
  std::vector<uint8_t> picture;
  bool picture_made = false;
  int (*make_picture)(void* arg, uint8_t** out, uint64_t* len) = nullptr;
  void* arg = nullptr;
  void (*release)(void* arg) = nullptr;
};

struct LocalOffer {
  uint32_t number = 0;
  uint32_t checked = 0;
  uint32_t kinds = 0;
  std::vector<OfferSource> sources;
  uint32_t listing_state = 0;
  std::vector<ListedItem> listed;
  std::vector<uint8_t> listing;
  uint64_t last_request = 0;
  int busy = 0;
  int withdrawn = 0;
  uint64_t total = 0;
  uint64_t sent = 0;
  uint64_t reported = 0;
};
// Calls each source's release once, then deletes.
void fx_free_offer(LocalOffer* offer);

struct PeerOfferEntry {
  uint32_t offer = 0;
  uint32_t kinds = 0;
  uint32_t refused = 0;
};

struct TransferRequest {
  uint32_t offer = 0;
  uint32_t item = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  bool repair = false;  // asks again for bytes already sent: served before fresh ones
};

struct TransferChunk {
  uint32_t offer = 0;
  uint32_t item = 0;
  uint64_t offset = 0;
  uint64_t sent = 0;
  uint32_t last = 0;
  uint32_t code = 0;  // nonzero: an item end with this code
  bool repair = false;
  std::vector<uint8_t> data;
};

struct SaveJob;
struct SaveJobDelete {
  void operator()(SaveJob* job) const;
};
using SaveJobPtr = std::unique_ptr<SaveJob, SaveJobDelete>;

struct FxTrace {
  bool on = false;
  bool worker_busy = false;
  uint64_t line_time = 0;  // 0: no line noted yet
  uint64_t sent_mark = 0;
  uint64_t received_mark = 0;
  uint64_t feedback_time = 0;
  uint32_t feedback_count = 0;
  uint32_t least_delay = 0xFFFFFFFFu;
  uint32_t most_delay = 0;
  uint32_t least_rate = 0xFFFFFFFFu;
  uint32_t most_rate = 0;
  uint32_t most_loss = 0;
};

struct FxEngine {
  FxCallbacks cb;
  void* io_user = nullptr;
  FxIoAccess io_access = nullptr;

  std::mutex lock;
  std::condition_variable worker_wake;
  std::condition_variable readers_wake;
  std::thread worker;
  bool stopping = false;
  bool session_up = false;
  uint64_t generation = 0;
  uint32_t allowed = kFxBitsAll;
  std::vector<PeerOfferEntry> peer_offers;
  int32_t readers = 0;
  LocalOffer* local_offers[kFxLocalSlots] = {};
  std::deque<TransferRequest> requests;
  std::deque<TransferChunk> chunks;
  uint64_t queued_bytes = 0;
  ReceiveStream streams[kFxStreamSlots];
  int32_t next_stream = 0;
  FeedbackState feedback;
  uint64_t progress_time = 0;
  FxRateState rate;
  double rtt = 0;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  FxTrace trace;
  std::list<SaveJobPtr> save_jobs;
  int32_t next_job = 0;
};

using FxLock = std::unique_lock<std::mutex>;

// Shared helpers (lock held unless said otherwise).
LocalOffer* fx_live_offer(FxEngine* fx, uint32_t number);
uint32_t fx_peer_offer_kinds_locked(FxEngine* fx, uint32_t offer);
bool fx_kinds_allowed(uint32_t kinds, uint32_t allowed);
// Appends an item end with this code behind the queued chunks.
void fx_queue_item_end(FxEngine* fx, uint32_t offer, uint32_t item, uint32_t code);
void fx_send_item_end(FxEngine* fx, uint32_t offer, uint32_t item, uint32_t code);
void fx_send_record(FxEngine* fx, uint8_t kind, const uint8_t* body, size_t len);
void fx_wake(FxEngine* fx);
// Drops queued chunks matching offer (and item, or every item) and returns nothing.
void fx_drop_chunks(FxEngine* fx, uint32_t offer, uint32_t item);
void fx_worker_main(FxEngine* fx);
// Stream side (fx_stream_ops.cpp).
int fx_open_stream_locked(FxEngine* fx, uint32_t offer, uint32_t item, uint64_t start, int prefetch, uint64_t now);
void fx_release_stream(FxEngine* fx, ReceiveStream& s);
ReceiveStream* fx_find_stream(FxEngine* fx, int32_t number);
// The stream's code (0 when none or no such stream): tells its 30-s give-up from a read's time-out.
int32_t fx_stream_code(FxEngine* fx, int32_t stream);
void fx_free_stream(ReceiveStream& s);
void fx_on_data(FxEngine* fx, Reader& r, int64_t delay_sample, uint64_t now);
void fx_on_item_end(FxEngine* fx, Reader& r);
void fx_step_streams(FxEngine* fx, uint64_t now);
// Save jobs (fx_save.cpp).
// Gives the code to every running job without one whose kinds `allowed` does not hold (every job
// when allowed is ~0).
void fx_saves_set_code(FxEngine* fx, int code, uint32_t allowed);
void fx_saves_join_all(FxEngine* fx, FxLock& held);

}  // namespace kvx
