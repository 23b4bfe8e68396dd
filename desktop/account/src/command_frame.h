#pragma once
// The frame the account command bodies share: the account gate, then the step with the client, its
// value shown in the front end's form (members plus "ok": true) or its error's failure object.
#include <memory>

#include <asio/awaitable.hpp>

#include "quil/account/book_session.h"
#include "quil/account/client.h"
#include "quil/desktop/account/auth_commands.h"

namespace quil::desktop::frame {

using Client = std::shared_ptr<account::AccountClient>;
using Outcome = tl::expected<json::Value, account::AccountError>;

inline account::AccountError error_of(std::string_view kind) { return account::account_error_from_kind(kind); }

// The session the owner text names, with this device's book key and the account ("unauthorized",
// "busy", "device-pending").
inline tl::expected<account::BookSession, account::AccountError> owner_session(account::AccountClient& c,
                                                                              std::string_view owner) {
  auto g = account::book_owner_generation(c, owner);
  if (!g) return tl::unexpected(std::move(g.error()));
  return account::book_session_keys(c, *g);
}

// {name: value}: a step's value of one member.
inline json::Value one_member(std::string_view name, json::Value value) {
  json::Value v = json::Object{};
  v.set(std::string(name), std::move(value));
  return v;
}

// The step's value shown as it stands.
inline json::Value as_is(json::Value& v) { return std::move(v); }

// A refused gate is the rejection text and nothing is sent.
template <typename Send, typename Show>
asio::awaitable<AccountAnswer> gated(Account& a, Send send, Show show) {
  AccountAnswer out = json::Value();
  auto client = account_require_client(a);
  if (!client) {
    out = tl::unexpected(std::move(client.error()));
  } else {
    auto r = co_await send(std::move(*client));
    tl::expected<json::Value, account::AccountError> shown = r.map(show);
    out = account_command_value(shown);
  }
  co_return out;
}

// The storage retry, then the gate: how the commands that may follow a failed keyring write begin.
inline asio::awaitable<tl::expected<Client, std::string>> retried_client(AccountApp app) {
  tl::expected<Client, std::string> out = tl::unexpected(std::string());
  tl::expected<void, std::string> retried = co_await account_storage_retry_worker(app);
  if (!retried) out = tl::unexpected(std::move(retried.error()));
  else out = account_require_client(app.account);
  co_return out;
}

}  // namespace quil::desktop::frame
