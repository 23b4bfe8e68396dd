#include "quil/desktop/account/commands.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "quil/account/mfa.h"
#include "quil/base/secure.h"

namespace quil::desktop {

asio::awaitable<tl::expected<json::Value, std::string>> mfa_totp_disable(Account& a, std::string password,
                                                                         std::string code, bool backup) {
  tl::expected<json::Value, std::string> out = tl::unexpected(std::string());
  auto client = account_require_client(a);
  if (!client) {
    secure_zero(password.data(), password.size());
    secure_zero(code.data(), code.size());
    out = tl::unexpected(client.error());
  } else {
    // The flow takes both texts and wipes them on every way out.
    tl::expected<void, account::AccountError> done =
        co_await account::mfa_totp_disable_flow(*client, std::move(password), std::move(code), backup);
    out = account::api_result_to_json_2(done);
  }
  co_return out;
}

tl::expected<json::Value, std::string> account_book_watch(Account& a, std::string_view owner,
                                                          asio::any_io_executor exec, EventStreamSeams seams) {
  auto client = account_require_client(a);
  if (!client) return tl::unexpected(client.error());
  auto start = account::events_watch_for_owner(**client, owner);
  if (!start) return account::api_result_to_json_2(tl::unexpected(start.error()));
  if (*start) asio::co_spawn(exec, events_stream_task(std::move(seams), **start), asio::detached);
  return account::api_result_to_json_2({});
}

}  // namespace quil::desktop
