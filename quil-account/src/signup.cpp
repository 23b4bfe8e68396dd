#include "quil/account/signup.h"

#include "quil/account/opaque.h"
#include "quil/account/password_rule.h"
#include "quil/base/secure.h"
#include "quil/records/account/sign_in_bodies.h"

namespace quil::account {

namespace {

void wipe(std::string& s) {
  secure_zero(s.data(), s.size());
  s.clear();
}

}  // namespace

asio::awaitable<tl::expected<std::string, AccountError>> signup_start(std::shared_ptr<AccountClient> c,
                                                                      std::string email, std::string password,
                                                                      std::string lang, Consents consents) {
  // One co_return at the end (g++ 12 mishandles locals of coroutines that leave early after an await).
  tl::expected<std::string, AccountError> out = tl::unexpected(account_error_network());
  std::optional<OpaqueRegistrationStart> start;
  if (!consents.terms || !consents.personal_data) {
    out = tl::unexpected(account_error_from_kind("consents-required"));
  } else if (signup_is_weak_password(password, email)) {
    out = tl::unexpected(account_error_from_kind("weak-password"));
  } else if (auto s = opaque_registration_start(password); s) {
    start = std::move(*s);  // a failure is "network", its text dropped
  }
  if (start) {
    std::string body = json::to_text(SignupBody{std::move(email), std::move(lang), consents, start->request});
    tl::expected<SignupStarted, AccountError> started = co_await api_post_json(
        c->api, std::string(kSignupPath), std::move(body), [](std::string_view s) { return signup_started_from_json(s); });
    if (!started) {
      out = tl::unexpected(started.error());
    } else {
      auto record = opaque_registration_finish(std::move(start->state), password, started->registration_response);
      start.reset();
      if (record) {
        std::string record_body = json::to_text(PendingRecordBody{started->pending, *record});
        secure_zero(record->data(), record->size());
        tl::expected<void, AccountError> stored =
            co_await api_send_registration_body(c->api, std::string(kSignupRecordPath), std::move(record_body));
        if (!stored) out = tl::unexpected(stored.error());
        else out = std::move(started->pending);
      }
    }
  }
  wipe(password);
  co_return out;
}

asio::awaitable<tl::expected<void, AccountError>> signup_resend(std::shared_ptr<AccountClient> c, std::string pending) {
  std::string body = json::to_text(PendingBody{std::move(pending)});
  tl::expected<void, AccountError> out = co_await api_post_empty(c->api, std::string(kSignupResendPath), std::move(body));
  co_return out;
}

asio::awaitable<tl::expected<SignupVerification, AccountError>> signup_verify_email(std::shared_ptr<AccountClient> c,
                                                                                    std::string pending,
                                                                                    std::string code) {
  std::string body = json::to_text(PendingCodeBody{std::move(pending), code});
  wipe(code);
  tl::expected<SignupVerification, AccountError> out =
      co_await api_post_json(c->api, std::string(kSignupVerifyPath), std::move(body),
                             [](std::string_view s) { return signup_verification_from_json(s); });
  co_return out;
}

asio::awaitable<tl::expected<Backup, AccountError>> signup_confirm_totp(std::shared_ptr<AccountClient> c,
                                                                        std::string pending, std::string code) {
  std::string body = json::to_text(PendingCodeBody{std::move(pending), code});
  wipe(code);
  tl::expected<Backup, AccountError> out = co_await api_post_json(
      c->api, std::string(kSignupTotpPath), std::move(body), [](std::string_view s) { return backup_from_json(s); });
  co_return out;
}

asio::awaitable<tl::expected<Me, AccountError>> signup_finish(std::shared_ptr<AccountClient> c, std::string pending,
                                                              bool skip_totp) {
  // One co_return at the end (g++ 12 mishandles locals of coroutines that leave early after an await).
  tl::expected<Me, AccountError> out = tl::unexpected(account_error_network());
  auto g = client_session_generation(*c);
  if (!g) {
    out = tl::unexpected(g.error());
  } else {
    const std::string body = json::to_text(SignupFinishBody{std::move(pending), client_device_info(*c), skip_totp});
    tl::expected<Tokens, AccountError> tokens = co_await api_post_json(
        c->api, std::string(kSignupFinishPath), body, [](std::string_view s) { return tokens_from_json(s); });
    if (!tokens) out = tl::unexpected(tokens.error());
    else out = co_await client_complete_sign_in(*c, *g, std::move(*tokens));
  }
  co_return out;
}

asio::awaitable<tl::expected<std::string, AccountError>> password_reset_start(std::shared_ptr<AccountClient> c,
                                                                              std::string email) {
  std::string body = json::to_text(ResetStartBody{std::move(email)});
  tl::expected<ResetStarted, AccountError> started = co_await api_post_json(
      c->api, std::string(kResetPath), std::move(body), [](std::string_view s) { return pending_from_json(s); });
  tl::expected<std::string, AccountError> out = tl::unexpected(account_error_network());
  if (started) out = std::move(started->pending);
  else out = tl::unexpected(std::move(started.error()));
  co_return out;
}

asio::awaitable<tl::expected<void, AccountError>> password_reset_finish(std::shared_ptr<AccountClient> c,
                                                                        std::string pending, std::string code,
                                                                        std::string password) {
  tl::expected<void, AccountError> out = tl::unexpected(account_error_network());
  std::optional<OpaqueRegistrationStart> start;
  if (signup_is_weak_password(password, "")) out = tl::unexpected(account_error_from_kind("weak-password"));
  else if (auto s = opaque_registration_start(password); s) start = std::move(*s);  // else "network"
  if (start) {
    ResetVerifyBody verify{pending, std::move(code), start->request};
    std::string body = json::to_text(verify);
    wipe(verify.code);
    tl::expected<Verified, AccountError> verified = co_await api_post_json(
        c->api, std::string(kResetVerifyPath), std::move(body), [](std::string_view s) { return verified_from_json(s); });
    if (!verified) {
      out = tl::unexpected(std::move(verified.error()));
    } else {
      auto record = opaque_registration_finish(std::move(start->state), password, verified->registration_response);
      start.reset();
      if (record) {
        std::string record_body = json::to_text(PendingRecordBody{std::move(pending), *record});
        secure_zero(record->data(), record->size());
        out = co_await api_post_empty(c->api, std::string(kResetFinishPath), std::move(record_body));
      }
    }
  }
  wipe(code);
  wipe(password);
  co_return out;
}

}  // namespace quil::account
