#pragma once
// The last step of creating an account: the pending registration handle goes back with this
// computer's description, and the new account's tokens are adopted as after any sign-in.
//
//   POST /v1/auth/signup/finish  {"pending","device":{"name","platform","wrap_key"}[,"skip_totp":true]} -> Tokens
//
//   auto me = co_await signup_finish(client, pending, skip_totp);
//
// "busy" while a temporary identity is in use (nothing sent); "network" for no answer, a 5xx or a
// reply that does not read as tokens (nothing changed here); the server's kinds otherwise; and the
// adoption's errors (the fresh tokens are then revoked, see client_complete_sign_in).
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "quil/account/client.h"

namespace quil::account {

inline constexpr std::string_view kSignupFinishPath = "/v1/auth/signup/finish";

asio::awaitable<tl::expected<Me, AccountError>> signup_finish(std::shared_ptr<AccountClient> c, std::string pending,
                                                              bool skip_totp);

}  // namespace quil::account
