#pragma once
// Switching two-factor sign-in off for the signed-in account: a fresh OPAQUE login proves the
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

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "quil/account/client.h"

namespace quil::account {

inline constexpr std::string_view kTotpDisableStartPath = "/v1/auth/totp/disable/start";
inline constexpr std::string_view kTotpDisableFinishPath = "/v1/auth/totp/disable/finish";

asio::awaitable<tl::expected<void, AccountError>> mfa_totp_disable_flow(std::shared_ptr<AccountClient> c,
                                                                        std::string password, std::string code,
                                                                        bool backup);

}  // namespace quil::account
