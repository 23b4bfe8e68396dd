#pragma once
// The account server stand-in for the account library's tests: started on 127.0.0.1 over HTTPS with
// a fresh test CA in a temporary folder, and account clients signed in there.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "client_fixture.h"
#include "quil/account/api.h"
#include "quil/account/client.h"
#include "quil/account/dpop.h"
#include "quil/account_server/extras.h"
#include "quil/account_server/server.h"

namespace quil::account::test {

using account_server::MintedTokens;


class StandIn : public ::testing::Test {
protected:
  void SetUp() override {
    static int n = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("quil-stand-in-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    std::filesystem::create_directories(dir_);
    auto s = account_server::AccountServer::start({.ca_file = dir_ / "ca.pem"});
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  ApiSettings settings() const {
    ApiSettings s;
    s.ca_file = (dir_ / "ca.pem").string();
    s.request_timeout = std::chrono::milliseconds(10'000);
    return s;
  }
  std::string base() const { return server_->base_url(); }

  // A client over a memory store, signed in to `account` with tokens the stand-in minted for it.
  std::shared_ptr<AccountClient> signed_in(const std::string& account = "acct-1",
                                           std::optional<ApiSettings> api = std::nullopt) {
    auto c = client_create(base(), std::make_unique<MemorySecretStore>(), "1.0.59", api ? *api : settings());
    EXPECT_TRUE(c);
    const MintedTokens t = server_->mint(device_jwk_thumbprint(*(*c)->api.identity), account);
    auto me = client_finish_pending_sign_in(**c, events_current_generation(**c),
                                            tokens_for(account, t.access_token, t.refresh_token));
    EXPECT_TRUE(me);
    return *c;
  }

  std::filesystem::path dir_;
  std::unique_ptr<account_server::AccountServer> server_;
};

}  // namespace quil::account::test
