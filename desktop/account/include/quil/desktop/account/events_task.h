#pragma once
// The account server's event stream for one signed-in session: the task that keeps
// GET "/v1/address-book/events" open and turns each server event into a front-end event
// ("book-changed", "devices-changed", "live-changed"; see quil/account/events.h).
//
//   auto started = events_watch_for_owner(*client, owner_text);     // the watch command
//   if (started && *started)
//     asio::co_spawn(exec, events_stream_task(events_default_seams(ready_client, emit), **started), asio::detached);
//
// One attempt: an access token for the task's generation, the stream opened (once more with a fresh
// token when the opening is answered "unauthorized"), then pieces read with a deadline per piece.
// Each event is emitted under the session lock of the generation check, so none goes out after a
// sign-out or a new sign-in. After the attempt:
//   clean end of the body        reconnect at once, the delay back to 1 s (but a connection that
//                                lasted under 1 s waits 1 s first, so a server that answers and
//                                closes cannot make the task spin)
//   "unauthorized", "device-pending"   the task ends and clears the client's running-stream mark
//   anything else ("network", "busy", a piece wait past its deadline, `pending` over 1 MiB)
//                                wait the delay (1, 2, 4, 8, 16, 30, 30, ... s), then try again
// No client at an attempt (none made yet, a temporary identity in place) also ends the task; the
// mark then stays, as there is no client to clear it on.
//
// The task holds no lock while it waits or reads. Its outside effects are the seams below, so tests
// drive the delays and the deadline without waiting.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "quil/account/client.h"
#include "quil/base/json.h"

namespace quil::desktop {

inline constexpr std::string_view kEventsPath = "/v1/address-book/events";
inline constexpr std::chrono::seconds kEventsPieceDeadline{60};
inline constexpr std::chrono::seconds kEventsFirstDelay{1};
inline constexpr std::chrono::seconds kEventsMaxDelay{30};

struct EventStreamSeams {
  // `account_ready_client`: the client, or none.
  std::function<std::shared_ptr<account::AccountClient>()> ready_client;
  // Hands one event to the front end; a failure to emit is ignored.
  std::function<void(std::string_view name, const json::Value& payload)> emit;
  // Waits one reconnect delay.
  std::function<asio::awaitable<void>(std::chrono::nanoseconds)> sleep;
  // Completes when the wait for the next piece has lasted too long; raced against each read.
  std::function<asio::awaitable<void>()> piece_deadline;
};

// Real sleeps and a 60 s deadline per piece, on the task's executor.
EventStreamSeams events_default_seams(std::function<std::shared_ptr<account::AccountClient>()> ready_client,
                                      std::function<void(std::string_view, const json::Value&)> emit);

asio::awaitable<void> events_stream_task(EventStreamSeams seams, uint64_t generation);

// Seams like the default ones whose tasks all end soon after `stop` (the program's exit, before its
// runtime is joined): waits end within a tenth of a second and the next attempt finds no client.
class EventStreamStop {
public:
  EventStreamSeams seams(std::function<std::shared_ptr<account::AccountClient>()> ready_client,
                         std::function<void(std::string_view, const json::Value&)> emit);
  void stop() { stopped_->store(true); }

private:
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace quil::desktop
