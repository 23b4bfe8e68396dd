#pragma once
// The frame the account command bodies share: the account gate, then the step with the client, its
// value shown in the front end's form (members plus "ok": true) or its error's failure object.
#include <memory>

#include <asio/awaitable.hpp>

#include "quil/account/client.h"
#include "quil/desktop/account/auth_commands.h"

namespace quil::desktop::frame {

using Client = std::shared_ptr<account::AccountClient>;
using Outcome = tl::expected<json::Value, account::AccountError>;

inline account::AccountError error_of(std::string_view kind) { return account::account_error_from_kind(kind); }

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

}  // namespace quil::desktop::frame
