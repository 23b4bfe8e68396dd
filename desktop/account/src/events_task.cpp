#include "quil/desktop/account/events_task.h"

#include <algorithm>
#include <variant>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quil/account/events.h"
#include "quil/account/first_of.h"
#include "quil/base/clock.h"
#include "quil/base/secure.h"

namespace quil::desktop {

using account::AccountClient;
using account::AccountError;

namespace {

asio::awaitable<void> timer_wait(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  std::error_code ec;  // a cancelled wait ends the same way
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// A wait cut into short slices, each of which looks at the stop flag first.
asio::awaitable<void> stoppable_wait(std::shared_ptr<std::atomic<bool>> stopped, std::chrono::nanoseconds d) {
  constexpr std::chrono::nanoseconds kSlice = std::chrono::milliseconds(100);
  while (d.count() > 0 && !stopped->load()) {
    const std::chrono::nanoseconds step = std::min(d, kSlice);
    co_await timer_wait(step);
    d -= step;
  }
}

void wipe(std::string& s) { secure_zero(s.data(), s.size()); }

// How one attempt ended: a clean end of the body, or an error kind.
struct Attempt {
  std::optional<AccountError> error;  // none: a clean end
  uint64_t open_us = 0;               // how long the stream was open (0 when it never was)
};

// Reads the open stream until it ends or fails, emitting its events.
asio::awaitable<Attempt> read_stream(const EventStreamSeams& seams, AccountClient& c, uint64_t g,
                                     http::HttpReply reply) {
  const uint64_t opened = mono_us();
  account::EventsPending pending;  // text that does not yet form a whole block; new for each connection
  std::optional<AccountError> error;
  for (bool done = false; !done;) {
    std::variant<tl::expected<std::optional<std::string>, http::Failure>, std::monostate> got =
        co_await account::first_of(reply.read_some(), seams.piece_deadline());
    if (got.index() == 1 || !std::get<0>(got)) {
      error = account::account_error_network();  // silence past the deadline, or a broken read
      break;
    }
    std::optional<std::string>& piece = *std::get<0>(got);
    if (!piece) {  // the body ended
      auto held = account::events_check_generation(c, g);
      if (!held) error = held.error();
      break;
    }
    account::events_append_piece(pending, *piece);
    const std::vector<account::AccountEvent> events = account::events_parse_sse(pending);
    for (const account::AccountEvent& e : events) {
      auto held = account::events_check_generation(c, g);
      if (!held) {
        error = held.error();  // the events not yet emitted are dropped with the connection
        done = true;
        break;
      }
      seams.emit(account::account_event_name(e), account::account_event_payload(e));
    }  // each session lock is released at the end of its turn
    // A server that never ends a block would make `pending` grow without bound.
    if (!done && pending.size() > account::kEventsPendingMax) {
      error = account::account_error_network();
      done = true;
    }
  }
  co_return Attempt{std::move(error), mono_us() - opened};
}

// Steps 2 to 4: token, opening (one retry on "unauthorized"), reading.
asio::awaitable<Attempt> attempt(const EventStreamSeams& seams, AccountClient& c, uint64_t g) {
  Attempt out{account::account_error_network(), 0};
  tl::expected<std::string, AccountError> token = co_await account::client_access_token(c, g);
  if (!token) {
    out.error = token.error();
  } else {
    account::Reply opened = co_await account::api_stream_request(c.api, std::string(kEventsPath), *token);
    if (!opened && opened.error().kind == "unauthorized") {
      account::client_forget_access_token(c, *token, g);
      wipe(*token);
      token = co_await account::client_access_token(c, g);
      if (token) opened = co_await account::api_stream_request(c.api, std::string(kEventsPath), *token);
      else opened = tl::unexpected(token.error());
    }
    if (token) wipe(*token);
    if (!opened) out.error = opened.error();
    else out = co_await read_stream(seams, c, g, std::move(*opened));
  }
  co_return out;
}

}  // namespace

EventStreamSeams events_default_seams(std::function<std::shared_ptr<AccountClient>()> ready_client,
                                      std::function<void(std::string_view, const json::Value&)> emit) {
  return EventStreamSeams{std::move(ready_client), std::move(emit), timer_wait,
                          [] { return timer_wait(kEventsPieceDeadline); }};
}

EventStreamSeams EventStreamStop::seams(std::function<std::shared_ptr<AccountClient>()> ready_client,
                                        std::function<void(std::string_view, const json::Value&)> emit) {
  auto stopped = stopped_;
  return EventStreamSeams{
      [stopped, ready_client = std::move(ready_client)]() -> std::shared_ptr<AccountClient> {
        return stopped->load() ? nullptr : ready_client();
      },
      std::move(emit), [stopped](std::chrono::nanoseconds d) { return stoppable_wait(stopped, d); },
      [stopped] { return stoppable_wait(stopped, kEventsPieceDeadline); }};
}

asio::awaitable<void> events_stream_task(EventStreamSeams seams, uint64_t generation) {
  std::chrono::nanoseconds delay = kEventsFirstDelay;
  for (;;) {
    std::shared_ptr<AccountClient> client = seams.ready_client();
    if (!client) break;
    Attempt a = co_await attempt(seams, *client, generation);
    client.reset();  // not held while waiting
    if (!a.error) {
      delay = kEventsFirstDelay;
      if (a.open_us < 1'000'000) co_await seams.sleep(kEventsFirstDelay);
      continue;
    }
    if (a.error->kind == "unauthorized" || a.error->kind == "device-pending") break;
    co_await seams.sleep(delay);
    delay = std::min<std::chrono::nanoseconds>(delay * 2, kEventsMaxDelay);
  }
  if (std::shared_ptr<AccountClient> client = seams.ready_client()) account::events_state_lock(*client, generation);
}

}  // namespace quil::desktop
