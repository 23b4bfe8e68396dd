// Release notes and the service status against the stand-in over HTTPS.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cstdlib>

#include "quil/account_server/app_desk.h"
#include "quil/account_server/server.h"
#include "quil/desktop/account/account.h"
#include "quil/desktop/status/status.h"

namespace quil::desktop {
namespace {

template <typename T>
T run(asio::awaitable<T> a) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  return f.get();
}

class StatusTest : public ::testing::Test {
protected:
  void SetUp() override {
    char t[] = "/tmp/quil-status-XXXXXX";
    dir = mkdtemp(t);
    account_server::ServerOptions o;
    o.ca_file = dir + "/ca.pem";
    auto s = account_server::AccountServer::start(o);
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
    // The configured address with trailing slashes: requests still have one "/" before "v1".
    setenv("TERVANE_API_URL", (server->base_url() + "//").c_str(), 1);
    setenv("QUIL_ACCOUNT_CA_FILE", o.ca_file.c_str(), 1);
    env = status_env_default("1.0.59");
  }
  void TearDown() override {
    unsetenv("TERVANE_API_URL");
    unsetenv("QUIL_ACCOUNT_CA_FILE");
    std::filesystem::remove_all(dir);
  }

  std::string dir;
  std::unique_ptr<account_server::AccountServer> server;
  StatusEnv env;
  StatusClient client;
};

TEST_F(StatusTest, NotesAskInTheLanguageTheServerHasOrRussian) {
  struct Case {
    const char* lang;
    const char* sent;
  };
  for (const Case& c : {Case{"en", "en"}, Case{"zh", "zh"}, Case{"EN", "ru"}, Case{"ru", "ru"}, Case{"", "ru"},
                        Case{"de", "ru"}, Case{"zh-CN", "ru"}}) {
    auto r = run(release_notes(client, env, c.lang));
    ASSERT_TRUE(r) << c.lang;
    EXPECT_TRUE(r->is_null());  // 404: no notes
    EXPECT_EQ(server->app().last_notes(), std::string("/v1/app/notes/1.0.59?lang=") + c.sent);
  }
  server->app().set_notes("1.0.59", "en", R"({"items":[{"title":"Faster","body":"."}]})");
  EXPECT_EQ(json::compact_text(run(release_notes(client, env, "en")).value()), R"({"items":[{"body":".","title":"Faster"}]})");
  server->app().set_notes("1.0.59", "zh", "[]");
  EXPECT_EQ(json::compact_text(run(release_notes(client, env, "zh")).value()), "[]");
  server->app().set_notes("1.0.59", "ru", "not json");
  EXPECT_EQ(run(release_notes(client, env, "ru")).error(), "network");
}

TEST_F(StatusTest, StatusPassesTheDocumentAndA404IsNetwork) {
  server->app().set_status(R"("ok")");
  EXPECT_EQ(json::compact_text(run(service_status(client, env)).value()), R"("ok")");
  for (int status : {404, 500, 503}) {
    account_server::Fault f;
    f.status = status;
    server->set_fault("/v1/status", f);
    EXPECT_EQ(run(service_status(client, env)).error(), "network") << status;
  }
  account_server::Fault cut;
  cut.close_mid_body = true;
  server->set_fault("/v1/status", cut);
  EXPECT_EQ(run(service_status(client, env)).error(), "network");
  server->clear_faults();
  server->stop();
  EXPECT_EQ(run(service_status(client, env)).error(), "network");  // no connection
}

TEST_F(StatusTest, WithoutAnAddressNothingIsAsked) {
  setenv("TERVANE_API_URL", "  ", 1);
  StatusEnv off = status_env_default("1.0.59");
  EXPECT_FALSE(status_config(off));
  EXPECT_TRUE(status_config(env));
  EXPECT_TRUE(account_download_links().is_null());
  EXPECT_EQ(run(release_notes(client, off, "en")).error(), "the account service is not configured");
  EXPECT_EQ(run(service_status(client, off)).error(), "the account service is not configured");
  EXPECT_EQ(server->count("/v1/status"), 0u);
}

}  // namespace
}  // namespace quil::desktop
