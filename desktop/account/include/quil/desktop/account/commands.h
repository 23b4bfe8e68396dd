#pragma once
// Account commands whose whole body belongs to the account core: watching the address book (the
// event stream's start) and switching two-factor sign-in off. Each passes the account gate first; a
// refusal there is the command's failure text, anything after it an {"ok": ...} value.
//
//   auto v = co_await mfa_totp_disable(account, password, code, backup);   // auth_totp_disable
//   auto w = account_book_watch(account, owner_text, exec, emit);          // the address-book watch
#include <functional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "quil/base/json.h"
#include "quil/desktop/account/account.h"
#include "quil/desktop/account/events_task.h"

namespace quil::desktop {

// {"ok":true}, or the error's front-end form; a refused gate wipes both texts and sends nothing.
asio::awaitable<tl::expected<json::Value, std::string>> mfa_totp_disable(Account& a, std::string password,
                                                                         std::string code, bool backup);
inline asio::awaitable<tl::expected<json::Value, std::string>> auth_totp_disable(Account& a, std::string password,
                                                                                 std::string code, bool backup) {
  return mfa_totp_disable(a, std::move(password), std::move(code), backup);
}

// Starts the event stream for the signed-in session unless one runs for it already; {"ok":true}
// either way, or the error's front-end form when the owner text is not the signed-in one's.
// `seams` are the task's (events_default_seams in the product); the task runs on `exec`.
tl::expected<json::Value, std::string> account_book_watch(Account& a, std::string_view owner,
                                                          asio::any_io_executor exec, EventStreamSeams seams);

}  // namespace quil::desktop
