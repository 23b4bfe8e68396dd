// The sign-in and session commands against the stand-in over HTTPS, with the account state over a
// memory keystore: the frame's result texts, the password sign-in with and without a second factor,
// sign-out racing a verify, the session commands and the storage retry; two-factor set-up, password reset
// and account deletion.
#include <cstdlib>
#include <functional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "quil/account_server/sign_in_client.h"
#include "quil/base/clock.h"
#include "quil/desktop/account/auth_commands.h"
#include "stand_in.h"

namespace quil::desktop {
namespace {

using account::MemorySecretStore;
using account::test::run;
namespace as = quil::account_server;

constexpr const char* kEmail = "ana@example.test";
constexpr const char* kPassword = "correct horse battery staple";

std::string text(const AccountAnswer& r) { return r ? json::to_text(*r) : "rejected: " + r.error(); }

class AuthCommands : public account::test::StandIn {
protected:
  void SetUp() override {
    StandIn::SetUp();
    ::setenv("TERVANE_API_URL", base().c_str(), 1);
    account_ = account_setup({.keystore = keystore(), .api = settings()});
  }
  void TearDown() override {
    pool_.join();
    // The account's client before the stand-in: its kept-alive connection would otherwise hold the
    // stand-in's stop until the connection's idle timeout (5 s a test).
    account_.reset();
    ::unsetenv("TERVANE_API_URL");
    StandIn::TearDown();
  }
  KeystoreOps keystore() {
    return {[this](std::string_view e) { return store_.read(e); },
            [this](std::string_view e, std::string_view v) {
              if (on_put_) on_put_(e);
              if (e == fail_put_) return tl::expected<void, std::string>(tl::unexpect, "the keyring refused");
              return store_.write(e, v);
            },
            [this](std::string_view e) { return store_.remove_checked(e); },
            // The system's unlock prompt: answered (the store opens) or dismissed.
            [this] {
              ++unlocks_;
              if (!unlock_answers_) return tl::expected<void, std::string>(tl::unexpect, "dismissed");
              store_.fail_reads(std::nullopt);
              return tl::expected<void, std::string>();
            }};
  }
  AccountApp app() {
    return {*account_, pool_.get_executor(),
            [this] { return tl::expected<std::filesystem::path, std::string>(dir_ / "cache"); }};
  }
  std::shared_ptr<account::AccountClient> client() { return account_->client(); }
  // An account on the stand-in, made through the client's own connection once the storage is open.
  std::string make_account(std::optional<std::string> code) {
    EXPECT_TRUE(run(auth_retry_storage(app())));
    auto id = run(as::stand_in_make_account(client()->api, kEmail, kPassword, std::move(code)));
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  }
  // The challenge of a sign-in that was answered "ok".
  std::string challenge_of(const AccountAnswer& r) {
    EXPECT_TRUE(r && r->find("challenge")) << text(r);
    return r && r->find("challenge") ? r->find("challenge")->as_string() : "";
  }

  MemorySecretStore store_;
  std::function<void(std::string_view)> on_put_;
  std::string fail_put_;  // writes of this entry fail
  int unlocks_ = 0;              // the unlock prompts asked for
  bool unlock_answers_ = false;  // whether the person answers one
  asio::thread_pool pool_{2};
  std::unique_ptr<Account> account_;
};

TEST(AccountCommandValue, SuccessAndFailureForms) {
  json::Value v = json::Object{};
  v.set("ok", false);
  v.set("b", 1);
  EXPECT_EQ(json::to_text(account_command_value(v)), R"({"b":1,"ok":true})");
  EXPECT_EQ(json::to_text(account_command_value(json::Value("text"))), R"({"ok":true})");
  EXPECT_EQ(json::to_text(account_command_value(tl::unexpected(account::account_error_from_kind("busy")))),
            R"({"error":"busy","ok":false})");
}

// What the server answers the login's first step, and the exact text the front end gets.
TEST_F(AuthCommands, ServerAnswersBecomeExactResultTexts) {
  struct Row {
    const char* path;
    int status;
    std::string body;
    std::string want;
  } rows[] = {
      {"/v1/auth/login", 503, R"({"type":"rate-limited","retry_after":3})", R"({"error":"network","ok":false})"},
      {"/v1/auth/login", 404, "<html><body>Not Found</body></html>", R"({"error":"unsupported","ok":false})"},
      {"/v1/auth/login", 400, "<html></html>", R"({"error":"network","ok":false})"},
      {"/v1/auth/login", 429, R"({"type":"rate-limited","retry_after":30})",
       R"({"error":"rate-limited","ok":false,"retryAfterS":30})"},
      {"/v1/auth/login", 409, R"({"type":"conflict","current_version":7,"device":"d1","extra":1})",
       R"({"device":"d1","error":"conflict","ok":false,"version":7})"},
      {"/v1/auth/login", 200, R"({"login":"l"})", R"({"error":"network","ok":false})"},
      // The finish's reply: an absent flag reads true, either spelling is taken, unknown members skipped.
      {"/v1/auth/login/finish", 200, R"({"challenge":"c","more":[1]})",
       R"({"challenge":"c","ok":true,"totpRequired":true})"},
      {"/v1/auth/login/finish", 200, R"({"challenge":"c","totpRequired":false})",
       R"({"challenge":"c","ok":true,"totpRequired":false})"},
      {"/v1/auth/login/finish", 200, R"({"challenge":"c","totp_required":false})",
       R"({"challenge":"c","ok":true,"totpRequired":false})"},
      {"/v1/auth/login/finish", 200, R"({"totp_required":false})", R"({"error":"network","ok":false})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    server_->clear_faults();
    server_->set_fault(row.path, {.status = row.status, .body = row.body});
    EXPECT_EQ(text(run(auth_sign_in(app(), kEmail, kPassword))), row.want);
  }
}

TEST_F(AuthCommands, GateAndStorageComeFirst) {
  // Never signed in: verify and sign-out are refused before anything is sent; auth_me is null.
  const size_t calls = store_.calls();  // the start-up's look for a stored session
  EXPECT_EQ(text(run(auth_verify(*account_, "c", "", false))), std::string("rejected: ") + std::string(kAwaitingSignIn));
  EXPECT_EQ(text(run(auth_me(*account_))), "null");
  EXPECT_EQ(text(run(auth_sign_out(*account_, nullptr))), std::string("rejected: ") + std::string(kAwaitingSignIn));
  EXPECT_EQ(store_.calls(), calls);  // the credential store was not asked again
  // A locked keyring: the sign-in asks the system to unlock it; the prompt dismissed, the sign-in is
  // refused with the storage text and sends nothing.
  store_.fail_reads("the keyring is locked");
  EXPECT_EQ(text(run(auth_sign_in(app(), kEmail, kPassword))),
            "rejected: " + account_storage_message("the keyring is locked"));
  EXPECT_EQ(unlocks_, 1);
  EXPECT_EQ(server_->count("/v1/auth/login"), 0u);
  EXPECT_EQ(text(run(auth_me(*account_))), "rejected: " + account_storage_message("the keyring is locked"));
  // "Try again" asks again; the person answers the prompt, the retry opens the store and the session
  // commands answer.
  unlock_answers_ = true;
  EXPECT_EQ(text(run(auth_retry_storage(app()))), "null");
  EXPECT_EQ(unlocks_, 2);
  EXPECT_EQ(text(run(auth_me(*account_))), "null");
  EXPECT_EQ(text(run(auth_retry_storage(app()))), "null");  // ready already: nothing opened again
  EXPECT_EQ(unlocks_, 2);  // nor asked to unlock
}

TEST_F(AuthCommands, WrongPasswordSendsBothRequests) {
  make_account(std::nullopt);
  EXPECT_EQ(text(run(auth_sign_in(app(), kEmail, "not the passphrase"))),
            R"({"error":"invalid-credentials","ok":false})");
  EXPECT_EQ(server_->count("/v1/auth/login"), 1u);
  EXPECT_EQ(server_->count("/v1/auth/login/finish"), 1u);
  // An unknown address looks the same from here.
  EXPECT_EQ(text(run(auth_sign_in(app(), "nobody@example.test", kPassword))),
            R"({"error":"invalid-credentials","ok":false})");
  EXPECT_EQ(server_->count("/v1/auth/login/finish"), 2u);
}

TEST_F(AuthCommands, SignInWithASecondFactorThenSignOut) {
  const std::string id = make_account("246810");
  auto started = run(auth_sign_in(app(), kEmail, kPassword));
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->find("totpRequired")->as_bool());
  const std::string challenge = challenge_of(started);
  EXPECT_EQ(text(run(auth_verify(*account_, challenge, "111111", false))), R"({"error":"invalid-code","ok":false})");
  auto verified = run(auth_verify(*account_, challenge, "246810", false));
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->find("ok")->as_bool(), true);
  EXPECT_EQ(verified->find("me")->find("id")->as_string(), id);
  EXPECT_EQ(verified->find("me")->find("email")->as_string(), kEmail);
  EXPECT_EQ(store_.peek("account-refresh-owner"), id);
  EXPECT_TRUE(store_.peek("account-refresh-token"));
  // auth_me answers the bare profile, the same as the verify's.
  EXPECT_EQ(text(run(auth_me(*account_))), json::to_text(*verified->find("me")));
  // Sign-out: the local end, then the logout with the held token; nothing of the session is left.
  ASSERT_TRUE(store_.write("address-book-version", "4"));
  EXPECT_EQ(text(run(auth_sign_out(*account_, nullptr))), "null");
  EXPECT_EQ(server_->count("/v1/auth/logout"), 1u);
  for (const char* e : {"account-refresh-token", "account-refresh-owner", "address-book-version"})
    EXPECT_EQ(store_.peek(e), std::nullopt) << e;
  EXPECT_TRUE(store_.peek("device-keys"));
  EXPECT_FALSE(account::client_stored_access_token(*client()));
  EXPECT_EQ(text(run(auth_me(*account_))), "null");
  // Without a held token there is nothing to revoke: no second logout.
  EXPECT_EQ(text(run(auth_sign_out(*account_, nullptr))), "null");
  EXPECT_EQ(server_->count("/v1/auth/logout"), 1u);
}

TEST_F(AuthCommands, ABackupCodeSignsInOnce) {
  const std::string id = make_account("246810");
  const std::string backup = server_->auth().backup_codes(id).front();
  auto challenge = challenge_of(run(auth_sign_in(app(), kEmail, kPassword)));
  // The authenticator's code is not a backup code, and a backup code is not the authenticator's.
  EXPECT_EQ(text(run(auth_verify(*account_, challenge, "246810", true))), R"({"error":"invalid-code","ok":false})");
  EXPECT_EQ(text(run(auth_verify(*account_, challenge, backup, false))), R"({"error":"invalid-code","ok":false})");
  auto verified = run(auth_verify(*account_, challenge, backup, true));
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->find("me")->find("id")->as_string(), id);
  ASSERT_EQ(text(run(auth_sign_out(*account_, nullptr))), "null");
  // Used up.
  challenge = challenge_of(run(auth_sign_in(app(), kEmail, kPassword)));
  EXPECT_EQ(text(run(auth_verify(*account_, challenge, backup, true))), R"({"error":"invalid-code","ok":false})");
}

TEST_F(AuthCommands, WithoutASecondFactorTheCodeIsEmpty) {
  const std::string id = make_account(std::nullopt);
  auto started = run(auth_sign_in(app(), kEmail, kPassword));
  ASSERT_TRUE(started) << started.error();
  EXPECT_FALSE(started->find("totpRequired")->as_bool());
  auto verified = run(auth_verify(*account_, challenge_of(started), "", false));
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->find("me")->find("id")->as_string(), id);
}

TEST_F(AuthCommands, SignOutDuringVerifyRevokesTheFreshSession) {
  make_account(std::nullopt);
  const std::string challenge = challenge_of(run(auth_sign_in(app(), kEmail, kPassword)));
  bool stopped = false;
  std::optional<AccountAnswer> verified, signed_out;
  // The server holds the verify long enough for the sign-out to complete meanwhile.
  server_->set_fault("/v1/auth/login/verify", {.delay = std::chrono::milliseconds(3000), .then_serve = true});
  std::thread verify([&] { verified = run(auth_verify(*account_, challenge, "", false)); });
  while (server_->count("/v1/auth/login/verify") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  signed_out = run(auth_sign_out(*account_, [&] { stopped = true; }));
  verify.join();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(text(*signed_out), "null");
  EXPECT_EQ(text(*verified), R"({"error":"unauthorized","ok":false})");
  EXPECT_EQ(server_->count("/v1/auth/logout"), 1u);  // the fresh token revoked
  EXPECT_EQ(store_.peek("account-refresh-token"), std::nullopt);
  EXPECT_EQ(store_.peek("account-refresh-owner"), std::nullopt);
  EXPECT_EQ(text(run(auth_me(*account_))), "null");
}

TEST_F(AuthCommands, TokenWriteFailingLeavesNeitherEntryAndRevokes) {
  make_account(std::nullopt);
  fail_put_ = "account-refresh-token";
  const std::string challenge = challenge_of(run(auth_sign_in(app(), kEmail, kPassword)));
  EXPECT_EQ(text(run(auth_verify(*account_, challenge, "", false))), R"({"error":"network","ok":false})");
  // The desktop's store answers nothing more once a write failed, so the owner just written may stay;
  // but no refresh token is stored beside it, and the next start awaits a sign-in.
  EXPECT_EQ(store_.peek("account-refresh-token"), std::nullopt);
  EXPECT_EQ(server_->count("/v1/auth/logout"), 1u);
  EXPECT_EQ(account_setup({.keystore = keystore(), .api = settings()})->storage, StorageState::awaiting);
}

TEST_F(AuthCommands, MeAfterARefusedRefreshIsNullAndForgetsTheToken) {
  make_account(std::nullopt);
  ASSERT_TRUE(run(auth_verify(*account_, challenge_of(run(auth_sign_in(app(), kEmail, kPassword))), "", false)));
  client()->token.lock()->reset();  // as after a restart: only the stored refresh token
  server_->set_fault("/v1/auth/refresh", {.status = 401, .body = R"({"type":"unauthorized"})"});
  EXPECT_EQ(text(run(auth_me(*account_))), "null");
  EXPECT_EQ(store_.peek("account-refresh-token"), std::nullopt);
  server_->set_fault("/v1/auth/refresh", {.status = 502, .body = ""});
  ASSERT_TRUE(store_.write("account-refresh-token", "rt"));
  EXPECT_EQ(text(run(auth_me(*account_))), "rejected: network");
}

TEST_F(AuthCommands, TwoStorageRetriesAtOnce) {
  std::optional<AccountAnswer> second;
  on_put_ = [&](std::string_view e) {
    if (e != "device-keys" || second) return;
    // While the first retry makes the device identity, a second command comes in.
    std::thread([&] { second = run(auth_retry_storage(app())); }).join();
  };
  EXPECT_EQ(text(run(auth_retry_storage(app()))), "null");
  ASSERT_TRUE(second);
  EXPECT_EQ(text(*second), "rejected: " + std::string(kRetryBusy));
  EXPECT_EQ(text(run(auth_retry_storage(app()))), "null");
}

TEST_F(AuthCommands, SignOutWhileATemporaryIdentityIsHeld) {
  make_account(std::nullopt);
  auto lease = account_begin_temporary_identity(*account_, "helper");
  ASSERT_TRUE(lease);
  bool stopped = false;
  const uint64_t before = account_storage_generation(*account_);
  EXPECT_EQ(text(run(auth_sign_out(*account_, [&] { stopped = true; }))),
            "rejected: " + std::string(kTemporaryIdentityBusy));
  EXPECT_TRUE(stopped);
  EXPECT_EQ(account_storage_generation(*account_), before + 1);
}

}  // namespace
}  // namespace quil::desktop

namespace quil::desktop {
namespace {

TEST_F(AuthCommands, RegistrationRefusesLocallyBeforeSendingAnything) {
  struct Row {
    bool terms, personal_data;
    std::string password;
    std::string want;
  } rows[] = {
      {true, false, "abcd", R"({"error":"consents-required","ok":false})"},  // consents before the password
      {false, true, kPassword, R"({"error":"consents-required","ok":false})"},
      {true, true, "short", R"({"error":"weak-password","ok":false})"},
      {true, true, "my ana password", R"({"error":"weak-password","ok":false})"},  // holds the local part
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.password);
    EXPECT_EQ(text(run(auth_sign_up(app(), {kEmail, row.password, row.terms, row.personal_data, "en"}))), row.want);
  }
  EXPECT_EQ(server_->count("/v1/auth/signup"), 0u);
  // Steps after the first answer the server's refusal of an unknown registration unchanged.
  EXPECT_EQ(text(run(auth_resend(*account_, "nope"))), R"({"error":"invalid-pending","ok":false})");
  EXPECT_EQ(text(run(auth_verify_email(*account_, "nope", "123456"))), R"({"error":"invalid-pending","ok":false})");
}

TEST_F(AuthCommands, RegistrationWithAnAuthenticatorSignsIn) {
  auto started = run(auth_sign_up(app(), {kEmail, kPassword, true, true, "en"}));
  ASSERT_TRUE(started && started->find("pending")) << text(started);
  const std::string pending = started->find("pending")->as_string();
  EXPECT_EQ(text(run(auth_resend(*account_, pending))), R"({"ok":true})");
  EXPECT_EQ(text(run(auth_verify_email(*account_, pending, "x"))), R"({"error":"invalid-code","ok":false})");
  auto verified = run(auth_verify_email(*account_, pending, server_->auth().signup_codes(kEmail).first));
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(json::to_text(*verified),
            std::string(R"({"canSkipTotp":true,"ok":true,"secret":"JBSWY3DPEHPK3PXP",)") +
                R"("uri":"otpauth://totp/Quilmar:ana@example.test?secret=JBSWY3DPEHPK3PXP"})");
  auto confirmed = run(auth_confirm_totp(*account_, pending, server_->auth().signup_codes(kEmail).second));
  ASSERT_TRUE(confirmed && confirmed->find("backupCodes")) << text(confirmed);
  EXPECT_EQ(confirmed->find("backupCodes")->as_array().size(), 1u);
  auto me = run(auth_finish_sign_up(*account_, pending, false));
  ASSERT_TRUE(me && me->find("me")) << text(me);
  EXPECT_EQ(me->find("me")->find("email")->as_string(), kEmail);
  // Without the skip the body carries exactly the handle and the device.
  const auto body = json::parse(server_->auth().last_body("/v1/auth/signup/finish")).value();
  EXPECT_EQ(body.as_object().size(), 2u);
  EXPECT_TRUE(body.find("pending") && body.find("device"));
  EXPECT_EQ(store_.peek("account-refresh-owner"), me->find("me")->find("id")->as_string());
}

TEST_F(AuthCommands, RegistrationSkippingTheAuthenticator) {
  auto started = run(auth_sign_up(app(), {kEmail, kPassword, true, true, "ru"}));
  ASSERT_TRUE(started && started->find("pending")) << text(started);
  const std::string pending = started->find("pending")->as_string();
  ASSERT_TRUE(run(auth_verify_email(*account_, pending, server_->auth().signup_codes(kEmail).first)));
  auto me = run(auth_finish_sign_up(*account_, pending, true));
  ASSERT_TRUE(me && me->find("me")) << text(me);
  EXPECT_EQ(json::parse(server_->auth().last_body("/v1/auth/signup/finish")).value().find("skip_totp")->as_bool(), true);
}

}  // namespace
}  // namespace quil::desktop

namespace quil::desktop {
namespace {

// Two-factor set-up, password reset and deletion, signed in through the commands first.
class AccountChanges : public AuthCommands {
protected:
  std::string sign_in(std::optional<std::string> code) {
    const std::string id = make_account(code);
    auto verified = run(auth_verify(*account_, challenge_of(run(auth_sign_in(app(), kEmail, kPassword))),
                                    code.value_or(""), false));
    EXPECT_TRUE(verified && verified->find("me")) << text(verified);
    return id;
  }
  static std::string member(const AccountAnswer& r, std::string_view key) {
    const json::Value* v = r ? r->find(key) : nullptr;
    return v && v->is_string() ? v->as_string() : "";
  }
};

TEST_F(AccountChanges, TwoFactorSetUpIsConfirmedWithTheAuthenticatorsCode) {
  const std::string id = sign_in(std::nullopt);
  auto setup = run(auth_totp_setup(*account_, kPassword));
  ASSERT_TRUE(setup && setup->find("secret") && setup->find("uri")) << text(setup);
  const std::string pending = member(setup, "pending");
  const std::string code = server_->auth().totp_setup_code(id);
  // A wrong code keeps the set-up; another pending id is "expired" and keeps it too.
  EXPECT_EQ(text(run(auth_totp_confirm(*account_, pending, "000000x"))), R"({"error":"invalid-code","ok":false})");
  EXPECT_EQ(text(run(auth_totp_confirm(*account_, "other", code))), R"({"error":"expired","ok":false})");
  auto confirmed = run(auth_totp_confirm(*account_, pending, code));
  ASSERT_TRUE(confirmed && confirmed->find("backupCodes")) << text(confirmed);
  json::Value want = json::Array{};
  for (const auto& c : server_->auth().backup_codes(id)) want.push(c);
  EXPECT_EQ(json::to_text(*confirmed->find("backupCodes")), json::to_text(want));  // the server's order
  // Used up: the slot is empty.
  EXPECT_EQ(text(run(auth_totp_confirm(*account_, pending, code))), R"({"error":"expired","ok":false})");
  // The next sign-in asks for the code.
  ASSERT_EQ(text(run(auth_sign_out(*account_, nullptr))), "null");
  auto again = run(auth_sign_in(app(), kEmail, kPassword));
  EXPECT_TRUE(again && again->find("totpRequired")->as_bool()) << text(again);
}

TEST_F(AccountChanges, ANewerSetUpSupersedesAndAWrongPasswordKeepsNothing) {
  const std::string id = sign_in(std::nullopt);
  const std::string first = member(run(auth_totp_setup(*account_, kPassword)), "pending");
  const std::string second = member(run(auth_totp_setup(*account_, kPassword)), "pending");
  ASSERT_FALSE(first.empty() || second.empty());
  const std::string code = server_->auth().totp_setup_code(id);
  EXPECT_EQ(text(run(auth_totp_confirm(*account_, first, code))), R"({"error":"expired","ok":false})");

  // A wrong password: reported once with empty "ke3" and "code"; the held set-up is gone.
  EXPECT_EQ(text(run(auth_totp_setup(*account_, "not the password at all"))),
            R"({"error":"invalid-credentials","ok":false})");
  EXPECT_EQ(server_->count("/v1/auth/totp/confirm"), 1u);
  const auto report = json::parse(server_->auth().last_body("/v1/auth/totp/confirm")).value();
  EXPECT_EQ(report.find("ke3")->as_string(), "");
  EXPECT_EQ(report.find("code")->as_string(), "");
  EXPECT_EQ(text(run(auth_totp_confirm(*account_, second, code))), R"({"error":"expired","ok":false})");
}

TEST_F(AccountChanges, AConfirmationAfterTheDeadlineOrASignOutIsExpiredWithoutARequest) {
  TestClock clock(system_mono_us(), system_wall_us());
  ScopedClock scoped(clock);
  const std::string id = sign_in(std::nullopt);
  std::string pending = member(run(auth_totp_setup(*account_, kPassword)), "pending");
  const size_t sent = server_->count("/v1/auth/totp/confirm");
  clock.advance_ms(120'000);
  EXPECT_EQ(text(run(auth_totp_confirm(*account_, pending, server_->auth().totp_setup_code(id)))),
            R"({"error":"expired","ok":false})");
  pending = member(run(auth_totp_setup(*account_, kPassword)), "pending");
  ASSERT_EQ(text(run(auth_sign_out(*account_, nullptr))), "null");
  EXPECT_EQ(text(run(auth_totp_confirm(*account_, pending, server_->auth().totp_setup_code(id)))),
            R"({"error":"expired","ok":false})");
  EXPECT_EQ(server_->count("/v1/auth/totp/confirm"), sent);
}

TEST_F(AccountChanges, APasswordResetLeavesThisComputersSessionAlone) {
  sign_in(std::nullopt);
  const auto token_before = store_.peek("account-refresh-token");
  auto started = run(auth_reset_start(app(), std::string(" ") + kEmail + " "));
  ASSERT_TRUE(started && started->find("pending")) << text(started);
  // The address goes out as given.
  EXPECT_EQ(json::parse(server_->auth().last_body("/v1/auth/password/reset")).value().find("email")->as_string(),
            std::string(" ") + kEmail + " ");
  const std::string pending = member(run(auth_reset_start(app(), kEmail)), "pending");
  const std::string mailed = server_->auth().reset_code(kEmail);
  // Weak passwords are refused here: 9 characters, 129 characters (counted as characters), too few
  // distinct characters; nothing is sent.
  const std::string long_one = "Zq9" + std::string(126, 'w');  // 129 characters
  for (const std::string& weak :
       {std::string("ninechars"), std::string("ёжикёжикё"), long_one, std::string("abababababab")}) {
    EXPECT_EQ(text(run(auth_reset_finish(*account_, pending, mailed, weak))), R"({"error":"weak-password","ok":false})")
        << weak;
  }
  EXPECT_EQ(server_->count("/v1/auth/password/reset/verify"), 0u);
  EXPECT_EQ(text(run(auth_reset_finish(*account_, pending, "x" + mailed, "a brand new passphrase"))),
            R"({"error":"invalid-code","ok":false})");
  EXPECT_EQ(text(run(auth_reset_finish(*account_, pending, mailed, "a brand new passphrase"))), R"({"ok":true})");
  // Still signed in here, with the same stored session.
  EXPECT_NE(text(run(auth_me(*account_))), "null");
  EXPECT_EQ(store_.peek("account-refresh-token"), token_before);
  // The new password signs in; the old one no longer does.
  ASSERT_EQ(text(run(auth_sign_out(*account_, nullptr))), "null");
  EXPECT_EQ(text(run(auth_sign_in(app(), kEmail, kPassword))), R"({"error":"invalid-credentials","ok":false})");
  auto fresh = run(auth_sign_in(app(), kEmail, "a brand new passphrase"));
  EXPECT_TRUE(fresh && fresh->find("challenge")) << text(fresh);
}

TEST_F(AccountChanges, DeletionProvesThePasswordAndTheCodeThenEndsEverythingHere) {
  const std::string id = sign_in("246810");
  int host_stops = 0;
  const auto stop = [&] { ++host_stops; };
  // A wrong password still sends both requests; the server's refusal comes back.
  EXPECT_EQ(text(run(account_delete(*account_, "not the password at all", "246810", false, stop))),
            R"({"error":"invalid-credentials","ok":false})");
  EXPECT_EQ(server_->count("/v1/account/delete/finish"), 1u);
  EXPECT_EQ(json::parse(server_->auth().last_body("/v1/account/delete/finish")).value().find("ke3")->as_string(), "");
  // The authenticator's code under "backup_code" is no backup code.
  EXPECT_EQ(text(run(account_delete(*account_, kPassword, "246810", true, stop))),
            R"({"error":"invalid-code","ok":false})");
  const auto sent = json::parse(server_->auth().last_body("/v1/account/delete/finish")).value();
  EXPECT_TRUE(sent.find("backup_code") && !sent.find("code"));
  EXPECT_EQ(host_stops, 0);
  EXPECT_TRUE(store_.peek("account-refresh-token"));

  EXPECT_EQ(text(run(account_delete(*account_, kPassword, "246810", false, stop))), R"({"ok":true})");
  EXPECT_EQ(host_stops, 1);
  for (const char* e : {"account-refresh-token", "account-refresh-owner", "address-book-version"})
    EXPECT_EQ(store_.peek(e), std::nullopt) << e;
  EXPECT_TRUE(store_.peek("device-keys"));
  EXPECT_EQ(text(run(auth_me(*account_))), "null");
  EXPECT_EQ(text(run(auth_sign_in(app(), kEmail, kPassword))), R"({"error":"invalid-credentials","ok":false})");
  (void)id;
}

// The server deleted the account but the hand-off could not be cleared: "network", as before, but this
// computer stops hosting for the deleted account all the same.
TEST_F(AccountChanges, ADeletionWhoseHandOffCannotBeClearedStillStopsTheHost) {
  sign_in(std::nullopt);
  int host_stops = 0;
  on_put_ = [this](std::string_view e) {
    if (e.starts_with("book-recovery-pending-")) fail_put_ = std::string(e);
  };
  EXPECT_EQ(text(run(account_delete(*account_, kPassword, "", false, [&] { ++host_stops; }))),
            R"({"error":"network","ok":false})");
  EXPECT_EQ(host_stops, 1);
  // The local session ended too (the keyring, refused once, is not written again by this process).
  EXPECT_FALSE(account::client_stored_access_token(*client()));
}

}  // namespace
}  // namespace quil::desktop
