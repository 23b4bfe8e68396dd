// No copy of a password is left in memory given back to the heap once a command that carries it went
// from the page's message text, as the shell reads it, through the dispatcher and its body
// (freed_watch.h searches every block given back). Its own program, so that no other test runs under
// the watch's allocation functions.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <span>

#include <asio/thread_pool.hpp>

#include "account_bodies.h"
#include "client_fixture.h"
#include "engine_commands.h"
#include "quil/account/secret_store.h"
#include "quil/account_server/server.h"
#include "quil/account_server/sign_in_client.h"
#include "quil/base/secure.h"
#include "quil/base/testing/freed_watch.h"
#include "quil/platform/shell.h"
#include "private_keyring.h"
#include "quil/desktop/engine/host.h"
#include "quil/platform/credentials.h"
#include "temp_dir.h"

namespace quil::desktop {
namespace {

using namespace std::chrono_literals;
using quil::testing::freed_blocks_holding;

// The page's message {"cmd", "args": {"password": ...}}, in one buffer that is never moved (a
// reallocation would leave a copy behind), read as the shell reads it and answered by the dispatcher.
std::string call_with_password(Dispatcher& d, std::string_view cmd, std::string_view before,
                               std::string_view password) {
  std::string text;
  text.reserve(1024);
  text.append(R"({"cmd":")").append(cmd).append(R"(","args":{)").append(before).append(R"("password":")");
  text.append(password).append(R"("}})");
  shell::Invoke inv = shell::invoke_from_message("main", std::span<char>(text.data(), text.size()));
  auto got = std::make_shared<std::promise<std::string>>();
  auto answer = got->get_future();
  d.invoke(Invocation{std::move(inv.name), std::move(inv.payload), std::move(inv.window)},
           Responder([got](CommandResult r) { got->set_value(r ? "ok" : json::compact_text(r.error())); }));
  if (answer.wait_for(60s) != std::future_status::ready) return "<no answer>";
  return answer.get();
}

TEST(FreedCommands, TheSearchSeesWhatIsFreedUnwiped) {
  // Without this the tests below could pass because the search never ran.
  const std::string secret = "0123456789abcdefghijklmnopqrstuvwxyz";
  EXPECT_EQ(freed_blocks_holding(secret.substr(0, 16), [&] { std::string copy = secret; }), 1);
}

// The whole road: the dispatcher, the host that is not started, then a running host, its engine and the
// credential store (a private Secret Service).
class FreedWithKeyring : public quil::test::Keyring {};

TEST_F(FreedWithKeyring, TheUnattendedPasswordLeavesNoCopyBehind) {
  quil::testing::TempDir dir;
  asio::thread_pool pool(2);
  auto account = account_setup();
  App app{dir.path / "data", dir.path / "logs", "1.0.59", nullptr};
  app.services = account_host_services(*account, pool.get_executor());
  Engine engine{std::move(app)};
  Dispatcher d{pool.get_executor()};
  engine_commands_register(d, engine, std::weak_ptr<shell::Shell>(), pool.get_executor());
  // Long enough that every copy of it is on the heap; the watch looks for its first 16 bytes.
  const std::string password = "Correct-Horse-Battery-Staple-2026-unattended";
  std::string answer;
  int found = freed_blocks_holding(password.substr(0, 16), [&] {
    answer = call_with_password(d, "engine_set_unattended", "", password);
  });
  EXPECT_EQ(answer, "\"the host is not started\"");
  EXPECT_EQ(found, 0);

  auto started = native_host_start(engine);
  ASSERT_TRUE(started) << started.error();
  found = freed_blocks_holding(password.substr(0, 16), [&] {
    answer = call_with_password(d, "engine_set_unattended", "", password);
  });
  EXPECT_EQ(answer, "ok");
  EXPECT_EQ(found, 0);
  auto stored = credentials::keystore_get(kUnattendedPasswordEntry);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, password);  // it did reach the store
  native_host_stop(engine);
  pool.join();
}

TEST(FreedCommands, TheAccountPasswordOfASignInLeavesNoCopyBehind) {
  quil::testing::TempDir dir;
  auto server = account_server::AccountServer::start({.ca_file = dir.path / "ca.pem"});
  ASSERT_TRUE(server) << server.error();
  ::setenv("TERVANE_API_URL", (*server)->base_url().c_str(), 1);
  ::setenv("QUIL_ACCOUNT_CA_FILE", (dir.path / "ca.pem").c_str(), 1);
  account::MemorySecretStore store;
  KeystoreOps keystore{[&store](std::string_view e) { return store.read(e); },
                       [&store](std::string_view e, std::string_view v) { return store.write(e, v); },
                       [&store](std::string_view e) { return store.remove_checked(e); }};
  auto acc = account_setup({.keystore = keystore});
  asio::thread_pool pool(2);
  auto cache_dir = [p = dir.path / "cache"] { return tl::expected<std::filesystem::path, std::string>(p); };
  ASSERT_TRUE(account::test::run(account_storage_retry_worker({*acc, pool.get_executor(), cache_dir})));
  auto client = account_require_client(*acc);
  ASSERT_TRUE(client) << client.error();
  const std::string email = "vera@example.test", password = "Correct-Horse-Battery-Staple-2026-account";
  ASSERT_TRUE(account::test::run(account_server::stand_in_make_account((*client)->api, email, password, std::nullopt)));
  Dispatcher d{pool.get_executor()};
  account_commands_register(d, *acc, pool.get_executor(), [] {}, cache_dir);
  std::string answer;
  const int found = freed_blocks_holding(password.substr(0, 16), [&] {
    answer = call_with_password(d, "auth_sign_in", R"("email":"vera@example.test",)", password);
  });
  EXPECT_EQ(answer, "ok");
  EXPECT_EQ(found, 0);
  pool.join();
  ::unsetenv("TERVANE_API_URL");
  ::unsetenv("QUIL_ACCOUNT_CA_FILE");
}

}  // namespace
}  // namespace quil::desktop
