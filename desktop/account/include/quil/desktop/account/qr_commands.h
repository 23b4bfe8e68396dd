#pragma once
// The QR sign-in commands of the front end, both sides.
//
// The new computer (nobody signed in) shows a code and polls until another device approved it:
//   auth_qr_capabilities(a) -> {"book_binding_v1","login_v1","ok":true,"ttl_seconds"}   (own client, 10 s)
//   auth_qr_start(app, request) -> {"expires_at","ok":true,"payload","request","safe_deadline_ms"}
//   auth_qr_status(a, request) -> {"expires_at","ok":true,"state"}     "approved": call auth_qr_finish
//   auth_qr_finish(a, request) -> {"me":{..},"ok":true}                the session and the address-book key
//   auth_qr_cancel(a, request) -> {"ok":true}                          always, once the gate passed
//
// The approving computer (signed in to the same account) reads the code's text:
//   auth_qr_inspect(a, payload) -> {"account_email","account_id","expires_at","ok":true,"owner","scope",
//                                   "target_name","target_platform"}
//   auth_qr_confirm(a, owner) -> {"ok":true}      with the address-book key wrapped to the new computer
//   auth_qr_forget_preview(a, owner) -> {"ok":true}
//
// A refused gate (or storage retry, for the start) is the rejection text; every other outcome is one
// object, failures as {"ok":false,"error":kind,...}.
#include <string>

#include <asio/awaitable.hpp>

#include "quil/desktop/account/auth_commands.h"

namespace quil::desktop {

asio::awaitable<AccountAnswer> auth_qr_capabilities(Account& a);
asio::awaitable<AccountAnswer> auth_qr_start(AccountApp app, std::string request);
asio::awaitable<AccountAnswer> auth_qr_status(Account& a, std::string request);
asio::awaitable<AccountAnswer> auth_qr_cancel(Account& a, std::string request);
asio::awaitable<AccountAnswer> auth_qr_finish(Account& a, std::string request);

asio::awaitable<AccountAnswer> auth_qr_inspect(Account& a, std::string payload);
asio::awaitable<AccountAnswer> auth_qr_confirm(Account& a, std::string owner);
asio::awaitable<AccountAnswer> auth_qr_forget_preview(Account& a, std::string owner);

}  // namespace quil::desktop
