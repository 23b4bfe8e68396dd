#pragma once
// The account client: the one object through which the desktop talks to the account server, with what
// it knows of this device's account session.
//
// What it holds
//   fixed:   the `AccountApi` (service address, HTTPS clients, device identity), the instance id (64 hex
//            digits, new for every client object), the `SecretStore` it owns.
//   guarded: one plain lock per field (table below); asynchronous: the refresh, sign-in, two-factor and
//            recovery locks, the only locks held across a request.
//
// The session generation
//   Every account operation captures the generation when it starts (`events_current_generation`, or
//   `client_session_generation`, which answers "busy" at once while a temporary identity is in use) and
//   checks it again with `events_check_generation` before it touches client state or applies a reply: a
//   generation that moved gives "unauthorized", a temporary identity gives "busy". The check hands back the
//   held session lock (`SessionLock`); the caller does its step under it and drops it before any wait.
//   The generation advances at a sign-in adoption, a sign-out and the start and end of a temporary
//   identity, never at a token refresh.
//
// Lock order
//   asynchronous locks (never waited for while a plain lock is held)
//   -> session lock
//   -> one further plain lock at a time; the one nesting: owner lock -> pending-secret lock.
//   The temporary-identity, event-stream and QR locks are taken inside the session lock.
//
// The authorised call, both forms (token from `client_access_token`, one refresh under the refresh lock
// when none is held, the second generation check after the reply; nothing is retried):
//
//   auto devices = co_await client_authorised_json(*client, "GET", "/v1/devices", std::nullopt,
//                                                  [](std::string_view s) { return devices_from_json(s); });
//   auto done = co_await client_authorised_empty(*client, "POST", "/v1/abuse", body_text);
//
// Work that needs something between the token and the request captures the generation itself:
//
//   const uint64_t g = events_current_generation(c);
//   auto token = co_await client_access_token(c, g);          // "unauthorized" / "busy" / ...
//   auto reply = co_await api_send(c.api, "GET", path, std::nullopt, *token);
//   auto held = events_check_generation(c, g);                 // then apply the reply under `*held`
//
// Time: token expiry and two-factor deadlines read quil::mono_us() (tests install a TestClock).
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "quil/account/account_error.h"
#include "quil/account/api.h"
#include "quil/account/crypto.h"
#include "quil/account/locks.h"
#include "quil/account/secret_store.h"
#include "quil/base/secure.h"
#include "quil/records/account/device.h"
#include "quil/records/account/tokens.h"

namespace quil::account {

// An access token counts as expired this long before the server's expires_in runs out.
inline constexpr uint64_t kTokenMarginS = 30;
// A two-factor window lasts this long from its opening.
inline constexpr uint64_t kMfaWindowUs = 120'000'000;

// ---- records of the client's slots

struct HeldToken {
  SecretBytes token;
  uint64_t expiry_us = 0;  // monotonic; usable while now < expiry
};

// How the refresh runs have ended so far: a call that waited for the refresh lock while one ran takes
// that run's failure as its own instead of sending a refresh of its own (a retry is the next call's).
struct RefreshRuns {
  uint64_t ended = 0;                     // runs that reached a result
  uint64_t generation = 0;                // of the last one
  std::optional<AccountError> failure;    // the last one's error; none when it gave a result
};

struct TemporaryMarker {
  std::string identity_id;  // 1 to 256 bytes
  uint64_t generation = 0;  // the session generation at which it began
};

// A two-factor step waiting for its confirmation (the set-up's pending id, the account it was started
// for, the secret the confirmation needs, its deadline).
struct PendingTotp {
  std::string pending;
  std::string account;
  SecretBytes secret;
  uint64_t deadline_us = 0;  // monotonic
};
// The pending-secret slot: at most one step, and a counter that grows at every clear.
struct PendingSlot {
  std::optional<PendingTotp> step;
  uint64_t clear_count = 0;
};

// The QR sign-in begun on this device, as far as the client core looks at it; the QR flow keeps its own
// state (secret, keys) in `flow`, released with the record.
struct QrSignIn {
  std::string first_id;
  std::string second_id;
  uint64_t generation = 0;  // captured when the sign-in began
  std::optional<std::string> server_id;
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<void> flow;
};
// The QR record taken by the approving side (its meaning is the QR flow's).
struct QrTaken {
  std::shared_ptr<void> record;
};
struct QrSlot {
  std::optional<QrSignIn> pending;
  std::optional<QrTaken> taken;
};

// The book key handed to a sign-in adoption (QR sign-in completion).
struct BookKeyArg {
  Key32 key;
  int64_t version = 0;
};

struct ClientIdentityLease {
  std::string instance_id;
  std::string identity_id;
  uint64_t generation = 0;
  bool operator==(const ClientIdentityLease&) const = default;
};

struct SignedInAccount {
  std::string instance_id;
  std::string account_id;
  uint64_t generation = 0;
  bool operator==(const SignedInAccount&) const = default;
};

// The presence ticket and the moment it expires on the monotonic clock (mono_us).
struct PresenceTicketCache {
  std::vector<uint8_t> ticket;
  uint64_t expires_us = 0;
};

struct AccountClient;

// Checks that a book key continues the one recorded for the account (the address-book code supplies it;
// with none set, every check fails "damaged").
using BookKeyContinuity = std::function<tl::expected<void, AccountError>(
    AccountClient& client, std::string_view account_id, std::span<const uint8_t, 32> key, bool strict,
    int64_t version)>;

struct AccountClient {
  AccountClient(AccountApi api, std::string instance_id, std::unique_ptr<SecretStore> store);
  AccountClient(const AccountClient&) = delete;
  AccountClient& operator=(const AccountClient&) = delete;

  // fixed
  const AccountApi api;
  const std::string instance_id;
  const std::unique_ptr<SecretStore> store;

  // plain locks, one per field
  Guarded<uint64_t> session;                          // the session generation
  Guarded<std::optional<TemporaryMarker>> temporary;  // set while a temporary identity is in use
  Guarded<std::optional<HeldToken>> token;            // never written to disk
  Guarded<std::optional<std::string>> owner;          // the account id "account-refresh-owner" names
  Guarded<PendingSlot> pending;
  Guarded<QrSlot> qr;
  Guarded<std::optional<Key32>> book_key;
  Guarded<std::optional<PresenceTicketCache>> presence;
  Guarded<std::optional<std::filesystem::path>> cache_dir;
  Guarded<std::optional<uint64_t>> event_stream;      // the generation an event stream runs for
  Guarded<std::unordered_map<std::string, std::shared_ptr<void>>> live_lanes;
  Guarded<RefreshRuns> refresh_runs;                  // written at the end of each refresh run

  // asynchronous locks
  AsyncLock refresh_lock;
  AsyncLock sign_in_lock;
  AsyncLock two_factor_lock;
  AsyncLock recovery_lock;
  AsyncLock qr_finish_lock;  // one QR sign-in completion at a time, held across its requests

  // The address-book lock: set while an address-book operation runs (a load or a save across its
  // requests, a guard for its checks and step). Nobody waits for it: whoever finds it set is "busy".
  std::atomic<bool> book_operation{false};

  // supplied by the address-book code
  BookKeyContinuity book_key_continuity;
};

using SessionLock = Guarded<uint64_t>::Locked;

// ---- creation and fixed parts

// Loads or creates the device identity through `store` (this first opens the credential store), makes
// the HTTPS clients and a fresh instance id. Fails with the identity's (or the HTTP set-up's) text.
tl::expected<std::shared_ptr<AccountClient>, std::string> client_create(std::string_view service_address,
                                                                        std::unique_ptr<SecretStore> store,
                                                                        std::string_view version,
                                                                        ApiSettings settings = ApiSettings::from_env());

// Name (the host name, read afresh), wrap key, platform "windows".
Device client_device_info(const AccountClient& c);
void client_set_cache_dir(AccountClient& c, std::filesystem::path dir);
std::optional<std::filesystem::path> client_cache_dir(AccountClient& c);

// ---- the generation guard

tl::expected<void, AccountError> client_ensure_idle(AccountClient& c);
tl::expected<uint64_t, AccountError> client_session_generation(AccountClient& c);
uint64_t events_current_generation(AccountClient& c);
// The held session lock while `g` is current and no temporary identity is in use.
tl::expected<SessionLock, AccountError> events_check_generation(AccountClient& c, uint64_t g);

// ---- the held access token

std::optional<std::string> client_stored_access_token(AccountClient& c);
tl::expected<std::optional<std::string>, AccountError> client_token_for_generation(AccountClient& c, uint64_t g);
void client_forget_access_token(AccountClient& c, std::string_view token, uint64_t g);

// ---- the owner slot and the session

void client_set_owner(AccountClient& c, std::string_view account_id);
tl::expected<void, AccountError> client_refresh_owner_entry(AccountClient& c, std::string_view account_id);
tl::expected<Me, AccountError> client_save_session(AccountClient& c, const Tokens& tokens);
// Called with the session lock held (`held`).
tl::expected<Me, AccountError> client_adopt_sign_in(AccountClient& c, uint64_t g, SessionLock& held,
                                                    const Tokens& tokens, std::optional<BookKeyArg> book_key);
tl::expected<Me, AccountError> client_finish_pending_sign_in(AccountClient& c, uint64_t g, const Tokens& tokens);
// The local sign-out, with the session lock held. Reports whether "account-refresh-token" could be
// removed; memory is cleared in every case.
tl::expected<void, AccountError> client_forget_session(AccountClient& c, SessionLock& held);
// The front end's sign-out: "network" when the stored refresh token could not be removed.
tl::expected<void, AccountError> client_sign_out_local(AccountClient& c);
bool client_sign_out_if_current(AccountClient& c, uint64_t g);

tl::expected<SignedInAccount, AccountError> client_signed_in_account(AccountClient& c,
                                                                     std::optional<std::string_view> expected);
inline tl::expected<SignedInAccount, AccountError> client_signed_in_account_2(
    AccountClient& c, std::optional<std::string_view> expected) {
  return client_signed_in_account(c, expected);
}
inline tl::expected<SignedInAccount, AccountError> client_signed_in_account_3(AccountClient& c) {
  return client_signed_in_account(c, std::nullopt);
}
bool client_stored_session_present(AccountClient& c);

// ---- the event-stream record

// The generation to start a stream for, none when one runs already.
tl::expected<std::optional<uint64_t>, AccountError> events_claim_stream(AccountClient& c, uint64_t g);
void events_state_lock(AccountClient& c, uint64_t g);
tl::expected<std::optional<uint64_t>, AccountError> events_watch_for_owner(AccountClient& c, std::string_view owner);

// ---- owner text, and the services the address-book and two-factor code use

std::string book_owner_text(AccountClient& c);
tl::expected<uint64_t, AccountError> book_owner_generation(AccountClient& c, std::string_view owner_text);
tl::expected<void, AccountError> book_owner_check(AccountClient& c, std::string_view owner_text);
tl::expected<std::string, AccountError> book_state_text(AccountClient& c);

// The command value of an operation that returns nothing: {"ok":true}, or the error's front-end form.
inline json::Value api_result_to_json_2(const tl::expected<void, AccountError>& r) {
  if (!r) return account_error_to_json(r.error());
  json::Value v;
  v.set("ok", true);
  return v;
}

// A two-factor operation's window: captured at its start, checked before each further step.
struct MfaWindow {
  uint64_t session_generation = 0;
  std::string owner;
  uint64_t pending_counter = 0;
  uint64_t deadline_us = 0;  // monotonic
};
// Under the session, owner and pending locks: "unauthorized" / "busy" when `g` is not current or nobody is
// signed in; else the window with a deadline 120 s ahead.
tl::expected<MfaWindow, AccountError> mfa_window_open(AccountClient& c, uint64_t g);
// Success while the window holds, else "expired"; changes nothing.
tl::expected<void, AccountError> mfa_check_pending(AccountClient& c, const MfaWindow& w);
// The same check with the window's parts given one by one.
inline tl::expected<void, AccountError> mfa_take_pending(AccountClient& c, uint64_t g, std::string owner,
                                                         uint64_t pending_counter, uint64_t deadline_us) {
  return mfa_check_pending(c, MfaWindow{g, std::move(owner), pending_counter, deadline_us});
}

// The pending slot's own operations; the caller holds its lock.
void crypto_pending_clear(PendingSlot& slot);
tl::expected<SecretBytes, AccountError> mfa_pending_matches(PendingSlot& slot, std::string_view pending,
                                                            std::string_view account);
// Empties both QR records; the caller holds the QR lock.
void drop_pending_sign_in(QrSlot& slot);

// ---- tokens and refresh (asynchronous; abandoning one releases every lock it holds)

asio::awaitable<tl::expected<std::string, AccountError>> client_access_token(AccountClient& c, uint64_t g);
inline asio::awaitable<tl::expected<std::string, AccountError>> client_refresh_session_b(AccountClient& c,
                                                                                         uint64_t g) {
  return client_access_token(c, g);
}
inline asio::awaitable<tl::expected<std::string, AccountError>> client_refresh_session_d(AccountClient& c,
                                                                                         uint64_t g) {
  return client_access_token(c, g);
}
inline asio::awaitable<tl::expected<std::string, AccountError>> client_refresh_session_e(AccountClient& c,
                                                                                         uint64_t g) {
  return client_access_token(c, g);
}
// One refresh at a time under the refresh lock. The calls that waited while a run failed for the same
// session all end with its failure (none sends a refresh of its own); the next call tries again.
asio::awaitable<tl::expected<std::optional<Me>, AccountError>> client_refresh_session(AccountClient& c, uint64_t g);
asio::awaitable<tl::expected<Me, AccountError>> client_me_request(AccountClient& c, std::string token, uint64_t g);
asio::awaitable<tl::expected<std::optional<Me>, AccountError>> client_resume_session(AccountClient& c);
asio::awaitable<tl::expected<Me, AccountError>> client_complete_sign_in(AccountClient& c, uint64_t g, Tokens tokens);

// ---- the authorised call

// The second generation check of an authorised call: the outcome stands while `g` is current, else the
// check's error replaces it.
tl::expected<void, AccountError> client_authorised_check(AccountClient& c, uint64_t g);

template <typename Read>
auto client_authorised_json(AccountClient& c, std::string method, std::string path, std::optional<std::string> body,
                            Read read)
    -> asio::awaitable<tl::expected<typename decltype(read(std::string_view()))::value_type, AccountError>> {
  using R = typename decltype(read(std::string_view()))::value_type;
  const uint64_t g = events_current_generation(c);
  tl::expected<std::string, AccountError> token = co_await client_access_token(c, g);
  // One co_return at the end (g++ 12 mishandles locals of coroutines with several co_returns).
  tl::expected<R, AccountError> out = tl::unexpected(account_error_network());
  if (!token) {
    out = tl::unexpected(std::move(token.error()));
  } else {
    tl::expected<R, AccountError> reply =
        co_await api_get_json(c.api, std::move(method), std::move(path), std::move(body), std::move(*token), read);
    out = std::move(reply);
    if (auto checked = client_authorised_check(c, g); !checked) out = tl::unexpected(std::move(checked.error()));
  }
  co_return out;
}

asio::awaitable<tl::expected<void, AccountError>> client_authorised_empty(AccountClient& c, std::string method,
                                                                          std::string path,
                                                                          std::optional<std::string> body);

// ---- temporary identity

tl::expected<ClientIdentityLease, AccountError> client_use_temporary_identity(AccountClient& c,
                                                                              std::string_view identity_id);
tl::expected<void, AccountError> client_restore_identity(AccountClient& c, const ClientIdentityLease& lease);

// ---- abandoning a QR sign-in begun on this device

asio::awaitable<void> qr_with_lock(AccountClient& c, QrSignIn record, std::optional<std::string> server_id);
asio::awaitable<void> qr_cancel_request_2(AccountClient& c, std::string server_id);

inline AccountError account_error_network_3(std::string_view) { return account_error_network(); }

}  // namespace quil::account
