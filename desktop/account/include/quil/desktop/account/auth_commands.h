#pragma once
// The sign-in and session commands of the front end: password sign-in in two steps, who is signed in,
// sign-out and the credential-storage retry. Every body takes its arguments already read, passes the
// account gate (after the storage retry, for the sign-in that opens the storage) and answers one JSON
// value; a local condition (gate, storage, temporary identity) is the rejection text instead.
//
//   auto r = co_await auth_sign_in(app, email, password);  // {"challenge":..,"ok":true,"totpRequired":..}
//   auto v = co_await auth_verify(account, challenge, code, backup);   // {"me":{..},"ok":true}
//   auto m = co_await auth_me(account);          // the profile, or null when nobody is signed in
//   auto s = co_await auth_sign_out(account, host_stop);   // null
//   auto t = co_await auth_retry_storage(app);   // null once the storage is ready
//   auth_sign_up -> auth_verify_email (auth_resend) -> auth_confirm_totp -> auth_finish_sign_up
//
// Passwords and codes are taken by value and wiped before the body ends, whatever the outcome.
#include <functional>
#include <string>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "quil/base/json.h"
#include "quil/desktop/account/account.h"

namespace quil::desktop {

using AccountAnswer = tl::expected<json::Value, std::string>;

// The front-end value of a command's outcome: the value's members with "ok": true (a value that is not
// an object gives {"ok":true} alone), or the error's failure object.
json::Value account_command_value(const tl::expected<json::Value, account::AccountError>& r);

asio::awaitable<AccountAnswer> auth_sign_in(AccountApp app, std::string email, std::string password);
asio::awaitable<AccountAnswer> auth_verify(Account& a, std::string challenge, std::string code, bool backup);
asio::awaitable<AccountAnswer> auth_me(Account& a);
// `host_stop` ends hosting on this computer; it runs before the gate, whatever the gate says.
asio::awaitable<AccountAnswer> auth_sign_out(Account& a, std::function<void()> host_stop);
asio::awaitable<AccountAnswer> auth_retry_storage(AccountApp app);

// Registration, one command per step; the front end carries `pending` between them.
struct SignUpArgs {
  std::string email;
  std::string password;
  bool terms = false;
  bool personal_data = false;
  std::string lang;
};
asio::awaitable<AccountAnswer> auth_sign_up(AccountApp app, SignUpArgs args);              // {"ok","pending"}
asio::awaitable<AccountAnswer> auth_resend(Account& a, std::string pending);               // {"ok"}
asio::awaitable<AccountAnswer> auth_verify_email(Account& a, std::string pending, std::string code);
asio::awaitable<AccountAnswer> auth_confirm_totp(Account& a, std::string pending, std::string code);
asio::awaitable<AccountAnswer> auth_finish_sign_up(Account& a, std::string pending, bool skip_totp);

// Two-factor sign-in on for the signed-in account.
asio::awaitable<AccountAnswer> auth_totp_setup(Account& a, std::string password);     // {"ok","pending","secret","uri"}
asio::awaitable<AccountAnswer> auth_totp_confirm(Account& a, std::string pending, std::string code);  // {"ok","backupCodes"}
// (auth_totp_disable is the account core's: commands.h.)

// A forgotten password, without a session; nothing on this computer changes.
asio::awaitable<AccountAnswer> auth_reset_start(AccountApp app, std::string email);   // {"ok","pending"}
asio::awaitable<AccountAnswer> auth_reset_finish(Account& a, std::string pending, std::string code,
                                                 std::string password);

// Deletes the signed-in account; `host_stop` ends hosting once the server has deleted it.
asio::awaitable<AccountAnswer> account_delete(Account& a, std::string password, std::string code, bool backup,
                                              std::function<void()> host_stop);

}  // namespace quil::desktop
