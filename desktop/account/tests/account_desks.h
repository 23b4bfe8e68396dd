#pragma once
// Desktops of one account against the stand-in over HTTPS, each with its account state over a memory
// keystore: the fixture of the address-book and device command tests.
#include <cstdlib>
#include <memory>

#include <asio/thread_pool.hpp>

#include "quil/account/book.h"
#include "quil/account/device_identity.h"
#include "quil/account_server/sign_in_client.h"
#include "quil/desktop/account/book_commands.h"
#include "stand_in.h"

namespace quil::desktop::test {

using account::MemorySecretStore;
using account::test::run;
namespace as = quil::account_server;

constexpr const char* kEmail = "ana@example.test";
constexpr const char* kPassword = "correct horse battery staple";

inline std::string text(const AccountAnswer& r) { return r ? json::to_text(*r) : "rejected: " + r.error(); }

// One desktop: its keystore, its account state and the blocking pool of its storage retry.
struct Desk {
  MemorySecretStore store;
  asio::thread_pool pool{1};
  std::unique_ptr<Account> account;

  explicit Desk(const account::ApiSettings& api) {
    KeystoreOps ops{[this](std::string_view e) { return store.read(e); },
                    [this](std::string_view e, std::string_view v) { return store.write(e, v); },
                    [this](std::string_view e) { return store.remove_checked(e); }};
    account = account_setup({.keystore = ops, .api = api});
  }
  ~Desk() { pool.join(); }
  AccountApp app() {
    return {*account, pool.get_executor(),
            [] { return tl::expected<std::filesystem::path, std::string>(std::filesystem::temp_directory_path()); }};
  }
  std::shared_ptr<account::AccountClient> client() { return account->client(); }
  std::string owner() {
    auto opened = run(book_open(*account));
    return opened && opened->find("owner") ? opened->find("owner")->as_string() : "";
  }
  AccountAnswer status() { return run(book_status(*account, owner())); }
  std::string jkt() { return account::device_jwk_thumbprint(*client()->api.identity); }
  account::Key32 book_key() { return client()->book_key.lock()->value(); }
};

class BookCommands : public account::test::StandIn {
protected:
  void SetUp() override {
    StandIn::SetUp();
    ::setenv("TERVANE_API_URL", base().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TERVANE_API_URL");
    StandIn::TearDown();
  }
  // A desktop signed in to the one account (made by the first).
  std::unique_ptr<Desk> signed_in_desk() {
    auto d = std::make_unique<Desk>(settings());
    EXPECT_TRUE(run(auth_retry_storage(d->app())));
    if (account_id_.empty()) {
      auto id = run(as::stand_in_make_account(d->client()->api, kEmail, kPassword, std::nullopt));
      EXPECT_TRUE(id) << id.error();
      account_id_ = id.value_or("");
    }
    auto started = run(auth_sign_in(d->app(), kEmail, kPassword));
    EXPECT_TRUE(started && started->find("challenge")) << text(started);
    auto verified = run(auth_verify(*d->account, started->find("challenge")->as_string(), "", false));
    EXPECT_TRUE(verified && verified->find("me")) << text(verified);
    return d;
  }
  // A desktop whose book key is set up and whose first recovery key is saved.
  std::unique_ptr<Desk> set_up_desk() {
    auto d = signed_in_desk();
    EXPECT_EQ(text(run(book_setup(*d->account, d->owner()))), R"({"ok":true})");
    return d;
  }
  void put_book(Desk& d, int64_t version, std::string_view book, std::string_view account = "") {
    const auto key = d.book_key();
    std::vector<uint8_t> bytes(book.begin(), book.end());
    server_->book().set_book(account_id_, version,
                             account::crypto_book_seal(key.span(), account.empty() ? account_id_ : account, version,
                                                       bytes));
  }
  std::string account_id_;
};

}  // namespace quil::desktop::test
