// No copy of a token is left behind in memory given back to the heap by a refresh or by an authorised
// call, from the client's store through the request, the HTTP client and the reply (freed_watch.h
// searches every block given back while a watch is armed).
//
// The stand-in runs as its own program: in this process it would free its own copies of the tokens it
// receives, and the watch would count them. Its faults answer the refresh and the calls with bodies
// written here, so every token of the exchange is known before it is sent.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "client_fixture.h"
#include "quil/account/client.h"
#include "quil/base/testing/freed_watch.h"

extern char** environ;

namespace quil::account {
namespace {

using quil::testing::freed_blocks_holding;
using test::run;

const auto kMe = [](std::string_view s) { return me_from_json(s); };

// A token of 43 characters, as the server makes them; `tag` keeps every token of a test apart.
std::string token(char kind, int tag) {
  std::string t = std::string(1, kind) + std::to_string(tag) + "-";
  while (t.size() < 43) t += static_cast<char>('a' + (t.size() * 7 + static_cast<size_t>(tag)) % 26);
  return t;
}

std::string me_json(const std::string& account) {
  return R"({"id":")" + account + R"(","email":"e@x","name":"N","initials":"N","address_book":"b"})";
}

class FreedTokens : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("quil-freed-tokens-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const std::string ca = (dir_ / "ca.pem").string();
    const char* argv[] = {QUIL_ACCOUNT_SERVER, "--host", "127.0.0.1", "--port", "0", "--ca-out", ca.c_str(), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // "listening <base URL>\n", or nothing when the program fails to start.
    std::string line;
    char ch;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(out[0]);
    ASSERT_TRUE(line.starts_with("listening ")) << line;
    base_ = line.substr(10);
    ApiSettings settings;
    settings.ca_file = ca;
    cut_ = test::ClientUnderTest::make(base_, settings);
    ASSERT_TRUE(cut_.client);
  }
  void TearDown() override {
    cut_ = {};
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  AccountClient& c() { return *cut_.client; }

  // The stand-in answers `path` with this status and body, whatever the request holds.
  void answer(const std::string& path, int status, const std::string& body) {
    json::Value fault;
    fault.set("path", path);
    fault.set("status", status);
    fault.set("body", body);
    auto set = run(api_send(c().api, "POST", "/__test/fault", json::to_text(fault), std::nullopt));
    ASSERT_TRUE(set) << set.error().kind;
  }
  // Signed in to "acct-1" with these tokens, the access token held.
  void signed_in(const std::string& access, const std::string& refresh) {
    ASSERT_TRUE(client_finish_pending_sign_in(c(), events_current_generation(c()),
                                              test::tokens_for("acct-1", access, refresh)));
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string base_;
  test::ClientUnderTest cut_;
};

TEST_F(FreedTokens, ARefreshLeavesNoCopyOfTheSpentOrTheNewTokens) {
  // Three refreshes, each watched for one of its tokens: the refresh token spent (from the store into
  // the request body), and the new refresh and access tokens (from the reply into the store and the
  // held token).
  for (int watched = 0; watched < 3; ++watched) {
    SCOPED_TRACE(watched);
    const std::string spent = token('R', 10 + watched), fresh = token('R', 20 + watched),
                      access = token('A', 20 + watched);
    signed_in(token('A', 10 + watched), spent);
    answer("/v1/auth/refresh", 200,
           R"({"access_token":")" + access + R"(","refresh_token":")" + fresh + R"(","expires_in":3600,"me":)" +
               me_json("acct-1") + "}");
    c().token.lock()->reset();  // the held token expired: the next call refreshes
    const std::string& watch = watched == 0 ? spent : watched == 1 ? fresh : access;
    std::optional<tl::expected<std::string, AccountError>> got;
    EXPECT_EQ(freed_blocks_holding(watch,
                                   [&] {
                                     auto t = run(client_access_token(c(), events_current_generation(c())));
                                     if (t) secure_zero(t->data(), t->size());  // the caller's to wipe
                                     got.emplace(std::move(t));
                                   }),
              0);
    ASSERT_TRUE(*got) << (*got).error().kind;
    EXPECT_EQ(cut_.entry(kRefreshTokenEntry), fresh);
  }
}

TEST_F(FreedTokens, AnAuthorisedCallLeavesNoCopyOfTheAccessToken) {
  const std::string access = token('A', 1);
  signed_in(access, token('R', 1));
  answer("/v1/me", 200, me_json("acct-1"));
  answer("/v1/abuse", 204, "");
  bool read = false, sent = false;
  EXPECT_EQ(freed_blocks_holding(access,
                                 [&] {
                                   read = run(client_authorised_json(c(), "GET", "/v1/me", std::nullopt, kMe))
                                              .has_value();
                                   sent = run(client_authorised_empty(c(), "POST", "/v1/abuse", R"({"x":1})"))
                                              .has_value();
                                 }),
            0);
  EXPECT_TRUE(read);
  EXPECT_TRUE(sent);
  // The search itself sees a copy freed unwiped (without this the test could pass blind).
  EXPECT_EQ(freed_blocks_holding(access, [&] { std::string copy = access; }), 1);
}

}  // namespace
}  // namespace quil::account
