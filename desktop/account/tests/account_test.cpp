// The desktop's account state over a memory keystore: start-up states, the gate's texts, the storage
// retry and its races, temporary identities and their leases, download links and the owner check.
#include <cstdlib>
#include <functional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "quil/account/device_identity.h"
#include "quil/account/secret_store.h"
#include "quil/desktop/account/account.h"

namespace quil::desktop {
namespace {

using account::MemorySecretStore;

// A memory keystore whose writes can run a step first (a race the test wants to happen mid-retry).
struct Keystore {
  MemorySecretStore m;
  std::function<void(std::string_view)> on_put;
  KeystoreOps ops() {
    return {[this](std::string_view e) { return m.read(e); },
            [this](std::string_view e, std::string_view v) {
              if (on_put) on_put(e);
              return m.write(e, v);
            },
            [this](std::string_view e) { return m.remove_checked(e); }};
  }
};

class AccountState : public ::testing::Test {
protected:
  void SetUp() override { ::setenv("TERVANE_API_URL", "https://127.0.0.1:9/", 1); }
  void TearDown() override { ::unsetenv("TERVANE_API_URL"); }
  std::unique_ptr<Account> setup() { return account_setup({.keystore = ks_.ops(), .api = {}}); }
  Keystore ks_;
};

TEST(AccountConfig, ServiceAddressFromTheEnvironment) {
  struct Case {
    const char* env;
    std::optional<std::string> want;
  } cases[] = {
      {" https://a.test//\n", "https://a.test"},
      {"https://a.test:8443/base/", "https://a.test:8443/base"},
      {"  ", std::nullopt},
      {"///", std::nullopt},
      {nullptr, std::string(kDefaultApiBase)},
  };
  for (const auto& c : cases) {
    if (c.env) ::setenv("TERVANE_API_URL", c.env, 1);
    else ::unsetenv("TERVANE_API_URL");
    EXPECT_EQ(config_api_base_url(), c.want) << (c.env ? c.env : "(unset)");
  }
  ::setenv("TERVANE_API_URL", "https://a.test", 1);
  EXPECT_EQ(json::to_text(account_download_links()),
            R"({"linux":"https://a.test/v1/app/download/linux","mac":"https://a.test/v1/app/download/mac",)"
            R"("windows":"https://a.test/v1/app/download/windows"})");
  ::setenv("TERVANE_API_URL", " ", 1);
  EXPECT_TRUE(account_download_links().is_null());
  Keystore ks;
  auto a = account_setup({.keystore = ks.ops(), .api = {}});
  EXPECT_EQ(a->storage, StorageState::not_configured);
  EXPECT_EQ(account_require_client(*a).error(), kNotConfigured);
  EXPECT_FALSE(account_storage_status(*a));
  EXPECT_EQ(account_retry_storage(*a, 0, std::nullopt).error(), kNotConfigured);
  ::unsetenv("TERVANE_API_URL");
}

TEST(AccountConfig, UpdaterKeyFromThePluginSettings) {
  struct Case {
    const char* plugins;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"updater":{"pubkey":"  RWQkey== \n"}})", "RWQkey=="},
      {R"({"updater":{"pubkey":42}})", std::nullopt},
      {R"({"updater":{"pubkey":"   "}})", std::nullopt},
      {R"({"updater":{}})", std::nullopt},
      {R"({"other":{"pubkey":"k"}})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(config_updater_pubkey(*json::parse(c.plugins)), c.want) << c.plugins;
}

TEST_F(AccountState, NothingStoredAwaitsSignInAndTheRetryOpensTheStore) {
  auto a = setup();
  EXPECT_EQ(a->storage, StorageState::awaiting);
  EXPECT_EQ(account_require_client(*a).error(), kAwaitingSignIn);
  EXPECT_TRUE(account_storage_status(*a));
  EXPECT_EQ(account_ready_client(*a), nullptr);
  EXPECT_EQ(ks_.m.peek("device-keys"), std::nullopt);
  ASSERT_TRUE(account_retry_storage(*a, 0, "/tmp/cache"));
  EXPECT_NE(ks_.m.peek("device-keys"), std::nullopt);  // the identity was made in the store
  auto c = account_require_client(*a);
  ASSERT_TRUE(c);
  EXPECT_EQ(account::client_cache_dir(**c), std::filesystem::path("/tmp/cache"));
  EXPECT_FALSE(account_storage_status(*a));
  // A later retry finds the client and changes nothing.
  ASSERT_TRUE(account_retry_storage(*a, 0, std::nullopt));
  EXPECT_EQ(account_ready_client(*a), *c);
}

TEST_F(AccountState, StartUpWithAStoredSession) {
  ASSERT_TRUE(ks_.m.write("account-refresh-token", "rt"));
  {
    auto a = setup();  // no identity next to the token
    const std::string want = account_storage_message("stored account has no device identity");
    EXPECT_EQ(want, "Secure credential storage is unavailable: stored account has no device identity. "
                    "Try again to unlock your system keyring.");
    EXPECT_EQ(account_require_client(*a).error(), want);
    EXPECT_FALSE(account_storage_status(*a));
  }
  ASSERT_TRUE(ks_.m.write("device-keys", account::device_new_identity().stored_text()));
  auto a = setup();
  EXPECT_EQ(a->storage, StorageState::ready);
  ASSERT_TRUE(account_require_client(*a));
  EXPECT_TRUE(account::client_stored_session_present(*account_ready_client(*a)));
}

TEST_F(AccountState, RetryRaces) {
  struct Row {
    const char* what;
    std::function<void(Account&)> during;  // runs while the retry creates the device identity
    std::string_view want;
  } rows[] = {
      {"sign-out", [](Account& a) { account_bump_storage_generation(a); }, kRetryCancelled},
      {"temporary identity", [](Account& a) { ASSERT_TRUE(account_begin_temporary_identity(a, "helper")); },
       kRetryCancelled},
      {"a client appeared",
       [this](Account& a) {
         ks_.on_put = nullptr;
         auto other = account::client_create(a.api_base, std::make_unique<MemorySecretStore>(), kAppVersion);
         ASSERT_TRUE(a.install(*other));
       },
       kAlreadyReady},
      {"another retry",
       [](Account& a) {
         // From another thread, as a second command would run it.
         std::thread([&a] { EXPECT_EQ(account_retry_storage(a, 0, std::nullopt).error(), kRetryBusy); }).join();
       },
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ks_.m.remove("device-keys");
    auto a = setup();
    ks_.on_put = [&](std::string_view e) {
      if (e == "device-keys") row.during(*a);
    };
    auto r = account_retry_storage(*a, 0, std::nullopt);
    ks_.on_put = nullptr;
    if (row.want.empty()) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.want);
    if (row.want == kRetryCancelled) {
      EXPECT_EQ(a->client(), nullptr);  // nothing installed
    }
  }
  // A failed creation leaves its message for the gate, and only there.
  auto a = setup();
  ks_.m.fail_reads("keyring locked");
  EXPECT_EQ(account_retry_storage(*a, 0, std::nullopt).error(), account_storage_message("keyring locked"));
  EXPECT_EQ(account_require_client(*a).error(), account_storage_message("keyring locked"));
  EXPECT_EQ(a->client(), nullptr);
  EXPECT_EQ(account_begin_temporary_identity(*a, "helper").error(), kTemporaryStorageUnavailable);
}

TEST_F(AccountState, RetryWorkerOnTheBlockingPool) {
  auto a = setup();
  asio::thread_pool pool(1);
  auto outcome = [&](AccountApp app) {
    asio::io_context io;
    std::optional<tl::expected<void, std::string>> out;
    asio::co_spawn(io, account_storage_retry_worker(app), [&](std::exception_ptr, auto r) { out = r; });
    io.run();
    return *out;
  };
  auto refused = outcome({*a, pool.get_executor(), [] {
                            return tl::expected<std::filesystem::path, std::string>(tl::unexpect, "no cache folder");
                          }});
  EXPECT_EQ(refused.error(), "no cache folder");
  EXPECT_EQ(a->client(), nullptr);
  EXPECT_TRUE(outcome({*a, pool.get_executor(), [] { return tl::expected<std::filesystem::path, std::string>("/c"); }}));
  EXPECT_EQ(account::client_cache_dir(*a->client()), std::filesystem::path("/c"));
  pool.join();
}

TEST_F(AccountState, TemporaryIdentityWithoutAClient) {
  auto a = setup();
  EXPECT_EQ(account_begin_temporary_identity(*a, "").error(), "bad-request");
  EXPECT_EQ(account_begin_temporary_identity(*a, std::string(257, 'x')).error(), "bad-request");
  auto lease = account_begin_temporary_identity(*a, std::string(256, 'x'));
  ASSERT_TRUE(lease);
  EXPECT_FALSE(lease->saved);
  EXPECT_EQ(account_storage_generation(*a), 1u);
  EXPECT_EQ(account_require_client(*a).error(), kTemporaryIdentityBusy);
  EXPECT_FALSE(account_storage_status(*a));
  EXPECT_EQ(account_begin_temporary_identity(*a, "y").error(), kTemporaryIdentityBusy);
  EXPECT_EQ(account_retry_storage(*a, 1, std::nullopt).error(), kTemporaryIdentityBusy);
  // An equal lease of another Account is stale.
  auto other = setup();
  TemporaryIdentityLease copy = *lease;
  copy.account_token = other->lease_token;
  EXPECT_EQ(account_end_temporary_identity(*a, copy).error(), kTemporaryIdentityStale);
  ASSERT_TRUE(account_end_temporary_identity(*a, *lease));
  EXPECT_EQ(account_end_temporary_identity(*a, *lease).error(), kTemporaryIdentityStale);
  EXPECT_EQ(account_storage_generation(*a), 2u);
  EXPECT_EQ(a->client(), nullptr);
  // An earlier identity's lease with the same id: its counter differs.
  auto again = account_begin_temporary_identity(*a, std::string(256, 'x'));
  ASSERT_TRUE(again);
  EXPECT_EQ(account_end_temporary_identity(*a, *lease).error(), kTemporaryIdentityStale);
  ASSERT_TRUE(account_end_temporary_identity(*a, *again));
}

TEST_F(AccountState, TemporaryIdentityParksTheClient) {
  auto a = setup();
  ASSERT_TRUE(account_retry_storage(*a, 0, std::nullopt));
  auto client = a->client();
  auto lease = account_begin_temporary_identity(*a, "helper");
  ASSERT_TRUE(lease);
  ASSERT_TRUE(lease->saved);
  EXPECT_EQ(lease->saved->instance_id, client->instance_id);
  EXPECT_EQ(account_ready_client(*a), nullptr);
  EXPECT_TRUE(client->temporary.lock()->has_value());
  ASSERT_TRUE(account_end_temporary_identity(*a, *lease));
  EXPECT_FALSE(client->temporary.lock()->has_value());
  EXPECT_EQ(account_ready_client(*a), client);

  // A client with a session refuses to be parked: its kind is the text.
  ASSERT_TRUE(ks_.m.write("account-refresh-token", "rt"));
  EXPECT_EQ(account_begin_temporary_identity(*a, "helper").error(), "busy");
  EXPECT_EQ(account_storage_generation(*a), 2u);
}

TEST_F(AccountState, OwnerCheck) {
  auto a = setup();
  EXPECT_EQ(account_book_check_owner(*a, "x").error(), kAwaitingSignIn);
  ASSERT_TRUE(account_retry_storage(*a, 0, std::nullopt));
  auto c = a->client();
  EXPECT_EQ(json::to_text(account_book_check_owner(*a, account::book_owner_text(*c)).value()), R"({"ok":true})");
  EXPECT_EQ(json::to_text(account_book_check_owner(*a, c->instance_id + "-0000000000000001").value()),
            R"({"error":"unauthorized","ok":false})");
}

}  // namespace
}  // namespace quil::desktop
