#pragma once
// The helper's side of remote help: joining by the code the person who needs help reads out.
//
//   auto id = co_await engine_assistance_connect(engine, account, connect, {attempt_id, code, relay, sink});
//
// The join (`assistance_inspect_connect`) asks the account server what the code stands for, checks the
// answer against this device's signed-in session, claims the session with a statement signed by the
// viewer identity (the engine key the view presents), waits about once a second until the receiving
// computer has taken the claim, and then opens an ordinary view with the pairing the claim returned.
// It sends no state messages itself; the view's opening does once it runs.
//
// Errors are texts: "unauthorized", "busy", "invalid-code", "native-proof", "damaged", "expired",
// "network", the server's problem types, the viewer folder's own texts, the opening's errors, and
// for the command "assistance-cancelled" and the attempt registry's refusals.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "quil/desktop/engine/connect.h"

namespace quil::account {
struct AccountClient;
}

namespace quil::desktop {

// How long the join may take at most, and the pause between readiness questions.
inline constexpr uint64_t kJoinLimitSeconds = 600;
inline constexpr uint64_t kReadyPauseUs = 1'000'000;

// The claimed assistance handed to the view's opening.
struct AssistanceJoin {
  std::string id;
  std::string claim_id;
  std::string helper_account;
  std::string instance_id;  // of the account client that made the claim
  uint64_t deadline_us = 0;  // monotonic (clock seam)
  std::array<uint8_t, 32> host_key{};
  std::array<uint8_t, 32> viewer_key{};
  SecretBytes pair_secret;
  int64_t expires_at = 0;
  uint64_t generation = 0;
};

// What the join runs with: the signed-in client (none: "unauthorized"), the opening's account side,
// the registered attempt (may be null), the relay choice and the state channel.
struct JoinContext {
  Engine& engine;
  std::shared_ptr<account::AccountClient> client;
  std::shared_ptr<ConnectAccount> connect;
  AttemptPtr attempt;
  std::optional<bool> relay;
  StateSink on_state;
};

// The join itself: the opened view's id or the error text. Before each request it looks at the
// attempt's cancel, so a cancelled join sends nothing further.
asio::awaitable<tl::expected<std::string, std::string>> assistance_inspect_connect(JoinContext ctx, std::string code);

struct JoinArgs {
  std::string attempt_id;
  std::string code;
  std::optional<bool> relay;
  StateSink on_state;
};

// The front end's command: the attempt registered, the join raced against its cancel, the attempt
// marked finished however it ends. `client` is the desktop's ready account client (none: signed out).
asio::awaitable<tl::expected<std::string, std::string>> engine_assistance_connect(
    Engine& e, std::shared_ptr<account::AccountClient> client, std::shared_ptr<ConnectAccount> connect, JoinArgs args);

}  // namespace quil::desktop
