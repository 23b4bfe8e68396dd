// The requests of a live lane (PUT, DELETE) through its local state, and the small operations on them.
#include <variant>

#include "quil/account/api.h"
#include "quil/account/first_of.h"
#include "quil/account/live.h"
#include "quil/base/json.h"
#include "quil/base/secure.h"

namespace quil::account {

namespace {

AccountError kind(std::string_view k) { return account_error_from_kind(k); }

// A transport failure or a missed deadline leaves the server's side unknown.
bool definite(const LiveResult& r) {
  return r || (r.error().kind != "network" && r.error().kind != "live-lease-uncertain");
}

// Generation of the lease's owner text, "unauthorized" when it is not the lease's.
tl::expected<uint64_t, AccountError> lease_generation(AccountClient& c, const LiveLease& lease) {
  auto g = book_owner_generation(c, lease.owner);
  if (!g) return tl::unexpected(g.error());
  if (*g != lease.generation) return tl::unexpected(kind("unauthorized"));
  return *g;
}

asio::awaitable<LiveResult> send_once(AccountClient& c, std::string method, std::string path, std::string body,
                                      std::string token) {
  LiveResult r = co_await api_send_expect_empty(c.api, std::move(method), std::move(path), std::move(body), token);
  secure_zero(token.data(), token.size());
  co_return r;
}

// The part of a lane request made while the lane is held (its request lock kept by the caller).
asio::awaitable<LiveResult> held_exchange(AccountClient& c, LiveLane& lane, LiveLease lease, LiveMethod method,
                                          std::string body, bool fresh, uint64_t g) {
  LiveResult out;
  bool send = true;
  if (auto held = events_check_generation(c, g); !held) {
    out = tl::unexpected(held.error());
    send = false;
  }
  if (send && method == LiveMethod::del) {
    bool confirmed = false;
    {
      auto st = lane.state.lock();
      confirmed = st->confirmed;
    }
    if (!confirmed) {  // the server never had this lease: nothing to take off there
      live_lane_clear(lane);
      send = false;
    }
  }
  std::string token;
  if (send) {
    tl::expected<std::string, AccountError> t = co_await client_access_token(c, g);
    if (!t) {
      out = tl::unexpected(t.error());
      send = false;
    } else {
      token = std::move(*t);
    }
  }
  if (send) {
    auto st = lane.state.lock();
    if (method == LiveMethod::put && (st->release_pending || lease.released->load())) {
      out = tl::unexpected(kind("cancelled"));
      send = false;
    } else {
      st->uncertain = true;
    }
  }
  if (send) {
    const std::string verb = method == LiveMethod::put ? "PUT" : "DELETE";
    const std::string path = live_lane_path(lease.slot);
    LiveStep step = [&c, &verb, &path, &body, &token]() { return send_once(c, verb, path, body, token); };
    LiveResult r = co_await live_bounded_step(kLiveRequestUs, step);
    if (!definite(r)) {
      out = tl::unexpected(kind("live-lease-uncertain"));  // the lane stays uncertain
    } else {
      {
        auto st = lane.state.lock();
        st->uncertain = false;
        if (r && method == LiveMethod::put) {
          st->confirmed = true;
        } else if (r) {
          st->lease.reset();
          st->confirmed = false;
        } else if (fresh) {
          st->lease.reset();
        }
      }
      lane.wake.raise();
      if (auto held = events_check_generation(c, g); !held) out = tl::unexpected(held.error());
      else out = r;
    }
  }
  secure_zero(token.data(), token.size());
  co_return out;
}

}  // namespace

std::string live_lane_path(std::string_view slot) { return std::string(kLivePathPrefix) + std::string(slot); }

std::string live_lease_body_json(std::string_view lease_id, bool agent) {
  return json::to_text(LaneLease{agent, std::string(lease_id)});
}

std::string live_release_body_json(std::string_view lease_id) {
  return json::to_text(LaneRelease{std::string(lease_id)});
}

asio::awaitable<LiveResult> live_bounded_step(uint64_t limit_us, LiveStep step) {
  std::variant<LiveResult, std::monostate> r = co_await first_of(step(), seam_sleep_for(limit_us));
  LiveResult out = tl::unexpected(kind("live-lease-uncertain"));
  if (r.index() == 0) out = std::move(std::get<0>(r));
  co_return out;
}

namespace {

// The lease's owner checked, its lane found and acquired (with `take`, waiting for it).
struct Taken {
  LiveLanePtr lane;
  uint64_t generation = 0;
  tl::expected<std::optional<LaneHeld>, AccountError> held = std::optional<LaneHeld>();
};

asio::awaitable<Taken> take_lane(AccountClient& c, const LiveLease& lease, bool take) {
  Taken t;
  auto g = lease_generation(c, lease);
  if (!g) {
    t.held = tl::unexpected(g.error());
  } else {
    t.generation = *g;
    t.lane = live_lanes_entry(c.live_lanes, lease.slot);
    t.held = co_await live_acquire_lease(t.lane, lease, take);
  }
  co_return t;
}

}  // namespace

asio::awaitable<LiveResult> live_lane_call(AccountClient& c, LiveLease lease, LiveMethod method, std::string body) {
  LiveResult out;
  Taken t = co_await take_lane(c, lease, method == LiveMethod::put);
  if (!t.held) {
    out = tl::unexpected(t.held.error());
  } else if (*t.held) {  // not held (a DELETE only): nothing to send
    // Given back in this order: the lane guard, the request lock, the lane.
    LaneHeld held = std::move(**t.held);
    LiveLaneGuard guard(t.lane, lease);
    out = co_await held_exchange(c, *t.lane, lease, method, std::move(body), held.fresh, t.generation);
  }
  co_return out;
}

asio::awaitable<LiveResult> live_lane_put(AccountClient& c, LiveLease lease, bool agent) {
  std::string body = live_lease_body_json(lease.lease, agent);
  LiveResult r = co_await live_lane_call(c, std::move(lease), LiveMethod::put, std::move(body));
  co_return r;
}

asio::awaitable<LiveResult> live_lane_delete(AccountClient& c, LiveLease lease) {
  std::string body = live_release_body_json(lease.lease);
  LiveResult r = co_await live_lane_call(c, std::move(lease), LiveMethod::del, std::move(body));
  co_return r;
}

asio::awaitable<LiveResult> live_lane_claim(AccountClient& c, LiveLease lease) {
  LiveResult out;
  Taken t = co_await take_lane(c, lease, true);
  if (!t.held) out = tl::unexpected(t.held.error());
  else if (*t.held) (*t.held)->request.release();  // held unconfirmed, with no guard armed
  co_return out;
}

asio::awaitable<LiveResult> live_lane_release_if_held(AccountClient& c, LiveLease lease) {
  LiveResult out;
  LiveLanePtr lane = live_lanes_entry(c.live_lanes, lease.slot);
  bool holds = false;
  {
    auto st = lane->state.lock();
    holds = live_lease_holds(*st, lease);
  }
  if (holds) out = co_await live_lane_delete(c, std::move(lease));
  co_return out;
}

bool live_lease_owner_current(AccountClient& c, const LiveLease& lease) {
  auto g = book_owner_generation(c, lease.owner);
  return g && *g == lease.generation;
}

asio::awaitable<void> live_session_release(AccountClient& c, std::string lease_id,
                                           std::optional<std::string> computer_id, LiveLog log) {
  if (computer_id) {
    auto lease = live_lane_request(c, *computer_id, lease_id);
    std::optional<AccountError> failed;
    if (!lease) {
      failed = lease.error();
    } else {
      LiveResult r = co_await live_lane_delete(c, std::move(*lease));
      if (!r) failed = r.error();
    }
    if (failed && log) log("live: not released (" + failed->kind + "), it goes by itself");
  }
}

}  // namespace quil::account
