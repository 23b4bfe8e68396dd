#pragma once
// The client side of the stand-in's password sign-in, as tests and the demo run it: make an account
// through /__test/account, then sign in over OPAQUE (login, finish, verify) and get the token set that a
// sign-in completion adopts. The desktop's own sign-in command belongs to the account commands.
//
//   auto id = co_await stand_in_make_account(api, "ana@example.test", "a long passphrase", std::nullopt);
//   auto tokens = co_await stand_in_password_sign_in(api, "ana@example.test", "a long passphrase",
//                                                    std::nullopt, client_device_info(client));
//   auto me = co_await client_complete_sign_in(client, g, std::move(*tokens));
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "quil/account/api.h"
#include "quil/records/account/device.h"
#include "quil/records/account/tokens.h"

namespace quil::account_server {

// The new account's id, or the reason it was not made.
asio::awaitable<tl::expected<std::string, std::string>> stand_in_make_account(const account::AccountApi& api,
                                                                              std::string email,
                                                                              std::string password,
                                                                              std::optional<std::string> code);
// Sets (or, with none, drops) the account's second-factor code.
asio::awaitable<bool> stand_in_set_code(const account::AccountApi& api, std::string email,
                                        std::optional<std::string> code);

// The three sign-in steps. A wrong password ends at the finish step with the server's refusal; a client
// that cannot finish the exchange sends an empty KE3, as the product does.
asio::awaitable<tl::expected<account::Tokens, account::AccountError>> stand_in_password_sign_in(
    const account::AccountApi& api, std::string email, std::string password, std::optional<std::string> code,
    account::Device device);

// The sign-up steps before the finish (start, record, e-mail code, and the authenticator's first
// code when `second_factor`), the codes read through the stand-in's control: the pending handle the
// finish hands back, or the reason it was not reached.
asio::awaitable<tl::expected<std::string, std::string>> stand_in_sign_up(const account::AccountApi& api,
                                                                         std::string email, std::string password,
                                                                         bool second_factor);

}  // namespace quil::account_server
