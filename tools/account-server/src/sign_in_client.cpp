#include "quil/account_server/sign_in_client.h"

#include "quil/account/opaque.h"
#include "quil/base/json.h"
#include "quil/records/account/sign_in.h"
#include "quil/records/account/sign_in_bodies.h"

namespace quil::account_server {

namespace {

// A control request: loopback only, no proof.
asio::awaitable<tl::expected<std::string, std::string>> control(const account::AccountApi& api, std::string path,
                                                                std::string body) {
  http::Request req{.method = "POST", .url = api.base + path, .headers = {{"Content-Type", "application/json"}},
                    .body = std::move(body)};
  auto reply = co_await api.requests.send(std::move(req));
  tl::expected<std::string, std::string> out = tl::unexpected(std::string("no reply"));
  if (reply) {
    const int status = reply->status();
    auto text = co_await reply->read_all();
    if (!text) out = tl::unexpected(std::string("reply cut short"));
    else if (status >= 200 && status <= 299) out = std::move(*text);
    else out = tl::unexpected("HTTP " + std::to_string(status) + " " + *text);
  }
  co_return out;
}

}  // namespace

asio::awaitable<tl::expected<std::string, std::string>> stand_in_make_account(const account::AccountApi& api,
                                                                              std::string email,
                                                                              std::string password,
                                                                              std::optional<std::string> code) {
  json::Value b;
  b.set("email", email);
  b.set("password", password);
  if (code) b.set("code", *code);
  auto reply = co_await control(api, "/__test/account", json::to_text(b));
  tl::expected<std::string, std::string> out = tl::unexpected(std::string("no id in the reply"));
  if (!reply) out = tl::unexpected(reply.error());
  else if (auto v = json::parse(*reply); v && v->find("id") && v->find("id")->is_string())
    out = v->find("id")->as_string();
  co_return out;
}

asio::awaitable<bool> stand_in_set_code(const account::AccountApi& api, std::string email,
                                        std::optional<std::string> code) {
  json::Value b;
  b.set("email", email);
  if (code) b.set("code", *code);
  else b.set("code", json::Value());
  auto reply = co_await control(api, "/__test/code", json::to_text(b));
  co_return reply.has_value();
}

asio::awaitable<tl::expected<account::Tokens, account::AccountError>> stand_in_password_sign_in(
    const account::AccountApi& api, std::string email, std::string password, std::optional<std::string> code,
    account::Device device) {
  tl::expected<account::Tokens, account::AccountError> out = tl::unexpected(account::account_error_network());
  auto start = account::opaque_login_start(password);
  if (start) {
    const std::string first = json::to_text(account::LoginStartBody{email, start->ke1});
    tl::expected<account::SignInStarted, account::AccountError> started = co_await account::api_post_json(
        api, "/v1/auth/login", first, [](std::string_view s) { return account::sign_in_started_from_json(s); });
    if (!started) {
      out = tl::unexpected(std::move(started.error()));
    } else {
      auto ke3 = account::opaque_login_finish(std::move(start->state), password, started->ke2);
      const std::string second =
          json::to_text(account::LoginFinishBody{started->login, ke3 ? *ke3 : std::vector<uint8_t>{}});
      tl::expected<account::SignIn, account::AccountError> signed_in = co_await account::api_post_json(
          api, "/v1/auth/login/finish", second, [](std::string_view s) { return account::sign_in_from_json(s); });
      if (!signed_in) {
        out = tl::unexpected(std::move(signed_in.error()));
      } else {
        const std::string third = json::to_text(
            account::LoginVerifyBody{signed_in->challenge, code.value_or(""), std::nullopt, std::move(device)});
        tl::expected<account::Tokens, account::AccountError> tokens = co_await account::api_post_json(
            api, "/v1/auth/login/verify", third, [](std::string_view s) { return account::tokens_from_json(s); });
        out = std::move(tokens);
      }
    }
  }
  co_return out;
}

asio::awaitable<tl::expected<std::string, std::string>> stand_in_sign_up(const account::AccountApi& api,
                                                                         std::string email, std::string password,
                                                                         bool second_factor) {
  using account::api_post_json;
  tl::expected<std::string, std::string> out = tl::unexpected(std::string("sign-up refused"));
  auto start = account::opaque_registration_start(password);
  std::string body = start ? json::to_text(account::SignupBody{email, "en", {true, true}, start->request}) : "";
  tl::expected<account::SignupStarted, account::AccountError> started = co_await api_post_json(
      api, "/v1/auth/signup", std::move(body), [](std::string_view s) { return account::signup_started_from_json(s); });
  json::Value who;
  who.set("email", email);
  std::string codes_text = json::to_text(who);
  if (started) {
    auto record =
        account::opaque_registration_finish(std::move(start->state), password, started->registration_response);
    body = record ? json::to_text(account::PendingRecordBody{started->pending, *record}) : std::string();
    tl::expected<void, account::AccountError> recorded =
        co_await account::api_post_empty(api, "/v1/auth/signup/record", std::move(body));
    tl::expected<std::string, std::string> codes_reply = co_await control(api, "/__test/signup/code", codes_text);
    auto codes = codes_reply ? json::parse(*codes_reply) : tl::unexpected(json::Error{});
    const json::Value* code = codes ? codes->find("code") : nullptr;
    if (recorded && code && code->is_string()) {
      body = json::to_text(account::PendingCodeBody{started->pending, code->as_string()});
      tl::expected<account::SignupVerification, account::AccountError> verified =
          co_await api_post_json(api, "/v1/auth/signup/verify", std::move(body),
                                 [](std::string_view s) { return account::signup_verification_from_json(s); });
      if (verified && !second_factor) out = started->pending;
      if (verified && second_factor) {
        codes_reply = co_await control(api, "/__test/signup/code", codes_text);
        codes = codes_reply ? json::parse(*codes_reply) : tl::unexpected(json::Error{});
        const json::Value* totp = codes ? codes->find("totp") : nullptr;
        body = json::to_text(account::PendingCodeBody{started->pending, totp && totp->is_string() ? totp->as_string() : ""});
        tl::expected<account::Backup, account::AccountError> backup =
            co_await api_post_json(api, "/v1/auth/signup/totp", std::move(body),
                                   [](std::string_view s) { return account::backup_from_json(s); });
        if (backup) out = started->pending;
      }
    }
  }
  co_return out;
}

}  // namespace quil::account_server
