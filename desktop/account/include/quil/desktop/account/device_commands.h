#pragma once
// The account's devices, its notifications and security log, and problem reports, as front-end
// commands. Each passes the account gate (a refusal is the rejection text) and answers
// {"ok":true,...} or {"ok":false,"error":kind,...}; none takes an owner text.
//
//   devices_list -> {"devices":[{"code":"042 517","created_at",..,"current",..,"status"}],"ok":true}
//   device_approve(id, code) -> {"ok":true} | "device-pending" | "not-found" | "damaged" (no POST)
//   device_deny(id), device_remove(id) -> {"ok":true} | ...
//   notifications_list -> {"notifications":[{"at","device","id","kind"}],"ok":true}
//   security_log -> {"events":[{"at","device","id","ip","kind"}],"ok":true}
//   feedback_send(app, {message, contact_ok, attach, lang}, diagnostics) -> {"ok":true} | ...
//
// Every list is whole or an error: one item that does not read fails the reply as "network", and a
// session that changed while the request ran answers "unauthorized" whatever the server said.
#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "quil/desktop/account/auth_commands.h"

namespace quil::desktop {

asio::awaitable<AccountAnswer> devices_list(Account& a);
// The code is the one listed for the device, compared byte for byte; nothing is sent unless it matches
// the pending device's wrap key as the server lists it now.
asio::awaitable<AccountAnswer> device_approve(Account& a, std::string id, std::string code);
asio::awaitable<AccountAnswer> device_deny(Account& a, std::string id);
// An id that is not a UUID text is "not-found" and sends nothing.
asio::awaitable<AccountAnswer> device_remove(Account& a, std::string id);

asio::awaitable<AccountAnswer> notifications_list(Account& a);
asio::awaitable<AccountAnswer> security_log(Account& a);

struct FeedbackArgs {
  std::string message;  // sent as it stands: trimming and the empty check are the front end's
  bool contact_ok = false;
  bool attach = false;
  std::string lang;
};
// The two-line diagnostics text; run on `app.blocking` and only when the report asks for it.
using DiagnosticsSource = std::function<std::string()>;
// Signed in or not: a token refused as "unauthorized" sends the report without one.
asio::awaitable<AccountAnswer> feedback_send(AccountApp app, FeedbackArgs args, DiagnosticsSource diagnostics);

}  // namespace quil::desktop
