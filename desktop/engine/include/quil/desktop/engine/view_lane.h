#pragma once
// The live lane of a view to an address-book computer: while the view lives, its computer's lane on
// the account server carries this device's lease, so the owner's other devices see the computer in use.
//
//   auto lane = co_await view_lane_open(client, owner_text, "pc-1", live, log);
//   // *lane: the lease is on the server; the opening hands `release` and `agent` to the view.
//
// The lane task (the account library's lease keeper) runs on its own on the caller's executor; it
// ends when `release` is called or dropped, gives the lease back and publishes the release state into
// the `LiveAttempt`: released, or released with the error's kind after the engine log line
// "live: lease release was not proved (<kind>)".
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "quil/account/client.h"
#include "quil/account/live.h"
#include "quil/desktop/engine/connect.h"

namespace quil::desktop {

// The lane held; none when the lane failed in a way the session goes on without (logged "live: not
// marked (<kind>), it goes by itself"); or the opening's error: the slot's ("unauthorized",
// "device-pending"), "busy:" and the holding device, "live-lease-busy", "live-lease-uncertain",
// "live-lease-unavailable" (the task ended without saying).
asio::awaitable<tl::expected<std::optional<ViewLane>, std::string>> view_lane_open(
    std::shared_ptr<account::AccountClient> client, std::string owner_text, std::string computer,
    std::shared_ptr<LiveAttempt> live, account::LiveLog log);

}  // namespace quil::desktop
