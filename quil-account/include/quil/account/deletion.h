#pragma once
// Deleting the signed-in account. The person proves the password again with a fresh OPAQUE login (two
// authorised requests) and gives the second factor's code or a backup code; nothing here changes until
// the server has accepted.
//
//   POST /v1/account/delete         {"ke1"}                                    -> {"pending","ke2"}
//   POST /v1/account/delete/finish  {"pending","ke3","code"|"backup_code"}     (reply not read)
//
//   auto done = co_await account_delete_flow(client, std::move(password), std::move(code), backup, host_stop);
//
// Then, in this order: under the recovery lock the account's recovery hand-off is written as "null"
// and read back; the local session ends (only while it is still the one the deletion began in); the
// host stops. A wrong password still sends both requests, "ke3" empty. A sign-out or another sign-in
// during the requests answers "unauthorized" and leaves the newer session alone.
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "quil/account/client.h"

namespace quil::account {

inline constexpr std::string_view kAccountDeletePath = "/v1/account/delete";
inline constexpr std::string_view kAccountDeleteFinishPath = "/v1/account/delete/finish";

// `host_stop` ends hosting on this computer once the server has deleted the account.
asio::awaitable<tl::expected<void, AccountError>> account_delete_flow(std::shared_ptr<AccountClient> c,
                                                                      std::string password, std::string code,
                                                                      bool backup, std::function<void()> host_stop);

}  // namespace quil::account
