#include "quil/desktop/engine/connect.h"


#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "quil/base/clock.h"
#include "quil/base/hex.h"
#include "quil/desktop/engine/access_policy.h"
#include "quil/desktop/engine/view_session.h"

namespace quil::desktop {

namespace {
// The operator's rendezvous service, when TERVANE_RV names none.
}  // namespace

// ---- addresses and endpoint texts

uint32_t address_derive(std::span<const uint8_t, 32> key, uint8_t kind, uint32_t minute, uint8_t candidate) {
  // One derivation for the engine's registration, the host's pair check and the viewer.
  return rv_minute_address(key.data(), kind, minute, candidate);
}

uint32_t unix_minute_of(uint64_t unix_seconds) {
  return static_cast<uint32_t>(std::min<uint64_t>(unix_seconds / 60, UINT32_MAX));
}

std::string address_digits(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

std::optional<uint64_t> address_parse_or_derive(std::string_view text, const std::array<uint8_t, 32>* pair_key,
                                                uint32_t minute, uint8_t candidate) {
  if (pair_key) return address_derive(*pair_key, host::kPairAddressKind, minute, candidate);
  const std::string digits = address_digits(text);
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::optional<std::array<uint8_t, 32>> hex_key32_parse(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  auto bytes = hex_decode_any_case(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  secure_zero(bytes->data(), bytes->size());
  return out;
}

std::optional<PairKeys> hex_key_pair_parse(std::string_view secret, std::string_view host_key) {
  auto s = hex_key32_parse(secret);
  auto h = hex_key32_parse(host_key);
  if (!s || !h) {
    if (s) secure_zero(s->data(), s->size());
    return std::nullopt;
  }
  PairKeys k{*s, *h};
  secure_zero(s->data(), s->size());
  return k;
}


// ---- live attempts

void LiveAttempt::publish(Release r, std::string text) {
  std::lock_guard l(lock);
  if (release != Release::pending) return;
  release = r;
  error = std::move(text);
}

std::shared_ptr<LiveAttempt> native_live_attempt_get(Engine& e, const AttemptPtr& attempt) {
  return e.live_attempts.with([&](auto& entries) -> std::shared_ptr<LiveAttempt> {
    for (auto& entry : entries)
      if (auto a = entry.attempt.lock(); a && a == attempt) return entry.live;
    return nullptr;
  });
}

asio::awaitable<tl::expected<void, std::string>> ConnectAccount::report(std::string, account::SessionReport) {
  co_return tl::unexpected(std::string(kReportSignedOut));
}

asio::awaitable<tl::expected<std::optional<ViewLane>, std::string>> ConnectAccount::live_lane(
    std::string, std::shared_ptr<LiveAttempt>) {
  co_return std::optional<ViewLane>();
}

// ---- the opening

namespace {

using Result = tl::expected<std::string, std::string>;

Result fail(std::string text) { return tl::unexpected(std::move(text)); }


// Runs `fn` on a thread of its own and resumes the caller on its executor with the result. The job
// lives in this frame, which stays while the caller waits; what the co_await expression holds is
// trivially destructible (g++ 12 destroys temporaries of a co_await expression twice).
template <class T>
asio::awaitable<T> run_blocking(std::function<T()> fn) {
  struct Job {
    std::function<T()> fn;
    asio::any_io_executor ex;
  };
  // Never a co_await inside an initialiser that builds an object: g++ 12 may destroy its parts twice.
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  Job job{std::move(fn), ex};
  Job* jp = &job;
  auto init = [jp](auto handler) {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    std::thread([jp, h] {
      T value = jp->fn();
      auto hex = asio::get_associated_executor(*h, jp->ex);
      asio::post(hex, [h, value = std::move(value)]() mutable { std::move(*h)(std::move(value)); });
    }).detach();
  };
  T result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(T)>(init, asio::use_awaitable);
  co_return result;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  co_await t.async_wait(asio::use_awaitable);
}

std::optional<std::string> nul_error(std::string_view t) {
  if (auto at = t.find('\0'); at != std::string_view::npos)
    return "nul byte found in provided data at position: " + std::to_string(at);
  return std::nullopt;
}

// Registers the started view under its id and starts its connection, with the views lock held
// throughout: true started, false the viewer is busy (-2), or the failure text.
tl::expected<bool, std::string> register_connect(Engine& e, std::shared_ptr<NativeView>& pending,
                                                 const std::string& id, const ViewContext* expected,
                                                 const ConnectRequest& request) {
  return e.views.with([&](auto& live) -> tl::expected<bool, std::string> {
    if (pending) {
      if (live.contains(id)) return tl::unexpected(std::string("native-session-id-in-use"));
      live.emplace(id, std::exchange(pending, nullptr));
    }
    auto it = live.find(id);
    if (it == live.end() || it->second->context.get() != expected) return tl::unexpected(std::string("view-closed"));
    const int rc = view_connect(it->second->view, &request);
    if (rc == 0) return true;
    if (rc == -2) return false;
    return tl::unexpected(std::string("network"));
  });
}

}  // namespace

asio::awaitable<Result> connect_open_view(Engine& e, ConnectAccount& account, ConnectArgs args, AttemptPtr attempt,
                                          ConnectTimings timings) {
  const uint64_t connect_start = mono_us();  // the base of the session report's connect time
  std::optional<PairKeys> pair;
  if (args.pair) {
    pair = hex_key_pair_parse(args.pair->first.view(), args.pair->second);
    if (!pair) co_return fail("not_found");
  }
  const uint32_t minute = unix_minute_of(native_unix_now());
  auto address = address_parse_or_derive(args.address, pair ? &pair->pair_key : nullptr, minute, 0);
  if (!address) co_return fail("not_found");
  // An address typed by hand needs no account: without one (or while the account service cannot be
  // reached) the viewer asks the host directly, and the person there decides as for anyone. A book
  // computer, a pair and an agent always go through the account.
  const bool by_address = !args.computer && !pair && !args.agent;
  bool anonymous = false;
  if (auto ok = account.signed_in(); !ok) {
    if (!by_address || (ok.error() != "signed_out" && ok.error() != "unauthorized")) co_return fail(ok.error());
    anonymous = true;
  }
  // The computer's live lane, only for an address-book computer of an `engine_connect`. Until the view
  // holds it, every way out of this function drops `lane`, which gives the lane back.
  std::optional<ViewLane> lane;
  if (args.computer && attempt) {
    if (std::shared_ptr<LiveAttempt> live = native_live_attempt_get(e, attempt)) {
      auto held = co_await account.live_lane(*args.computer, std::move(live));
      if (!held) co_return fail(held.error());
      lane = std::move(*held);
    }
  }
  auto folder = native_data_dir(e.app, "viewer");
  if (!folder) co_return fail(folder.error());
  auto folder_text = native_path_cstring(*folder);
  if (!folder_text) co_return fail(folder_text.error());
  std::optional<std::array<uint8_t, 32>> dev_pk;
  {
    std::array<uint8_t, 32> key{};
    if (identity_public_key(folder_text->c_str(), key.data()) == 0) dev_pk = key;
  }
  std::optional<account::Ticket> ticket;
  if (!anonymous) {
    auto admitted = co_await account.admit(std::to_string(*address), dev_pk, args.agent.has_value());
    if (admitted) ticket = std::move(*admitted);
    else if (by_address && admitted.error() == "network") anonymous = true;
    else co_return fail(admitted.error());
  }
  // A view that no account admitted takes a version-4 UUID like the ones the service gives.
  const std::string view_id = ticket ? ticket->session_id : native_uuid_v4();

  // Second half: the native viewer.
  const ServerEndpoint rv = native_relay_address();
  if (auto bad = nul_error(rv.host)) co_return fail(*bad);
  const std::string own_name = device_grants_host_name();
  if (auto bad = nul_error(own_name)) co_return fail(*bad);
  if (attempt) {
    if (auto bound = attempt_bind_view(*attempt, view_id); !bound) co_return fail(bound.error());
  }
  auto native = std::make_shared<NativeView>();
  native->rv_host = rv.host;
  native->data_dir = *folder_text;
  native->own_name = own_name;
  native->context = std::make_unique<ViewContext>();
  ViewContext& ctx = *native->context;
  ctx.app = e.app;
  ctx.view_id = view_id;
  ctx.start_us = mono_us();
  ctx.on_state = std::move(args.on_state);
  ctx.attempt_id = args.attempt_id;
  ctx.owner = attempt;
  ctx.password_given = args.password && !args.password->empty();
  ctx.password_probe = args.password_probe && !ctx.password_given;
  if (args.password) ctx.password = *args.password;
  if (pair) {
    ctx.pair = true;
    ctx.pair_key = pair->pair_key;
    ctx.host_key = pair->host_key;
  }
  ctx.agent = args.agent.has_value();
  ctx.address = args.address;
  ctx.computer = args.computer.value_or("");
  ctx.agent_name = args.agent.value_or("");
  ctx.report.started_at = connect_start;
  ctx.report.session_id = view_id;
  ctx.report.app_version = e.app.version;
  // The report's upload and the re-dial run as tasks of this runtime with the signed-in account.
  std::shared_ptr<ConnectAccount> shared = anonymous ? nullptr : account.weak_from_this().lock();
  if (shared) {
    asio::any_io_executor runtime = co_await asio::this_coro::executor;
    ctx.report_upload = [runtime, shared](SessionReport r) {
      asio::co_spawn(runtime, session_report_task(shared, std::move(r)), asio::detached);
    };
    ctx.redial = [runtime, shared, &e, view_id](uint8_t candidate) {
      asio::co_spawn(runtime, connect_admission_task(e, shared, view_id, candidate), asio::detached);
    };
  }

  ViewerConfig cfg{};
  cfg.rv_host = native->rv_host.c_str();
  cfg.rv_port = rv.port;
  cfg.data_dir = native->data_dir.c_str();
  cfg.own_name = native->own_name.c_str();
  cfg.route_mode = args.relay.value_or(false) ? 2 : 0;
  cfg.user = &ctx;
  cfg.on_status = native_on_view_status;
  cfg.on_session = [](void*, int32_t) {};
  cfg.on_event = native_on_view_event;
  std::function<ViewerEngine*()> start = [cfg] { return view_start(&cfg); };
  ViewerEngine* viewer = co_await run_blocking<ViewerEngine*>(std::move(start));
  if (!viewer) {
    if (attempt) attempt_end_unbound(*attempt);
    co_return fail("the engine did not start");
  }
  native->view = viewer;
  ctx.handle.store(viewer);
  if (lane) {
    // From here the lane lasts as long as the view: its end fires the release.
    std::lock_guard l(ctx.close_signal_lock);
    ctx.close_signal = std::move(lane->release);
    ctx.lane_agent = std::move(lane->agent);
    lane.reset();
  }

  // The connection start: the password as the engine keeps it (none when it holds a NUL).
  std::string password_text;
  bool with_password = false;
  if (args.password && args.password->view().find('\0') == std::string_view::npos && !args.password->empty()) {
    password_text.assign(args.password->view());
    with_password = true;
  }
  ConnectRequest request{};
  request.address = *address;
  request.password = with_password ? password_text.c_str() : nullptr;
  request.password_probe = ctx.password_probe && !with_password ? 1 : 0;
  if (ticket) {
    request.request_data = ticket->net_ticket.data();
    request.request_len = ticket->net_ticket.size();
  }
  if (ticket && ticket->host_ticket) {
    request.extra_data = ticket->host_ticket->data();
    request.extra_len = ticket->host_ticket->size();
  }
  request.host_key = pair ? pair->host_key.data() : nullptr;

  const ViewContext* expected = &ctx;
  std::shared_ptr<NativeView> pending = native;  // taken by the first registration pass
  const auto deadline = std::chrono::steady_clock::now() + timings.register_budget;
  tl::expected<bool, std::string> registered = false;
  for (;;) {
    AttemptStep step = [&] { return register_connect(e, pending, view_id, expected, request); };
    AttemptStep guarded = [&] { return anonymous ? step() : account.register_view(step); };
    registered = attempt ? attempt_guard_register_view(*attempt, guarded, view_id) : guarded();
    if (!registered || *registered) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      registered = tl::unexpected(std::string("renderer-busy-timeout"));
      break;
    }
    const auto pause = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                                std::chrono::milliseconds(10));
    co_await sleep_for(pause);
  }
  secure_zero(password_text.data(), password_text.size());
  if (registered) {
    native_spawn_view_monitor(e, view_id);
    co_return view_id;
  }

  // The started viewer is owned by somebody in every case: the live views, or the retired ones.
  if (pending) views_retire(e, std::move(pending));
  const std::string reason = registered.error();
  auto closing = views_close_view(e, view_id, attempt ? std::optional<AttemptPtr>(attempt) : std::nullopt, expected);
  if (closing) {
    // A named job: g++ 12 destroys a lambda temporary of a co_await expression twice.
    std::function<tl::expected<void, std::string>()> wait_close = [closing, limit = timings.close_wait] {
      return views_close_finish(closing, limit);
    };
    auto closed = co_await run_blocking<tl::expected<void, std::string>>(std::move(wait_close));
    if (!closed) co_return fail(closed.error());
  }
  co_return fail(reason);
}

asio::awaitable<Result> attempt_race(AttemptPtr attempt, std::function<asio::awaitable<Result>()> run) {
  // The work runs as its own task; whichever of it and the cancel comes first decides, and the cancel
  // is looked at first on every wake-up. Dropped work stops at its next step: the attempt refuses the
  // binding and the registration from the moment it is cancelled.
  struct Race {
    std::mutex m;
    std::optional<Result> done;
  };
  auto race = std::make_shared<Race>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex,
      [run = std::move(run), attempt, race]() mutable -> asio::awaitable<void> {
        Result r = co_await run();
        {
          std::lock_guard l(race->m);
          race->done = std::move(r);
        }
        attempt->wake.notify_all();
      },
      asio::detached);
  for (;;) {
    const uint64_t armed = attempt->wake.arm();
    if (attempt_cancel_asked(*attempt)) co_return fail("assistance-cancelled");
    {
      std::lock_guard l(race->m);
      if (race->done) co_return std::move(*race->done);
    }
    co_await attempt->wake.wait(armed);
  }
}

asio::awaitable<Result> engine_connect(Engine& e, std::shared_ptr<ConnectAccount> account, ConnectArgs args,
                                       ConnectTimings timings) {
  auto registered = attempt_register(*e.attempts, args.attempt_id);
  if (!registered) co_return fail(registered.error());
  AttemptPtr attempt = *registered;
  auto live = std::make_shared<LiveAttempt>();
  e.live_attempts.with([&](auto& entries) {
    std::erase_if(entries, [&](const LiveAttemptEntry& x) {
      auto a = x.attempt.lock();
      return !a || a == attempt;
    });
    entries.push_back({attempt, live});
  });

  std::function<asio::awaitable<Result>()> open = [&e, account, args = std::move(args), attempt, timings]() mutable {
    return connect_open_view(e, *account, std::move(args), attempt, timings);
  };
  Result result = co_await attempt_race(attempt, std::move(open));
  attempt_finish(*attempt);
  {
    std::lock_guard l(live->lock);
    if (!live->lane_task && live->release == LiveAttempt::Release::pending) live->release = LiveAttempt::Release::released;
  }
  co_return result;
}

}  // namespace quil::desktop

// ---- the cancel of an attempt

namespace quil::desktop {

namespace {

// Polls `done` every 20 ms until it holds or `limit` passes; whether it held.
asio::awaitable<bool> poll_until(std::function<bool()> done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) co_return true;
    if (std::chrono::steady_clock::now() >= until) co_return false;
    co_await sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

asio::awaitable<tl::expected<void, std::string>> connect_lease_release(std::shared_ptr<LiveAttempt> live,
                                                                       std::chrono::milliseconds limit) {
  std::function<bool()> released_now = [live] {
    std::lock_guard l(live->lock);
    return live->release != LiveAttempt::Release::pending;
  };
  const bool released = co_await poll_until(std::move(released_now), limit);
  tl::expected<void, std::string> out;
  std::lock_guard l(live->lock);
  if (!released) out = tl::unexpected(std::string("live-lease-release-pending"));
  else if (live->release == LiveAttempt::Release::released_error) out = tl::unexpected(live->error);
  co_return out;
}

asio::awaitable<tl::expected<void, std::string>> engine_assistance_cancel(Engine& e, std::string attempt_id,
                                                                          CancelTimings timings) {
  using Outcome = tl::expected<void, std::string>;
  auto cancelled = attempt_cancel(*e.attempts, attempt_id);
  if (!cancelled) co_return tl::unexpected(cancelled.error());
  AttemptPtr attempt = *cancelled;
  // The connection command ends its attempt once it has seen the cancel; there is no time limit here.
  for (;;) {
    const uint64_t armed = attempt->wake.arm();
    {
      std::lock_guard l(attempt->lock);
      if (attempt->finished) break;
    }
    co_await attempt->wake.wait(armed);
  }
  Outcome outcome;
  bool view_closed = true;
  if (auto view = attempt_view_id(*attempt)) {
    // Only the view this attempt opened; the wait blocks, so it runs off the runtime's threads.
    // Named: g++ 12 destroys the temporaries of a co_await expression twice.
    std::function<Outcome()> close = [&e, view = *view, attempt] { return views_close_wait(e, view, attempt, nullptr); };
    outcome = co_await run_blocking<Outcome>(std::move(close));
    view_closed = outcome.has_value();
  }
  if (view_closed) {
    std::function<bool()> let_go = [attempt] {
      std::lock_guard l(attempt->lock);
      return !attempt->bound;
    };
    const bool settled = co_await poll_until(std::move(let_go), timings.settle);
    if (!settled) outcome = tl::unexpected(std::string("native-view-close-pending"));
  }
  Outcome lease;
  if (auto live = native_live_attempt_get(e, attempt)) lease = co_await connect_lease_release(live, timings.lease);
  if (!outcome) co_return outcome;
  co_return lease;
}

}  // namespace quil::desktop
