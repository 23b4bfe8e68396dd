#pragma once
// The viewer connection: `engine_connect` registers the front end's attempt, runs the connection
// opening raced against the attempt's cancel, and answers the id of the new native view.
//
//   auto id = co_await engine_connect(engine, account, args);    // the view id, or the error text
//
// The opening (`connect_open_view`): the target address (typed, or the pairing's address of this
// minute), the signed-in account, the admission at the account server, the native viewer started on
// a worker thread (at most 10 s), and its registration under the account's session guard with the
// attempt's lock held. From then on the view's callbacks send `ViewState` messages on the channel.
//
// Also the small pure conversions around it: address texts, 64-digit keys, minute addresses and the
// rendezvous endpoint text.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "quil/base/secure.h"
#include "quil/desktop/engine/attempts.h"
#include "quil/desktop/engine/native.h"
#include "quil/desktop/engine/relay.h"
#include "quil/desktop/engine/views.h"
#include "quil/records/host/pairs.h"
#include "quil/records/account/sessions.h"

namespace quil::desktop {

// ---- addresses and endpoint texts (pure; any thread)

// The engine's minute address of a 32-byte address key: 100000000..999999999.
uint32_t address_derive(std::span<const uint8_t, 32> key, uint8_t kind, uint32_t minute, uint8_t candidate);
// Unix seconds to the Unix minute, saturating at 2^32 - 1.
uint32_t unix_minute_of(uint64_t unix_seconds);
std::string address_digits(std::string_view text);
// With a pair key its address (kind 113) of the minute; else the digits of the text as a number
// (none: no digits, or more than 64 bits).
std::optional<uint64_t> address_parse_or_derive(std::string_view text, const std::array<uint8_t, 32>* pair_key,
                                                uint32_t minute, uint8_t candidate);
// Exactly 64 hexadecimal digits (either case).
std::optional<std::array<uint8_t, 32>> hex_key32_parse(std::string_view text);
struct PairKeys {
  std::array<uint8_t, 32> pair_key{};
  std::array<uint8_t, 32> host_key{};
};
std::optional<PairKeys> hex_key_pair_parse(std::string_view secret, std::string_view host_key);


// ---- the connection

// What engine_connect publishes for its attempt: the live lane's release state.
struct LiveAttempt {
  std::mutex lock;
  enum class Release { pending, released, released_error } release = Release::pending;
  std::string error;
  bool lane_task = false;
  // The first publication wins.
  void publish(Release r, std::string text = {});
};
std::shared_ptr<LiveAttempt> native_live_attempt_get(Engine& e, const AttemptPtr& attempt);

// A computer's live lane as the opening holds it until it hands it to its view. `release` asks for
// the lane back (dropping it without a call does the same); `agent` passes the view's agent state on.
struct ViewLane {
  std::function<void()> release;
  std::function<void(bool)> agent;
};

// The signed-in account as the opening needs it. `account_connect_context` makes the real one from the
// desktop's `Account`; tests put a stand-in here.
// What the report upload answers when no account client is ready: nothing was sent, nothing is logged.
inline constexpr std::string_view kReportSignedOut = "signed_out";

class ConnectAccount : public std::enable_shared_from_this<ConnectAccount> {
public:
  virtual ~ConnectAccount() = default;
  // "signed_out" without a ready client; else the signed-in check's failure kind.
  virtual tl::expected<void, std::string> signed_in() = 0;
  // POST "/v1/sessions" (with its one retry without dev_pk): the ticket, or the error's kind.
  virtual asio::awaitable<tl::expected<account::Ticket, std::string>> admit(std::string host_id,
                                                                            std::optional<std::array<uint8_t, 32>> dev_pk,
                                                                            bool agent) = 0;
  // Runs the view's registration step under the signed-in session's guard.
  virtual tl::expected<bool, std::string> register_view(const AttemptStep& step) = 0;
  // POST "/v1/sessions/{id}/report" with a fresh ready client: success or the error's kind;
  // `kReportSignedOut` without a client (the default).
  virtual asio::awaitable<tl::expected<void, std::string>> report(std::string session_id, account::SessionReport body);
  // Takes the computer's live lane for a view; its release state goes into `live` from then on. None:
  // no lane is kept (the default; also a lane failure the session goes on without); else the
  // opening's error text ("busy:" and the holding device, "live-lease-busy", ...).
  virtual asio::awaitable<tl::expected<std::optional<ViewLane>, std::string>> live_lane(
      std::string computer, std::shared_ptr<LiveAttempt> live);
};

struct ConnectArgs {
  std::string attempt_id;
  std::string address;
  std::optional<SecretBytes> password;
  std::optional<bool> relay;
  std::optional<std::pair<SecretBytes, std::string>> pair;  // secret, host key: 64 hex digits each
  std::optional<std::string> agent;
  std::optional<std::string> computer;
  // Without a password: ask only whether that computer has a permanent password (the attempt ends at
  // its answer, with no guess sent), as the viewer does once it heard that it takes no requests.
  bool password_probe = false;
  StateSink on_state;
};

struct ConnectTimings {
  std::chrono::milliseconds register_budget{2000};
  std::chrono::milliseconds close_wait{kViewCloseWait};
};

// The opening, both halves: the view id or the error text. `attempt` may be null.
asio::awaitable<tl::expected<std::string, std::string>> connect_open_view(Engine& e, ConnectAccount& account,
                                                                          ConnectArgs args, AttemptPtr attempt,
                                                                          ConnectTimings timings = {});
// Runs `run` as a task of its own raced against the attempt's cancel ("assistance-cancelled"), the
// cancel looked at first on every wake-up. The attempt is not finished here.
asio::awaitable<tl::expected<std::string, std::string>> attempt_race(
    AttemptPtr attempt, std::function<asio::awaitable<tl::expected<std::string, std::string>>()> run);
// The command: registration of the attempt, the opening raced against its cancel, then the attempt's end.
asio::awaitable<tl::expected<std::string, std::string>> engine_connect(Engine& e,
                                                                       std::shared_ptr<ConnectAccount> account,
                                                                       ConnectArgs args, ConnectTimings timings = {});

struct CancelTimings {
  std::chrono::milliseconds settle{kViewCloseWait};  // the opening lets go of its view
  std::chrono::milliseconds lease{5000};             // the live lease is released
};
// Waits until the live lease an attempt held was given back: success, the release's own error text,
// or "live-lease-release-pending" when `limit` passes first.
asio::awaitable<tl::expected<void, std::string>> connect_lease_release(std::shared_ptr<LiveAttempt> live,
                                                                       std::chrono::milliseconds limit);
// "engine_assistance_cancel": cancels the attempt (an unknown id is remembered as cancelled), waits for
// its command to end, closes only the view it opened, waits for the opening to settle and for the live
// lease's release. The first failure of the close or the settling, else of the release, else success.
asio::awaitable<tl::expected<void, std::string>> engine_assistance_cancel(Engine& e, std::string attempt_id,
                                                                          CancelTimings timings = {});

}  // namespace quil::desktop
