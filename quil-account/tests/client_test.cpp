// The account client against the stand-in over HTTPS on loopback (a fresh test CA per run): one refresh
// for many callers, the expiry instant, every refusal of the refresh and of the calls, sessions that
// change while a refresh is in flight, the password sign-in and its completion, abandoning a QR sign-in
// and a call abandoned while it waits for the refresh lock.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <gtest/gtest.h>

#include "client_fixture.h"
#include "quil/account/dpop.h"
#include "quil/account_server/server.h"
#include "quil/account_server/sign_in_client.h"
#include "quil/base/clock.h"

namespace quil::account {
namespace {

namespace as = quil::account_server;
using test::run;
using test::run_together;

const auto kMe = [](std::string_view s) { return me_from_json(s); };

class ClientTest : public ::testing::Test {
protected:
  void SetUp() override { start(16); }
  void start(int threads) {
    dir_ = std::filesystem::temp_directory_path() / ("quil-client-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    auto s = as::AccountServer::start({.ca_file = dir_ / "ca.pem", .threads = threads});
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
    ApiSettings settings;
    settings.ca_file = (dir_ / "ca.pem").string();
    settings.request_timeout = std::chrono::milliseconds(10'000);
    cut_ = test::ClientUnderTest::make(server_->base_url(), settings);
    ASSERT_TRUE(cut_.client);
  }
  void TearDown() override {
    cut_ = {};  // closes kept-alive connections, which the server would otherwise wait out
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  AccountClient& c() { return *cut_.client; }
  std::string jkt() { return device_jwk_thumbprint(*c().api.identity); }
  // A stored session of `account` at the server, with no access token held: the next call refreshes.
  std::string seed(const std::string& account = "acct-1") {
    auto t = server_->mint(jkt(), account);
    EXPECT_TRUE(cut_.store->write(kRefreshOwnerEntry, account));
    EXPECT_TRUE(cut_.store->write(kRefreshTokenEntry, t.refresh_token));
    return t.refresh_token;
  }
  // Waits (bounded) until the server has seen a request on `path`: the test's own thread runs against
  // a real server, and nothing on the test clock decides when a request arrives.
  bool seen(const std::string& path, uint64_t n = 1) {
    for (int i = 0; i < 500; ++i) {
      if (server_->count(path) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::filesystem::path dir_;
  std::unique_ptr<as::AccountServer> server_;
  test::ClientUnderTest cut_;
};

TEST_F(ClientTest, TwoCallsWithoutATokenShareOneRefreshAndOneVerification) {
  seed();
  const uint64_t g = events_current_generation(c());
  // One thread: both calls are waiting before the refresh can end, whatever the scheduler does.
  auto tokens =
      run_together<tl::expected<std::string, AccountError>>(2, [&] { return client_access_token(c(), g); }, 1);
  ASSERT_TRUE(tokens[0]) << tokens[0].error().kind;
  ASSERT_TRUE(tokens[1]) << tokens[1].error().kind;
  EXPECT_EQ(*tokens[0], *tokens[1]);
  EXPECT_EQ(server_->count("/v1/auth/refresh"), 1u);
  EXPECT_EQ(server_->count("/v1/me"), 1u);
  EXPECT_EQ(book_state_text(c()).value(), "acct-1");
  EXPECT_NE(cut_.entry(kRefreshTokenEntry), std::nullopt);

  // Two authorised calls after the token expired: besides their own requests, one refresh, one GET /v1/me.
  c().token.lock()->reset();
  auto calls = run_together<tl::expected<Me, AccountError>>(
      2, [&] { return client_authorised_json(c(), "GET", "/v1/me", std::nullopt, kMe); }, 1);
  for (const auto& r : calls) ASSERT_TRUE(r) << r.error().kind;
  EXPECT_EQ(server_->count("/v1/auth/refresh"), 2u);
  EXPECT_EQ(server_->count("/v1/me"), 1u + 1u + 2u);

  // With a held token, exactly one request: the call's own.
  ASSERT_TRUE(run(client_authorised_json(c(), "GET", "/v1/me", std::nullopt, kMe)));
  EXPECT_EQ(server_->count("/v1/me"), 5u);
  EXPECT_EQ(server_->count("/v1/auth/refresh"), 2u);
}

TEST_F(ClientTest, SixtyFourCallsMakeOneRefresh) {
  // On one thread all 64 wait for the first refresh; on eight, a call that starts after it simply finds
  // the new token. Either way one refresh, one token.
  for (size_t threads : {1u, 8u}) {
    SCOPED_TRACE(threads);
    seed();
    c().token.lock()->reset();
    const uint64_t refreshes = server_->count("/v1/auth/refresh"), mes = server_->count("/v1/me");
    const uint64_t g = events_current_generation(c());
    auto tokens = run_together<tl::expected<std::string, AccountError>>(
        64, [&] { return client_access_token(c(), g); }, threads);
    for (const auto& t : tokens) {
      ASSERT_TRUE(t) << t.error().kind;
      EXPECT_EQ(*t, *tokens[0]);
    }
    EXPECT_EQ(server_->count("/v1/auth/refresh"), refreshes + 1);
    if (threads == 1) EXPECT_EQ(server_->count("/v1/me"), mes + 63);  // one verification per waiter
    else EXPECT_LE(server_->count("/v1/me"), mes + 63);
  }
}

TEST_F(ClientTest, CallsWaitingForAFailedRefreshShareItsFailure) {
  // Eight calls with no token while the server fails the refresh: one refresh is sent and all eight
  // hear its failure, rather than each sending its own refresh in turn after the one before failed.
  seed();
  server_->set_fault("/v1/auth/refresh", {.status = 503});
  const uint64_t g = events_current_generation(c());
  auto tokens = run_together<tl::expected<std::string, AccountError>>(
      8, [&] { return client_access_token(c(), g); }, 1);
  for (const auto& t : tokens) {
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, "network");
  }
  EXPECT_EQ(server_->count("/v1/auth/refresh"), 1u);

  // A retry is the next call's own: it refreshes again, and succeeds once the server does.
  server_->clear_faults();
  auto next = run(client_access_token(c(), g));
  ASSERT_TRUE(next) << next.error().kind;
  EXPECT_EQ(server_->count("/v1/auth/refresh"), 2u);
}

TEST_F(ClientTest, ExpiresIn30And31OnTheTestClock) {
  TestClock clock;
  clock.set_wall_us(system_wall_us());  // proofs carry the wall time the server checks
  ScopedClock scoped(clock);
  seed();
  server_->set_lifetimes(31, 3600);
  const uint64_t g = events_current_generation(c());
  auto t = run(client_access_token(c(), g));
  ASSERT_TRUE(t) << t.error().kind;
  clock.advance_us(999'999);
  EXPECT_EQ(client_stored_access_token(c()), *t);
  clock.advance_us(1);
  EXPECT_EQ(client_stored_access_token(c()), std::nullopt);

  // 30 s: the refresh succeeds and replaces the stored refresh token, yet the token is never usable.
  server_->set_lifetimes(30, 3600);
  const auto before = cut_.entry(kRefreshTokenEntry);
  auto none = run(client_access_token(c(), g));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, "unauthorized");
  EXPECT_NE(cut_.entry(kRefreshTokenEntry), before);
  EXPECT_EQ(server_->count("/v1/auth/refresh"), 2u);
}

TEST_F(ClientTest, RefusalsOfTheRefresh) {
  const std::string other_me =
      R"({"access_token":"a","refresh_token":"r","expires_in":3600,"me":{"id":"acct-9","email":"x","name":"X",)"
      R"("initials":"X","address_book":"unlocked"}})";
  struct Row {
    const char* what;
    as::Fault fault;
    const char* kind;
    bool refresh_token_stays;
  } rows[] = {
      {"problem unauthorized", {.status = 401, .body = R"({"type":"unauthorized"})"}, "unauthorized", false},
      {"503", {.status = 503, .body = R"({"type":"unauthorized"})"}, "network", true},
      {"401 without body", {.status = 401, .body = ""}, "network", true},
      {"another account's me", {.status = 200, .body = other_me}, "damaged", true},
      {"undecodable 200", {.status = 200, .body = "{\"access_token\":1}"}, "network", true},
      {"rate limited", {.status = 429, .body = R"({"type":"rate-limited","retry_after":9})"}, "rate-limited", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string stored = seed();
    c().token.lock()->reset();
    server_->set_fault("/v1/auth/refresh", row.fault);
    const uint64_t before = server_->count("/v1/auth/refresh");
    auto r = run(client_access_token(c(), events_current_generation(c())));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, row.kind);
    EXPECT_EQ(server_->count("/v1/auth/refresh"), before + 1);
    EXPECT_EQ(cut_.entry(kRefreshTokenEntry), row.refresh_token_stays ? std::optional(stored) : std::nullopt);
    EXPECT_EQ(cut_.entry(kRefreshOwnerEntry), "acct-1");  // the owner entry always stays
    EXPECT_FALSE(c().token.lock()->has_value());           // nothing saved
    if (!row.refresh_token_stays) {
      // The next call and a resume fail without a request.
      EXPECT_EQ(run(client_access_token(c(), events_current_generation(c()))).error().kind, "unauthorized");
      EXPECT_EQ(run(client_resume_session(c())).value(), std::nullopt);
      EXPECT_EQ(server_->count("/v1/auth/refresh"), before + 1);
    }
    server_->clear_faults();
  }
  EXPECT_EQ(run(client_authorised_empty(c(), "POST", "/v1/not-served", "{}")).error().kind, "unsupported");
}

TEST_F(ClientTest, NoStoredSessionMeansNoRequest) {
  EXPECT_EQ(run(client_access_token(c(), 0)).error().kind, "unauthorized");
  EXPECT_EQ(run(client_resume_session(c())).value(), std::nullopt);
  EXPECT_EQ(run(client_authorised_json(c(), "GET", "/v1/me", std::nullopt, kMe)).error().kind, "unauthorized");
  // An unreadable store counts as no stored token too.
  seed();
  cut_.store->fail_reads = true;
  EXPECT_EQ(run(client_access_token(c(), 0)).error().kind, "unauthorized");
  EXPECT_EQ(server_->count("/v1/auth/refresh") + server_->count("/v1/me"), 0u);
}

TEST_F(ClientTest, AHeldTokenRefusedByTheVerificationIsForgottenAndRefreshed) {
  seed();
  *c().token.lock() = HeldToken{SecretBytes("stale", 5), UINT64_MAX};
  auto me = run(client_resume_session(c()));
  ASSERT_TRUE(me) << me.error().kind;
  ASSERT_TRUE(*me);
  EXPECT_EQ((*me)->id, "acct-1");
  EXPECT_EQ(server_->count("/v1/me"), 1u);
  EXPECT_EQ(server_->count("/v1/auth/refresh"), 1u);
  EXPECT_NE(client_stored_access_token(c()), "stale");

  // A refusal of another kind ends the resume with that kind.
  server_->set_fault("/v1/me", {.status = 503});
  EXPECT_EQ(run(client_resume_session(c())).error().kind, "network");
}

TEST_F(ClientTest, TheCallsOwnRefusalKeepsTheTokenAndRefreshesNothing) {
  seed();
  auto token = run(client_access_token(c(), 0)).value();
  server_->set_fault("/v1/devices", {.status = 401, .body = R"({"type":"unauthorized"})"});
  EXPECT_EQ(run(client_authorised_empty(c(), "GET", "/v1/devices", std::nullopt)).error().kind, "unauthorized");
  EXPECT_EQ(client_stored_access_token(c()), token);
  EXPECT_EQ(server_->count("/v1/auth/refresh"), 1u);
  EXPECT_EQ(server_->count("/v1/devices"), 1u);

  // A temporary identity at the start: "busy" and no request.
  ASSERT_TRUE(client_sign_out_local(c()));
  auto lease = client_use_temporary_identity(c(), "helper").value();
  EXPECT_EQ(run(client_authorised_empty(c(), "GET", "/v1/devices", std::nullopt)).error().kind, "busy");
  EXPECT_EQ(server_->count("/v1/devices"), 1u);
  ASSERT_TRUE(client_restore_identity(c(), lease));
}

// A refresh in flight (the server holds it), then a change of session: its reply saves nothing and its
// refusal removes nothing.
TEST_F(ClientTest, SessionChangesWhileARefreshIsInFlight) {
  struct Row {
    const char* what;
    bool refused;
    std::function<void()> change;
    std::function<void()> check;
  } rows[] = {
      {"sign-out", false, [&] { ASSERT_TRUE(client_sign_out_local(c())); },
       [&] {
         EXPECT_EQ(cut_.entry(kRefreshTokenEntry), std::nullopt);
         EXPECT_FALSE(c().owner.lock()->has_value());
       }},
      {"sign-in", true,
       [&] {
         auto me = run(client_complete_sign_in(c(), events_current_generation(c()), test::tokens_for("acct-1", "a2", "r2")));
         ASSERT_TRUE(me);
       },
       [&] {
         EXPECT_EQ(cut_.entry(kRefreshTokenEntry), "r2");  // the late refusal removed nothing
         EXPECT_EQ(client_stored_access_token(c()), "a2");
       }},
      {"temporary identity", false,
       [&] {
         ASSERT_TRUE(client_sign_out_local(c()));
         ASSERT_TRUE(client_use_temporary_identity(c(), "helper"));
       },
       [&] {
         EXPECT_EQ(cut_.entry(kRefreshTokenEntry), std::nullopt);
         EXPECT_TRUE(c().temporary.lock()->has_value());
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    seed();
    const uint64_t n = server_->count("/v1/auth/refresh");
    as::Fault late{.delay = std::chrono::milliseconds(400), .then_serve = true};
    if (row.refused) late = {.status = 401, .body = R"({"type":"unauthorized"})", .delay = std::chrono::milliseconds(400)};
    server_->set_fault("/v1/auth/refresh", late);
    const uint64_t g = events_current_generation(c());
    std::optional<tl::expected<std::string, AccountError>> result;
    std::thread caller([&] { result = run(client_access_token(c(), g)); });
    ASSERT_TRUE(seen("/v1/auth/refresh", n + 1));
    row.change();
    caller.join();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().kind, "unauthorized");
    row.check();
    server_->clear_faults();
    if (auto m = c().temporary.copy()) {
      ASSERT_TRUE(client_restore_identity(c(), {c().instance_id, m->identity_id, m->generation}));
    }
    ASSERT_TRUE(client_sign_out_local(c()));
  }
}

TEST_F(ClientTest, PasswordSignInAdoptedByTheClient) {
  const std::string email = "ana@example.test", password = "a long passphrase 7";
  auto id = run(as::stand_in_make_account(c().api, email, password, std::nullopt));
  ASSERT_TRUE(id) << id.error();

  auto wrong = run(as::stand_in_password_sign_in(c().api, email, "not it", std::nullopt, client_device_info(c())));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, "invalid-credentials");
  auto nobody = run(as::stand_in_password_sign_in(c().api, "nobody@example.test", password, std::nullopt,
                                                  client_device_info(c())));
  EXPECT_EQ(nobody.error().kind, "invalid-credentials");

  const uint64_t g = events_current_generation(c());
  auto tokens = run(as::stand_in_password_sign_in(c().api, email, password, std::nullopt, client_device_info(c())));
  ASSERT_TRUE(tokens) << tokens.error().kind;
  auto me = run(client_complete_sign_in(c(), g, std::move(*tokens)));
  ASSERT_TRUE(me) << me.error().kind;
  EXPECT_EQ(me->id, *id);
  EXPECT_EQ(events_current_generation(c()), g + 1);
  EXPECT_EQ(cut_.entry(kRefreshOwnerEntry), *id);
  auto seen_me = run(client_authorised_json(c(), "GET", "/v1/me", std::nullopt, kMe));
  ASSERT_TRUE(seen_me);
  EXPECT_EQ(seen_me->email, email);

  // A second factor set through the control path: a wrong code is refused, the right one passes.
  ASSERT_TRUE(run(as::stand_in_set_code(c().api, email, "123456")));
  EXPECT_EQ(run(as::stand_in_password_sign_in(c().api, email, password, "654321", client_device_info(c())))
                .error()
                .kind,
            "invalid-code");
  auto again = run(as::stand_in_password_sign_in(c().api, email, password, "123456", client_device_info(c())));
  ASSERT_TRUE(again);

  // Completing it for a generation that moved on: refused, and the fresh server session is ended.
  auto late = run(client_complete_sign_in(c(), g, std::move(*again)));
  EXPECT_EQ(late.error().kind, "unauthorized");
  EXPECT_EQ(server_->count("/v1/auth/logout"), 1u);
  EXPECT_EQ(cut_.entry(kRefreshOwnerEntry), *id);
}

TEST_F(ClientTest, AbandoningAQrSignIn) {
  QrSignIn mine{"first", "second", events_current_generation(c()), "q-1"};
  c().qr.lock()->pending = mine;
  run(qr_with_lock(c(), mine, std::nullopt));
  EXPECT_FALSE(c().qr.lock()->pending);
  EXPECT_EQ(server_->count("/v1/auth/qr/q-1"), 1u);

  // Another record: the slot stays, the server still hears of the given id.
  c().qr.lock()->pending = mine;
  QrSignIn other = mine;
  other.second_id = "else";
  run(qr_with_lock(c(), other, "q-2"));
  EXPECT_TRUE(c().qr.lock()->pending);
  EXPECT_EQ(server_->count("/v1/auth/qr/q-2"), 1u);

  // No id at all: only the slot is tidied. A finished sign-in: nothing at all.
  QrSignIn no_id = mine;
  no_id.server_id.reset();
  run(qr_with_lock(c(), no_id, std::nullopt));
  EXPECT_FALSE(c().qr.lock()->pending);
  c().qr.lock()->pending = mine;
  mine.finished->store(true);
  run(qr_with_lock(c(), mine, "q-3"));
  EXPECT_TRUE(c().qr.lock()->pending);
  EXPECT_EQ(server_->count("/v1/auth/qr/q-3"), 0u);
  EXPECT_EQ(server_->count("/v1/auth/qr/q-1"), 1u);

  // An id that would climb out of its path step or add a query stays one step (the stand-in reads the
  // path decoded, so it counts the id as it was handed out).
  for (const std::string id : {"../../me", "q/../../logout?x=1"}) {
    QrSignIn open{"first", "second", events_current_generation(c()), std::nullopt};
    c().qr.lock()->pending = open;
    run(qr_with_lock(c(), open, id));
    EXPECT_EQ(server_->count("/v1/auth/qr/" + id), 1u) << id;
  }
  EXPECT_EQ(server_->count("/v1/me"), 0u);
  EXPECT_EQ(server_->count("/v1/auth/logout"), 0u);
  EXPECT_EQ(server_->count("/v1/auth/qr/q"), 0u);
}

TEST_F(ClientTest, ACallAbandonedWhileWaitingForTheRefreshLockLetsTheNextOneIn) {
  seed();
  auto holder = c().refresh_lock.try_lock();
  ASSERT_TRUE(holder);
  asio::io_context io;
  asio::cancellation_signal cancel;
  bool abandoned = false;
  std::optional<tl::expected<std::string, AccountError>> next;
  asio::co_spawn(io, client_access_token(c(), 0),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, auto) { abandoned = e != nullptr; }));
  asio::co_spawn(io, test::store_into(client_access_token(c(), 0), &next), asio::detached);
  io.poll();
  ASSERT_EQ(c().refresh_lock.waiting(), 2u);
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_TRUE(abandoned);
  EXPECT_EQ(c().refresh_lock.waiting(), 1u);
  holder->release();
  io.run();
  ASSERT_TRUE(next);
  EXPECT_TRUE(*next) << next->error().kind;
  EXPECT_EQ(server_->count("/v1/auth/refresh"), 1u);
  EXPECT_FALSE(c().refresh_lock.held());
}

}  // namespace
}  // namespace quil::account
