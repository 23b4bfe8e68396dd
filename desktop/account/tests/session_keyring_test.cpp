// A session kept in a real (private) keyring across a rebuilt account state: sign in with a password
// against the stand-in, drop the state, build it again from the keyring and resume the session.
#include <unistd.h>

#include <filesystem>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "private_keyring.h"
#include "quil/account_server/server.h"
#include "quil/account_server/sign_in_client.h"
#include "quil/desktop/account/account.h"
#include "quil/desktop/account/auth_commands.h"
#include "quil/platform/credentials.h"

namespace quil::desktop {
namespace {

namespace as = quil::account_server;

template <typename T>
T run(asio::awaitable<T> aw) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.run();
  return std::move(*out);
}

class SessionKeyring : public quil::test::Keyring {};

TEST_F(SessionKeyring, SignInRebuildResume) {
  const auto dir = std::filesystem::temp_directory_path() / ("quil-session-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto server = as::AccountServer::start({.ca_file = dir / "ca.pem"});
  ASSERT_TRUE(server) << server.error();
  ::setenv("TERVANE_API_URL", (*server)->base_url().c_str(), 1);
  ::setenv("QUIL_ACCOUNT_CA_FILE", (dir / "ca.pem").c_str(), 1);
  std::string account_id, device_keys;
  {
    auto a = account_setup();
    ASSERT_EQ(a->storage, StorageState::awaiting);
    EXPECT_EQ(account_require_client(*a).error(), kAwaitingSignIn);
    // The sign-in command first runs the storage retry on the blocking pool.
    asio::thread_pool pool(1);
    auto retried = run(account_storage_retry_worker(
        {*a, pool.get_executor(), [&] { return tl::expected<std::filesystem::path, std::string>(dir / "cache"); }}));
    pool.join();
    ASSERT_TRUE(retried) << retried.error();
    auto client = account_require_client(*a).value();
    device_keys = credentials::keystore_get("device-keys").value().value();
    auto id = run(as::stand_in_make_account(client->api, "kay@example.test", "correct horse battery", std::nullopt));
    ASSERT_TRUE(id) << id.error();
    account_id = *id;
    auto tokens = run(as::stand_in_password_sign_in(client->api, "kay@example.test", "correct horse battery",
                                                    std::nullopt, account::client_device_info(*client)));
    ASSERT_TRUE(tokens) << tokens.error().kind;
    auto me = run(account::client_complete_sign_in(*client, account::events_current_generation(*client),
                                                   std::move(*tokens)));
    ASSERT_TRUE(me) << me.error().kind;
    EXPECT_EQ(credentials::keystore_get("account-refresh-owner").value(), account_id);
    EXPECT_TRUE(credentials::keystore_get("account-refresh-token").value());
  }
  {
    // The program starts again: the client is made at once from the keyring, with the same identity,
    // and the stored session resumes through one refresh.
    auto a = account_setup();
    ASSERT_EQ(a->storage, StorageState::ready);
    auto client = account_require_client(*a).value();
    auto me = run(account::client_resume_session(*client));
    ASSERT_TRUE(me) << me.error().kind;
    ASSERT_TRUE(*me);
    EXPECT_EQ((*me)->id, account_id);
    EXPECT_EQ((*server)->count("/v1/auth/refresh"), 1u);
    EXPECT_EQ(credentials::keystore_get("device-keys").value().value(), device_keys);
    // Signing out removes the session from the keyring; the next start awaits a sign-in again.
    ASSERT_TRUE(account::client_sign_out_local(*client));
    account_bump_storage_generation(*a);
  }
  EXPECT_EQ(account_setup()->storage, StorageState::awaiting);
  ::unsetenv("TERVANE_API_URL");
  ::unsetenv("QUIL_ACCOUNT_CA_FILE");
  server->reset();
  std::filesystem::remove_all(dir);
}

// The commands themselves on a computer never signed in: the sign-in opens the keyring, the verify
// stores the session there, the sign-out takes it out again.
TEST_F(SessionKeyring, SignInCommandsOpenTheKeyring) {
  const auto dir = std::filesystem::temp_directory_path() / ("quil-session-cmd-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto server = as::AccountServer::start({.ca_file = dir / "ca.pem"});
  ASSERT_TRUE(server) << server.error();
  ::setenv("TERVANE_API_URL", (*server)->base_url().c_str(), 1);
  ::setenv("QUIL_ACCOUNT_CA_FILE", (dir / "ca.pem").c_str(), 1);
  {
    auto a = account_setup();
    ASSERT_EQ(a->storage, StorageState::awaiting);
    EXPECT_TRUE(run(auth_me(*a)).value().is_null());
    asio::thread_pool pool(1);
    AccountApp app{*a, pool.get_executor(),
                   [&] { return tl::expected<std::filesystem::path, std::string>(dir / "cache"); }};
    // An unknown address: the keyring is opened all the same, and the server refuses the attempt.
    EXPECT_EQ(json::to_text(run(auth_sign_in(app, "kim@example.test", "correct horse battery")).value()),
              R"({"error":"invalid-credentials","ok":false})");
    auto client = account_require_client(*a).value();
    ASSERT_TRUE(run(as::stand_in_make_account(client->api, "kim@example.test", "correct horse battery", std::nullopt)));
    auto started = run(auth_sign_in(app, "kim@example.test", "correct horse battery")).value();
    auto verified = run(auth_verify(*a, started.find("challenge")->as_string(), "", false)).value();
    ASSERT_TRUE(verified.find("me")) << json::to_text(verified);
    EXPECT_EQ(credentials::keystore_get("account-refresh-owner").value(), verified.find("me")->find("id")->as_string());
    EXPECT_TRUE(run(auth_sign_out(*a, nullptr)).value().is_null());
    EXPECT_EQ(credentials::keystore_get("account-refresh-token").value(), std::nullopt);
    pool.join();
  }
  EXPECT_EQ(account_setup()->storage, StorageState::awaiting);
  ::unsetenv("TERVANE_API_URL");
  ::unsetenv("QUIL_ACCOUNT_CA_FILE");
  server->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quil::desktop
