#pragma once
// Live lanes: which of the owner's computers are being viewed right now. The server keeps one lane per
// computer and owner under a slot name it cannot turn back into the computer; a viewer puts its lease
// on the lane (PUT), renews it every 10 seconds and takes it off at the end (DELETE); a lease nobody
// takes off runs out on the server by itself.
//
// The local side of a lane, one `LiveLane` per slot in the account client's table (entries are never
// removed while the client lives):
//   - a request lock (asynchronous, one holder): a lane request holds it from the moment it holds the
//     lane until its server request has ended, so one lane never has two requests under way here;
//   - the state lock "live lane" over `LaneState`, held only for short checks, never across a wait;
//   - a wake-all signal raised whenever the lane may have become free.
// The lane is held between requests only while the server confirmed the holder's lease. A request
// whose outcome is unknown (no answer within 2 s, or a transport failure) leaves the lane "uncertain",
// and an uncertain lane refuses every later request in this process: the server's time-to-live ends
// the lease there.
//
// Lock order: "live lanes" (the table) only inside `live_lanes_entry`, never with a lane's locks;
// within a lane the request lock before the state lock. No request is sent while a plain lock is held.
//
//   LiveLease lease = *live_slot_request(client, book_owner_text(client), "pc-1");
//   LiveLeaseGuard kept(client, lease);                  // released when the session is done with it
//   auto put = co_await live_lane_put(client, lease, false);
//   ...
//   auto gone = co_await live_lane_delete(client, lease);
//
// The keeper (`live_lease_keep`) does this for a viewer session: claim, first PUT, renewals, DELETE.
// Every deadline reads the clock seam (seam_timer.h), so tests move it with a TestClock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <tl/expected.hpp>

#include "quil/account/client.h"
#include "quil/account/locks.h"
#include "quil/account/seam_timer.h"
#include "quil/account/wake_signal.h"
#include "quil/records/account/activity.h"

namespace quil::account {

inline constexpr std::string_view kLivePathPrefix = "/v1/address-book/live/";
inline constexpr uint64_t kLiveAcquireUs = 2'000'000;  // waiting for a lane
inline constexpr uint64_t kLiveRequestUs = 2'000'000;  // one server request, sending to the end of the reply
inline constexpr uint64_t kLiveRenewUs = 10'000'000;   // between two renewals of a kept lease

// ---- leases and lanes

struct LiveLease {
  std::string owner;  // the owner text it was made under (instance id "-" generation)
  std::string slot;   // 64 lower-case hex digits
  std::string lease;  // 64 lower-case hex digits when made here
  uint64_t generation = 0;
  // Set when the owner's `LiveLeaseGuard` goes; copies of the lease share it.
  std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
};

struct LaneState {
  uint64_t holder_generation = 0;
  std::optional<std::string> lease;  // the holder's lease id; none: the lane is free
  bool confirmed = false;            // the server accepted a PUT of the holder's lease
  bool uncertain = false;            // a request's outcome is unknown
  bool release_pending = false;      // the holder was released unconfirmed: the next taker finds it free
};

struct LiveLane {
  WakeSignal wake;
  Guarded<LaneState> state;  // "live lane"
  AsyncLock request;
};
using LiveLanePtr = std::shared_ptr<LiveLane>;
// The client's table: slot name -> its `LiveLane` (held type-erased by the client core).
using LiveLanes = decltype(AccountClient::live_lanes);

// Whether `lease` holds the lane: same generation and the same lease id byte for byte.
bool live_lease_holds(const LaneState& s, const LiveLease& lease);

LiveLanePtr live_lanes_entry(LiveLanes& lanes, std::string_view slot);
// How many slots the table has (each slot ever used, for the client's life).
size_t live_lanes_size(LiveLanes& lanes);

// A held lane: its request lock, still held, and whether the lane was free before.
struct LaneHeld {
  AsyncLock::Guard request;
  bool fresh = false;
};
// Held, not held (none: only without `take`), or "live-lease-busy" (2 s passed waiting for the request
// lock or for the holder), "live-lease-uncertain", "cancelled" (a take by a released lease).
asio::awaitable<tl::expected<std::optional<LaneHeld>, AccountError>> live_acquire_lease(LiveLanePtr lane,
                                                                                       LiveLease lease, bool take);
// Frees the lane (leaving "uncertain" as it is) and wakes its waiters.
void live_lane_clear(LiveLane& lane);

// Armed by a lane request once it holds the lane: on its end a lease that is neither confirmed nor
// uncertain gives the lane back.
class LiveLaneGuard {
public:
  LiveLaneGuard(LiveLanePtr lane, LiveLease lease) : lane_(std::move(lane)), lease_(std::move(lease)) {}
  LiveLaneGuard(const LiveLaneGuard&) = delete;
  LiveLaneGuard& operator=(const LiveLaneGuard&) = delete;
  ~LiveLaneGuard() { release(); }
  void release();

private:
  LiveLanePtr lane_;
  LiveLease lease_;
};

// Kept by whoever owns a lease for a session: on its end the lease is marked released, and a lane it
// holds unconfirmed becomes free for the next taker. A confirmed lane stays held until a DELETE.
class LiveLeaseGuard {
public:
  LiveLeaseGuard(AccountClient& client, LiveLease lease) : client_(&client), lease_(std::move(lease)) {}
  LiveLeaseGuard(const LiveLeaseGuard&) = delete;
  LiveLeaseGuard& operator=(const LiveLeaseGuard&) = delete;
  ~LiveLeaseGuard() { release(); }
  void release();

private:
  AccountClient* client_;
  std::optional<LiveLease> lease_;
};

// 32 random bytes as 64 lower-case hexadecimal digits.
std::string live_random_hex32();
// A new lease (fresh id) for the computer under the given owner text: "unauthorized", "busy",
// "device-pending" from the guards.
tl::expected<LiveLease, AccountError> live_slot_request(AccountClient& c, std::string_view owner_text,
                                                        std::string_view computer_id);
// The same under the current owner text, with the caller's lease id.
tl::expected<LiveLease, AccountError> live_lane_request(AccountClient& c, std::string_view computer_id,
                                                        std::string_view lease_id);

// ---- requests

std::string live_lane_path(std::string_view slot);
// {"agent":true,"lease":"…"} with the flag, {"lease":"…"} without.
std::string live_lease_body_json(std::string_view lease_id, bool agent);
std::string live_release_body_json(std::string_view lease_id);

using LiveResult = tl::expected<void, AccountError>;
using LiveStep = std::function<asio::awaitable<LiveResult>()>;

// The step's result, or "live-lease-uncertain" when `limit_us` of the seam's time pass first (the step
// is then dropped unfinished; its guards give back what it held).
asio::awaitable<LiveResult> live_bounded_step(uint64_t limit_us, LiveStep step);

enum class LiveMethod { put, del };
// PUT or DELETE on the lease's lane through its local state (see the top of this file).
asio::awaitable<LiveResult> live_lane_call(AccountClient& c, LiveLease lease, LiveMethod method, std::string body);
asio::awaitable<LiveResult> live_lane_put(AccountClient& c, LiveLease lease, bool agent);
// Success also when there was nothing to take off (nothing is sent then).
asio::awaitable<LiveResult> live_lane_delete(AccountClient& c, LiveLease lease);
// Holds the lane for the lease without a request (unconfirmed).
asio::awaitable<LiveResult> live_lane_claim(AccountClient& c, LiveLease lease);
// A DELETE only when the lease holds the lane.
asio::awaitable<LiveResult> live_lane_release_if_held(AccountClient& c, LiveLease lease);
bool live_lease_owner_current(AccountClient& c, const LiveLease& lease);

// The live list's marks whose slot is in the map, with the computer id in place of the slot.
inline std::vector<LiveSession> live_list_map_slots(std::vector<Mark> marks,
                                                    const std::map<std::string, std::string, std::less<>>& by_slot) {
  return live_sessions_from_marks(std::move(marks), by_slot);
}

// Where the lane code writes its lines (the desktop passes the engine log's "app" tag).
using LiveLog = std::function<void(std::string_view)>;

// A viewer session gives its lease up: a DELETE for the lease on the computer's lane under the current
// sign-in. Never fails to the caller; a failure is one log line "live: not released (…), it goes by
// itself". Without a computer id nothing happens.
asio::awaitable<void> live_session_release(AccountClient& c, std::string lease_id,
                                           std::optional<std::string> computer_id, LiveLog log);

}  // namespace quil::account
