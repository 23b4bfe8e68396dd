#pragma once
// Admission requests on a host: the slots that hold viewers trying to get in, and the tables that
// bound them (recently closed connections, the per-address limiter, the ring of recent outcomes).
// Everything runs under the endpoint lock with the engine's monotonic time.
#include <cstddef>
#include <cstdint>

#include "conn.h"
#include "korvex/engine.h"

namespace kvx {

// Outcome codes (ring, outcome callback, ep_answer_request).
enum : uint32_t {
  kOutcomeAccepted = KVX_OUTCOME_ACCEPTED,
  kOutcomeRefused = KVX_OUTCOME_REFUSED,
  kOutcomeNoSuchRequest = KVX_OUTCOME_NO_SUCH_REQUEST,
  kOutcomeNotOldest = KVX_OUTCOME_NOT_OLDEST,
  kOutcomeTimedOut = KVX_OUTCOME_TIMED_OUT,
  kOutcomeBusy = KVX_OUTCOME_BUSY,
  kOutcomeFailed = KVX_OUTCOME_FAILED,
  kOutcomeWithdrawn = KVX_OUTCOME_WITHDRAWN,
};

// Request phases.
enum : uint32_t { kPhasePlain = 0, kPhaseHeld = 1, kPhaseShown = 2 };

constexpr int kMaxSlots = 4;
constexpr int kClosedEntries = 64;
constexpr int kLimiterEntries = 256;
constexpr int kOutcomeRing = 32;
constexpr int kMaxUnprovenPerSource = 4;
constexpr double kLimiterBurst = 20;
constexpr double kLimiterPerSecond = 10;

constexpr uint64_t kDecideLimitUs = 20'000'000;       // from the hello to the decision
constexpr uint64_t kPersonDeadlineUs = 60'000'000;    // from the confirmation (or from being shown)
constexpr uint64_t kHelloDeadlineUs = 70'000'000;     // from the hello
constexpr uint64_t kHeldDeadlineUs = 240'000'000;     // a request held for the app to show it
constexpr uint64_t kSilenceUs = 4'000'000;            // a waiting viewer that stopped repeating itself
constexpr uint64_t kOtherStateLimitUs = 15'000'000;   // a request that never got past the notice
constexpr uint64_t kPunchWindowUs = 4'000'000;
constexpr uint64_t kPunchIntervalUs = 200'000;
constexpr uint64_t kWaitingIntervalUs = 1'000'000;
constexpr uint64_t kClosedKeepUs = 75'000'000;
constexpr uint64_t kClosedKeepHeldUs = 315'000'000;
constexpr uint64_t kClosedMinimumUs = 4'000'000;
constexpr uint64_t kViewerTimeoutMinUs = 75'000'000;
constexpr uint64_t kViewerTimeoutMaxUs = 315'000'000;

// One pending request: its connection and the request fields.
struct RequestSlot {
  ConnRecord conn;  // free while conn.conn_id is 0; conn.hello_time is when the notice came
  uint64_t request_id;  // 0 until the deciding step
  uint64_t confirmed_at;
  uint64_t deadline;
  RequestInfo info;
  uint8_t confirm_digest[64];  // SHA-512 of the confirmation body (in conn.confirm)
  uint32_t source_key;         // the address the server saw the viewer at (IPv4, network order)
  int took_try;
  int proven;
  uint32_t phase;
  int held;
  uint64_t shown_at;
  uint64_t last_waiting_tx;
  uint64_t last_punch_tx;
};

struct ClosedConn {
  uint64_t conn_id;
  uint64_t until;
  uint8_t viewer_key[32];
};

struct LimiterEntry {
  uint32_t source;
  int in_use;
  double tokens;
  uint64_t last_seen;
  uint64_t last_refill;
};

struct OutcomeEntry {
  uint64_t outcome;
  uint64_t request_id;
  uint64_t session_id;
};

struct RequestTables {
  ClosedConn closed[kClosedEntries];
  LimiterEntry limiter[kLimiterEntries];
  OutcomeEntry ring[kOutcomeRing];
  uint32_t ring_counter;
  uint64_t id_counter;
};

// Closed connections: whether the id is remembered and its time has not passed; how many entries are
// free (their time has passed); remembering one in the first free entry (nothing when none is free).
bool closed_holds(const RequestTables& t, uint64_t conn_id, uint64_t now);
int closed_free_count(const RequestTables& t, uint64_t now);
void closed_remember(RequestTables& t, uint64_t conn_id, uint64_t until, const uint8_t viewer_key[32], uint64_t now);

// The per-address limiter: 20 tokens to start, 10 more a second; true when a token was taken.
bool limiter_take(RequestTables& t, uint32_t source, uint64_t now);

void ring_record(RequestTables& t, uint64_t outcome, uint64_t request_id, uint64_t session_id);
// The newest entry for this id, or null.
const OutcomeEntry* ring_find(const RequestTables& t, uint64_t request_id);

// The next request id: counts up, wraps to 1, never 0.
uint64_t request_id_next(RequestTables& t);

// Whether a slot counts against its source's limit and may be evicted: in use, not proven, no id,
// not waiting for the person.
bool slot_unsettled(const RequestSlot& s);
// In-use, unproven slots without an id from this source.
int slots_unproven_from(const RequestSlot* slots, uint32_t count, uint32_t source);
// The slot a new request takes: the first free one, else the unsettled slot whose source has the most
// unsettled slots (ties to the earliest hello). -1 when there is none. *evict tells which it was.
int slot_choose(const RequestSlot* slots, uint32_t count, bool* evict);
// The head: the in-use slot with the smallest non-zero request id, or -1.
int slot_head(const RequestSlot* slots, uint32_t count);

// Deadlines of a request.
uint64_t deadline_deciding(uint64_t now, uint64_t hello_time);  // min(now + 60 s, hello + 70 s)
uint64_t deadline_released(const RequestSlot& s);  // min(current, hello + 70 s, confirmation + 60 s)
// How long a closed connection is remembered.
uint64_t closed_until(const RequestSlot& s, uint64_t now);
// The viewer's wait for the host's person, clamped to 75..315 s.
uint64_t viewer_request_timeout(uint32_t seconds);

// The request description of a connection (zeroed first). The address text and the confirmation code
// come from the caller; `password_login` and `extra` from the handshake.
void request_info_fill(RequestInfo* out, const ConnRecord& c, const char* code, int password_login);

}  // namespace kvx
