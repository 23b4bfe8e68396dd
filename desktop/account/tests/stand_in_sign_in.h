#pragma once
// A desktop account signed in at the account server stand-in that TERVANE_API_URL names: its store
// opened (the device identity made), the account made there with a password, then signed in with it,
// so that the session is kept in the credential store. "" when it worked, else the failing step.
//
//   auto account = account_setup();
//   ASSERT_EQ(test::sign_in_at_stand_in(*account, cache_dir, "vera@example.test", "correct horse battery"), "");
#include <asio/thread_pool.hpp>
#include <filesystem>
#include <string>

#include "client_fixture.h"
#include "quil/account_server/extras.h"
#include "quil/account_server/sign_in_client.h"
#include "quil/desktop/account/account.h"

namespace quil::desktop::test {

inline std::string sign_in_at_stand_in(Account& account, const std::filesystem::path& cache, const char* email,
                                       const char* secret) {
  namespace as = quil::account_server;
  using quil::account::test::run;
  {
    asio::thread_pool pool(1);
    auto cache_dir = [cache] { return tl::expected<std::filesystem::path, std::string>(cache); };
    auto retried = run(account_storage_retry_worker({account, pool.get_executor(), cache_dir}));
    pool.join();
    if (!retried) return "opening the store: " + retried.error();
  }
  auto client = account_require_client(account);
  if (!client) return "no client: " + client.error();
  if (!run(as::stand_in_make_account((*client)->api, email, secret, std::nullopt))) return "making the account";
  auto tokens =
      run(as::stand_in_password_sign_in((*client)->api, email, secret, std::nullopt, account::client_device_info(**client)));
  if (!tokens) return "signing in: " + tokens.error().kind;
  if (!run(account::client_complete_sign_in(**client, account::events_current_generation(**client), std::move(*tokens))))
    return "completing the sign-in";
  return "";
}

}  // namespace quil::desktop::test
