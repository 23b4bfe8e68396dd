// The two-factor switch-off and the sign-up completion against the stand-in over HTTPS.
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quil/account/mfa.h"
#include "quil/account/opaque.h"
#include "quil/account/signup.h"
#include "quil/account_server/sign_in_client.h"
#include "quil/records/account/sign_in.h"
#include "quil/records/account/sign_in_bodies.h"
#include "stand_in.h"

namespace quil::account {
namespace {

using test::run;
constexpr const char* kPassword = "correct horse battery";

// Runs `aw` and, on the same thread, `meanwhile` once the server has seen a request to `path`.
template <typename T>
T run_with(asio::awaitable<T> aw, account_server::AccountServer* server, std::string path,
           std::function<void()> meanwhile) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, test::store_into(std::move(aw), &out), asio::detached);
  asio::co_spawn(
      io,
      [](account_server::AccountServer* s, std::string p, std::function<void()> f) -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        for (int i = 0; i < 2000 && s->count(p) == 0; ++i) {
          t.expires_after(std::chrono::milliseconds(2));
          co_await t.async_wait(asio::use_awaitable);
        }
        f();
      }(server, std::move(path), std::move(meanwhile)),
      asio::detached);
  io.run();
  return std::move(*out);
}

class TotpDisable : public test::StandIn {
protected:
  void SetUp() override {
    StandIn::SetUp();
    client_ = signed_in();  // only for its API: the account is made through the stand-in's control
    auto id = run(account_server::stand_in_make_account(client_->api, "ana@example.test", kPassword, "123456"));
    ASSERT_TRUE(id) << id.error();
    client_ = signed_in(*id);
    account_ = *id;
  }
  void TearDown() override {
    client_.reset();
    StandIn::TearDown();
  }
  std::string disable(std::string password, std::string code, bool backup) {
    auto r = run(mfa_totp_disable_flow(client_, std::move(password), std::move(code), backup));
    return r ? "ok" : r.error().kind;
  }
  std::string finish_body() const { return server_->auth().last_body(std::string(kTotpDisableFinishPath)); }

  std::shared_ptr<AccountClient> client_;
  std::string account_;
};

TEST_F(TotpDisable, CodeThenBackupCode) {
  EXPECT_EQ(disable("wrong horse", "123456", false), "invalid-credentials");
  EXPECT_EQ(server_->count(std::string(kTotpDisableStartPath)), 1u);
  EXPECT_EQ(server_->count(std::string(kTotpDisableFinishPath)), 1u);  // sent all the same
  EXPECT_NE(finish_body().find(R"("ke3":"","code":"123456")"), std::string::npos) << finish_body();

  EXPECT_EQ(disable(kPassword, "000000", false), "invalid-code");
  EXPECT_EQ(disable(kPassword, "123456", false), "ok");
  EXPECT_EQ(finish_body().find("backup_code"), std::string::npos);
  EXPECT_EQ(disable(kPassword, "123456", false), "totp-not-enabled");

  const auto codes = server_->auth().backup_codes(account_);
  auto set = run(account_server::stand_in_set_code(client_->api, "ana@example.test", "654321"));
  ASSERT_TRUE(set);
  EXPECT_EQ(disable(kPassword, codes[0], true), "ok");
  EXPECT_NE(finish_body().find(R"(,"backup_code":")" + codes[0] + "\"}"), std::string::npos) << finish_body();
  EXPECT_EQ(finish_body().find(R"("code")"), std::string::npos);
}

TEST_F(TotpDisable, WrongPasswordTheServerAcceptsIsStillRefused) {
  server_->set_fault(std::string(kTotpDisableFinishPath), {.status = 204});
  EXPECT_EQ(disable("wrong horse", "123456", false), "invalid-credentials");
  EXPECT_EQ(disable(kPassword, "", false), "ok");  // an empty code goes as it is
}

TEST_F(TotpDisable, PendingStepIsAbandoned) {
  client_->pending.lock()->step = PendingTotp{"p1", account_, SecretBytes("s", 1), ~uint64_t{0}};
  const uint64_t before = client_->pending.copy().clear_count;
  EXPECT_EQ(disable(kPassword, "000000", false), "invalid-code");
  EXPECT_FALSE(client_->pending.copy().step);
  EXPECT_EQ(client_->pending.copy().clear_count, before + 1);
}

TEST_F(TotpDisable, SignOutMidwayIsExpired) {
  server_->set_fault(std::string(kTotpDisableFinishPath),
                     {.delay = std::chrono::milliseconds(300), .then_serve = true});
  auto r = run_with(mfa_totp_disable_flow(client_, kPassword, "123456", false), server_.get(),
                    std::string(kTotpDisableFinishPath), [this] { EXPECT_TRUE(client_sign_out_local(*client_)); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "expired");
}

TEST_F(TotpDisable, EmptyOwnerSendsNothing) {
  client_->owner.lock()->reset();
  EXPECT_EQ(disable(kPassword, "123456", false), "unauthorized");
  EXPECT_EQ(server_->count(std::string(kTotpDisableStartPath)), 0u);
}

class SignUp : public test::StandIn {
protected:
  void SetUp() override {
    StandIn::SetUp();
    auto c = client_create(base(), std::make_unique<MemorySecretStore>(), "1.0.59", settings());
    ASSERT_TRUE(c);
    client_ = *c;
  }
  void TearDown() override {
    client_.reset();
    StandIn::TearDown();
  }
  // The earlier steps, as the sign-up commands run them: the pending handle for the finish.
  std::string begin(const std::string& email, bool second_factor) {
    auto pending = run(account_server::stand_in_sign_up(client_->api, email, kPassword, second_factor));
    EXPECT_TRUE(pending) << pending.error();
    return pending.value_or("");
  }
  std::string finish_body() const { return server_->auth().last_body(std::string(kSignupFinishPath)); }

  std::shared_ptr<AccountClient> client_;
};

TEST_F(SignUp, WithASecondFactorTheBodyHasNoSkip) {
  const std::string pending = begin("bo@example.test", true);
  auto me = run(signup_finish(client_, pending, false));
  ASSERT_TRUE(me) << me.error().kind;
  EXPECT_EQ(me->email, "bo@example.test");
  EXPECT_EQ(client_->owner.copy(), me->id);
  EXPECT_TRUE(client_->store->read_opt(kRefreshTokenEntry));
  auto body = json::parse(finish_body());
  ASSERT_TRUE(body);
  EXPECT_EQ(body->as_object().size(), 2u);
  EXPECT_TRUE(finish_body().starts_with(R"({"pending":")" + pending + R"(","device":{"name":")"));
  EXPECT_NE(finish_body().find(R"("platform":"linux","wrap_key":")"), std::string::npos);  // this system
}

TEST_F(SignUp, SkippingTheSecondFactor) {
  const std::string pending = begin("cy@example.test", false);
  auto me = run(signup_finish(client_, pending, true));
  ASSERT_TRUE(me) << me.error().kind;
  EXPECT_TRUE(finish_body().ends_with(R"(},"skip_totp":true})")) << finish_body();
  // Spent: the same handle again is the server's refusal, and the session stays.
  auto again = run(signup_finish(client_, pending, true));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, "invalid-pending");
  EXPECT_EQ(client_->owner.copy(), me->id);
}

TEST_F(SignUp, RefusalsChangeNothing) {
  // Neither a second factor nor a skip: the server's refusal.
  auto r = run(signup_finish(client_, begin("di@example.test", false), false));
  EXPECT_EQ(r.error().kind, "invalid-pending");
  auto empty = run(signup_finish(client_, "", false));
  EXPECT_EQ(empty.error().kind, "invalid-pending");
  EXPECT_NE(finish_body().find(R"({"pending":"",)"), std::string::npos);

  server_->set_fault(std::string(kSignupFinishPath), {.status = 200, .body = "{}"});
  EXPECT_EQ(run(signup_finish(client_, "p", false)).error().kind, "network");
  server_->set_fault(std::string(kSignupFinishPath), {.status = 502});
  EXPECT_EQ(run(signup_finish(client_, "p", false)).error().kind, "network");
  EXPECT_FALSE(client_->owner.copy());

  server_->clear_faults();
  const uint64_t sent = server_->count(std::string(kSignupFinishPath));
  ASSERT_TRUE(client_use_temporary_identity(*client_, "helper-1"));
  EXPECT_EQ(run(signup_finish(client_, "p", true)).error().kind, "busy");
  EXPECT_EQ(server_->count(std::string(kSignupFinishPath)), sent);
}

}  // namespace
}  // namespace quil::account
