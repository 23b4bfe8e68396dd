// The live lanes table, one lane's acquisition, its two guards and the lease ids.
#include <variant>

#include "quil/account/book.h"
#include "quil/account/book_session.h"
#include "quil/account/first_of.h"
#include "quil/account/live.h"
#include "quil/account/crypto.h"

namespace quil::account {

bool live_lease_holds(const LaneState& s, const LiveLease& lease) {
  return s.lease && s.holder_generation == lease.generation && *s.lease == lease.lease;
}

LiveLanePtr live_lanes_entry(LiveLanes& lanes, std::string_view slot) {
  auto table = lanes.lock();  // "live lanes"
  auto it = table->find(std::string(slot));
  if (it == table->end()) it = table->emplace(std::string(slot), std::make_shared<LiveLane>()).first;
  return std::static_pointer_cast<LiveLane>(it->second);
}

size_t live_lanes_size(LiveLanes& lanes) { return lanes.lock()->size(); }

namespace {

enum class Look { held, not_held, wait, uncertain, cancelled };

// Steps 4 to 10 of an acquisition, under the state lock: what the look found.
Look look_at_lane(LiveLane& lane, const LiveLease& lease, bool take, bool& fresh) {
  auto st = lane.state.lock();
  if (st->uncertain) return Look::uncertain;
  if (take && lease.released->load()) return Look::cancelled;
  if (st->release_pending && !st->confirmed) {
    st->lease.reset();
    st->release_pending = false;
  }
  const bool holds = live_lease_holds(*st, lease);
  if (!holds && !take) return Look::not_held;
  if (!st->lease || holds) {
    fresh = !st->lease;
    st->lease = lease.lease;
    st->holder_generation = lease.generation;
    st->release_pending = false;
    return Look::held;
  }
  return Look::wait;
}

}  // namespace

asio::awaitable<tl::expected<std::optional<LaneHeld>, AccountError>> live_acquire_lease(LiveLanePtr lane,
                                                                                       LiveLease lease, bool take) {
  const uint64_t deadline = mono_us() + kLiveAcquireUs;
  // One co_return at the end (g++ 12 can destroy locals twice on an early co_return after an await).
  tl::expected<std::optional<LaneHeld>, AccountError> out = tl::unexpected(account_error_from_kind("live-lease-busy"));
  for (;;) {
    // Registered before the look, so a wake-up between the look and the wait is not lost.
    WakeSignal::Ticket ticket = lane->wake.subscribe();
    std::variant<AsyncLock::Guard, std::monostate> got =
        co_await first_of(lane->request.lock(), seam_sleep_until(deadline));
    if (got.index() == 1) break;
    AsyncLock::Guard held = std::move(std::get<0>(got));
    bool fresh = false;
    const Look look = look_at_lane(*lane, lease, take, fresh);
    if (look == Look::uncertain) {
      out = tl::unexpected(account_error_from_kind("live-lease-uncertain"));
      break;
    }
    if (look == Look::cancelled) {
      out = tl::unexpected(account_error_from_kind("cancelled"));
      break;
    }
    if (look == Look::not_held) {
      out = std::optional<LaneHeld>();
      break;
    }
    if (look == Look::held) {
      out = std::optional<LaneHeld>(LaneHeld{std::move(held), fresh});
      break;
    }
    held.release();  // another lease holds the lane: wait for it to be given back
    std::variant<std::monostate, std::monostate> woke =
        co_await first_of(lane->wake.wait(ticket), seam_sleep_until(deadline));
    if (woke.index() == 1) break;
  }
  co_return out;
}

void live_lane_clear(LiveLane& lane) {
  {
    auto st = lane.state.lock();
    st->lease.reset();
    st->confirmed = false;
    st->release_pending = false;
  }
  lane.wake.raise();
}

void LiveLaneGuard::release() {
  LiveLanePtr lane = std::exchange(lane_, nullptr);
  if (!lane) return;
  bool wake = false;
  {
    auto st = lane->state.lock();
    if (!st->confirmed && !st->uncertain && live_lease_holds(*st, lease_)) {
      st->lease.reset();
      st->release_pending = false;
      wake = true;
    }
  }
  if (wake) lane->wake.raise();
}

void LiveLeaseGuard::release() {
  if (!lease_) return;
  const LiveLease lease = std::move(*lease_);
  lease_.reset();
  LiveLanePtr lane = live_lanes_entry(client_->live_lanes, lease.slot);
  lease.released->store(true);  // before any lane lock: a taker of this lease that waits answers "cancelled"
  bool wake = false;
  {
    auto st = lane->state.lock();
    if (!st->confirmed && !st->uncertain && live_lease_holds(*st, lease)) {
      st->release_pending = true;
      wake = true;
    }
  }
  if (wake) lane->wake.raise();
}

std::string live_random_hex32() { return crypto_random_hex32(); }

tl::expected<LiveLease, AccountError> live_slot_request(AccountClient& c, std::string_view owner_text,
                                                        std::string_view computer_id) {
  auto g = book_owner_generation(c, owner_text);
  if (!g) return tl::unexpected(g.error());
  auto keys = book_session_keys(c, *g);
  if (!keys) return tl::unexpected(keys.error());
  LiveLease lease;
  lease.owner = std::string(owner_text);
  lease.slot = live_slot_digest(keys->book_key.span(), computer_id);
  lease.lease = live_random_hex32();
  lease.generation = *g;
  return lease;
}

tl::expected<LiveLease, AccountError> live_lane_request(AccountClient& c, std::string_view computer_id,
                                                        std::string_view lease_id) {
  auto lease = live_slot_request(c, book_owner_text(c), computer_id);
  if (lease) lease->lease = std::string(lease_id);
  return lease;
}

}  // namespace quil::account
