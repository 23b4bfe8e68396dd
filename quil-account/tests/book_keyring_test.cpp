// The book's keyring entries in a real (private) Secret Service, against the stand-in over HTTPS: the
// trust record and version entry a key fetch and an accepted version write, the recovery hand-off, and
// a damaged trust record that a later check leaves as it is.
#include <unistd.h>

#include <filesystem>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "private_keyring.h"
#include "quil/account/book_calls.h"
#include "quil/account/book_session.h"
#include "quil/account/device_identity.h"
#include "quil/account/dpop.h"
#include "quil/account/recovery.h"
#include "quil/account_server/extras.h"
#include "quil/account_server/server.h"
#include "quil/platform/credentials.h"
#include "client_fixture.h"

namespace quil::account {
namespace {

using test::run;

class BookKeyring : public quil::test::Keyring {};

// The client's entries straight in the OS credential store, without a program's rules on top.
class OsSecretStore final : public SecretStore {
public:
  std::optional<std::string> read_opt(std::string_view name) override { return read(name).value_or(std::nullopt); }
  tl::expected<std::optional<std::string>, std::string> read(std::string_view name) override {
    return credentials::keystore_get(name);
  }
  tl::expected<void, std::string> write(std::string_view name, std::string_view text) override {
    return credentials::keystore_put(name, text);
  }
  void remove(std::string_view name) override { (void)credentials::keystore_delete(name); }
};

TEST_F(BookKeyring, EntriesOfTheBookKeyLiveInTheKeyring) {
  const auto dir = std::filesystem::temp_directory_path() / ("quil-book-keyring-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto server = account_server::AccountServer::start({.ca_file = dir / "ca.pem"});
  ASSERT_TRUE(server) << server.error();
  {
    ApiSettings settings;
    settings.ca_file = (dir / "ca.pem").string();
    auto client = client_create((*server)->base_url(), std::make_unique<OsSecretStore>(), "1.0.59", settings).value();
    book_install_continuity(*client);
    const auto minted = (*server)->mint(device_jwk_thumbprint(*client->api.identity), "acct-1");
    ASSERT_TRUE(client_finish_pending_sign_in(*client, events_current_generation(*client),
                                              test::tokens_for("acct-1", minted.access_token, minted.refresh_token)));
    std::array<uint8_t, 32> raw;
    raw.fill(4);
    const Key32 key{std::span<const uint8_t, 32>(raw)};
    (*server)->book().set_device("acct-1", device_jwk_thumbprint(*client->api.identity), "active",
                                 crypto_wrap_key(key.span(), device_wrap_public_key(*client->api.identity)).value());

    const uint64_t g = events_current_generation(*client);
    auto status = run(book_fetch_device_key(*client, g));
    ASSERT_TRUE(status) << status.error().kind;
    EXPECT_TRUE(std::holds_alternative<key_store::Unlocked>(*status));
    const std::string trust_name = book_trust_entry_name((*server)->base_url(), "acct-1");
    EXPECT_EQ(credentials::keystore_get(trust_name).value(),
              R"({"fingerprint":")" + book_key_fingerprint((*server)->base_url(), "acct-1", key.span()) +
                  R"(","version":0})");
    ASSERT_TRUE(book_accept_version(*client, "acct-1", 6));
    EXPECT_EQ(credentials::keystore_get(std::string(kBookVersionEntry)).value(), "acct-1:6");

    auto code = run(recovery_new_key(*client, g, true));
    ASSERT_TRUE(code) << code.error().kind;
    auto handoff = recovery_handoff_open(*client->store, (*server)->base_url(), "acct-1", key.span());
    ASSERT_TRUE(handoff && *handoff);
    EXPECT_EQ((*handoff)->key, *code);
    EXPECT_TRUE((*handoff)->confirmed);
    EXPECT_EQ(run(recovery_new_key(*client, g, false)).value(), *code);

    // A trust record that does not read stays as it is.
    ASSERT_TRUE(credentials::keystore_put(trust_name, "{"));
    EXPECT_EQ(run(book_fetch_device_key(*client, g)).error().kind, "damaged");
    EXPECT_EQ(credentials::keystore_get(trust_name).value(), "{");
  }
  server->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quil::account
