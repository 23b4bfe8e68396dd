#pragma once
// Two-factor sign-in for the signed-in account.
//
// Turning it on takes two steps. The set-up proves the password with a fresh OPAQUE login (the password
// never leaves this computer) and receives the authenticator's secret; its KE3 waits in the client's
// pending slot (with the set-up's id, the owner and a 120 s deadline) until the confirmation sends it
// with the authenticator's first code and receives the backup codes.
//
//   POST /v1/auth/totp/setup    {"ke1"}                  -> {"pending","ke2","totp_secret","otpauth_uri"}
//   POST /v1/auth/totp/confirm  {"pending","ke3","code"} -> {"backup_codes":[..]}
//
//   auto setup = co_await mfa_totp_setup_flow(client, std::move(password));  // {pending, secret, uri}
//   auto codes = co_await mfa_totp_confirm_flow(client, setup->pending, std::move(code));
//
// A set-up whose password the server's KE2 does not open reports that once to the confirmation path
// (empty "ke3" and "code") and answers "invalid-credentials", keeping nothing. A newer set-up or a
// removal drops an unconfirmed one. A confirmation answered "network" or "invalid-code" keeps the
// set-up for another code; any other error drops it. Each step re-checks the session generation, the
// owner and the slot's clear counter after every wait and answers "expired" when one moved.
//
// Switching it off: a fresh OPAQUE login proves the
// password (it never leaves this computer) and the code proves the second factor.
//
//   POST /v1/auth/totp/disable/start   {"ke1"}                          -> {"pending","ke2"}
//   POST /v1/auth/totp/disable/finish  {"pending","ke3","code"|"backup_code"}  (reply unread)
//
//   auto done = co_await mfa_totp_disable_flow(client, std::move(password), std::move(code), backup);
//
// It holds the client's two-factor lock from start to end and checks its window (the session
// generation, the owner, the pending-secret slot's clear counter, 120 s) before the start request,
// after its reply, after the local finish and after the finish request: a change gives "expired",
// whatever the requests returned. It clears the pending-secret slot first, so a half-done two-factor
// set-up or sign-in step is gone afterwards. A wrong password still sends both requests, "ke3" then
// empty; when the server accepts that anyway the result is "invalid-credentials". When this computer
// cannot run the key stretching at all, the result is "network" and no finish request is sent.
// Password, code, KE3 and the bodies that carry them are wiped on every way out, abandonment included.
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "quil/account/client.h"

namespace quil::account {

inline constexpr std::string_view kTotpDisableStartPath = "/v1/auth/totp/disable/start";
inline constexpr std::string_view kTotpDisableFinishPath = "/v1/auth/totp/disable/finish";

inline constexpr std::string_view kTotpSetupPath = "/v1/auth/totp/setup";
inline constexpr std::string_view kTotpConfirmPath = "/v1/auth/totp/confirm";

// What the front end shows for the authenticator app.
struct TotpSetup {
  std::string pending;
  std::string secret;
  std::string uri;
};

asio::awaitable<tl::expected<TotpSetup, AccountError>> mfa_totp_setup_flow(std::shared_ptr<AccountClient> c,
                                                                          std::string password);
// The backup codes in the server's order.
asio::awaitable<tl::expected<std::vector<std::string>, AccountError>> mfa_totp_confirm_flow(
    std::shared_ptr<AccountClient> c, std::string pending, std::string code);

asio::awaitable<tl::expected<void, AccountError>> mfa_totp_disable_flow(std::shared_ptr<AccountClient> c,
                                                                        std::string password, std::string code,
                                                                        bool backup);

}  // namespace quil::account
