#include "quil/desktop/account/auth_commands.h"

#include "quil/account/api.h"
#include "quil/account/client.h"
#include "quil/account/deletion.h"
#include "quil/account/mfa.h"
#include "quil/account/opaque.h"
#include "quil/account/signup.h"
#include "quil/base/secure.h"
#include "quil/records/account/sign_in.h"
#include "quil/records/account/sign_in_bodies.h"
#include "quil/records/account/tokens.h"
#include "command_frame.h"

namespace quil::desktop {

namespace {

constexpr std::string_view kLoginPath = "/v1/auth/login";
constexpr std::string_view kLoginFinishPath = "/v1/auth/login/finish";
constexpr std::string_view kLoginVerifyPath = "/v1/auth/login/verify";
constexpr std::string_view kLogoutPath = "/v1/auth/logout";

void wipe(std::string& s) {
  secure_zero(s.data(), s.size());
  s.clear();
}
void wipe(std::vector<uint8_t>& b) {
  secure_zero(b.data(), b.size());
  b.clear();
}

using frame::Client;
using frame::gated;
using frame::retried_client;

// {"backupCodes": [...]} in the server's order; our copies are wiped as they are handed on.
json::Value backup_codes_value(std::vector<std::string>& codes) {
  json::Value list = json::Array{};
  for (auto& one : codes) {
    list.push(one);
    wipe(one);
  }
  json::Value v = json::Object{};
  v.set("backupCodes", std::move(list));
  return v;
}

json::Value signed_in(const account::Me& me) {
  json::Value v = json::Object{};
  v.set("me", account::me_to_json_value(me));
  return v;
}

}  // namespace

json::Value account_command_value(const tl::expected<json::Value, account::AccountError>& r) {
  if (!r) return account::account_error_to_json(r.error());
  json::Value v = r->is_object() ? *r : json::Value(json::Object{});
  v.set("ok", true);
  return v;
}

// Both login requests always go out once the first is answered: a password the server's reply does
// not verify still sends the finish, with an empty KE3, so the server sees (and counts) the attempt.
asio::awaitable<AccountAnswer> auth_sign_in(AccountApp app, std::string email, std::string password) {
  // One co_return at the end (g++ 12 mishandles locals of coroutines that leave early after an await).
  AccountAnswer out = json::Value();
  auto opened = co_await retried_client(app);
  std::shared_ptr<account::AccountClient> c;
  if (!opened) out = tl::unexpected(std::move(opened.error()));
  else c = std::move(*opened);
  if (c) {
    tl::expected<json::Value, account::AccountError> result = tl::unexpected(account::account_error_network());
    auto start = account::opaque_login_start(password);  // its failure text is dropped: "network"
    if (start) {
      std::string start_body = json::to_text(account::LoginStartBody{email, start->ke1});
      tl::expected<account::SignInStarted, account::AccountError> started = co_await account::api_get_json(
          c->api, "POST", std::string(kLoginPath), std::move(start_body), std::nullopt,
          [](std::string_view s) { return account::sign_in_started_from_json(s); });
      if (!started) {
        result = tl::unexpected(std::move(started.error()));
      } else {
        auto finished = account::opaque_login_finish(std::move(start->state), password, started->ke2);
        wipe(password);
        if (finished || finished.error() == account::OpaqueLoginFailure::rejected) {
          account::LoginFinishBody body{started->login, finished ? std::move(*finished) : std::vector<uint8_t>()};
          std::string finish_body = json::to_text(body);
          wipe(body.ke3);
          tl::expected<account::SignIn, account::AccountError> signed_in = co_await account::api_get_json(
              c->api, "POST", std::string(kLoginFinishPath), std::move(finish_body), std::nullopt,
              [](std::string_view s) { return account::sign_in_from_json(s); });
          if (signed_in) result = account::sign_in_to_value(*signed_in);
          else result = tl::unexpected(std::move(signed_in.error()));
        }
        // A local failure of the key stretching says nothing about the password: "network", no finish.
      }
    }
    out = account_command_value(result);
  }
  wipe(password);
  co_return out;
}

asio::awaitable<AccountAnswer> auth_verify(Account& a, std::string challenge, std::string code, bool backup) {
  AccountAnswer out = json::Value();
  auto client = account_require_client(a);
  if (!client) {
    out = tl::unexpected(std::move(client.error()));
  } else {
    std::shared_ptr<account::AccountClient> c = std::move(*client);
    tl::expected<json::Value, account::AccountError> result = tl::unexpected(account::account_error_network());
    auto g = account::client_session_generation(*c);
    if (!g) {
      result = tl::unexpected(std::move(g.error()));
    } else {
      account::LoginVerifyBody body{challenge, std::nullopt, std::nullopt, account::client_device_info(*c)};
      (backup ? body.backup_code : body.code) = code;
      std::string verify_body = json::to_text(body);
      if (body.code) wipe(*body.code);
      if (body.backup_code) wipe(*body.backup_code);
      tl::expected<account::Tokens, account::AccountError> tokens = co_await account::api_get_json(
          c->api, "POST", std::string(kLoginVerifyPath), std::move(verify_body), std::nullopt,
          [](std::string_view s) { return account::tokens_from_json(s); });
      if (!tokens) {
        result = tl::unexpected(std::move(tokens.error()));
      } else {
        // Adopted only under the generation captured above; else the fresh session is revoked.
        tl::expected<account::Me, account::AccountError> me =
            co_await account::client_complete_sign_in(*c, *g, std::move(*tokens));
        result = me.map(signed_in);
      }
    }
    out = account_command_value(result);
  }
  wipe(code);
  co_return out;
}

asio::awaitable<AccountAnswer> auth_me(Account& a) {
  AccountAnswer out = json::Value();
  // Never signed in here: the credential store is not even opened.
  if (!account_storage_status(a)) {
    auto client = account_require_client(a);
    if (!client) {
      out = tl::unexpected(std::move(client.error()));
    } else {
      std::shared_ptr<account::AccountClient> c = std::move(*client);
      tl::expected<std::optional<account::Me>, account::AccountError> me =
          co_await account::client_resume_session(*c);
      if (!me) out = tl::unexpected(std::move(me.error().kind));
      else if (*me) out = account::me_to_json_value(**me);
    }
  }
  co_return out;
}

asio::awaitable<AccountAnswer> auth_sign_out(Account& a, std::function<void()> host_stop) {
  AccountAnswer out = json::Value();
  // Both happen whatever the gate says: a retry or a temporary identity begun before this is stale.
  account_bump_storage_generation(a);
  if (host_stop) host_stop();
  auto client = account_require_client(a);
  if (!client) {
    out = tl::unexpected(std::move(client.error()));
  } else {
    std::shared_ptr<account::AccountClient> c = std::move(*client);
    std::optional<std::string> token = account::client_stored_access_token(*c);
    // The local end cannot be refused; a store that kept the refresh token is reported by the client
    // itself, and the person is signed out here all the same.
    (void)account::client_sign_out_local(*c);
    if (token) {
      // After the lock is released; the outcome changes nothing.
      tl::expected<void, account::AccountError> sent =
          co_await account::api_send_expect_empty(c->api, "POST", std::string(kLogoutPath), std::nullopt,
                                                  std::move(*token));
      (void)sent;
    }
  }
  co_return out;
}

asio::awaitable<AccountAnswer> auth_retry_storage(AccountApp app) {
  AccountAnswer out = json::Value();
  tl::expected<void, std::string> retried = co_await account_storage_retry_worker(app);
  if (!retried) out = tl::unexpected(std::move(retried.error()));
  co_return out;
}

asio::awaitable<AccountAnswer> auth_sign_up(AccountApp app, SignUpArgs args) {
  AccountAnswer out = json::Value();
  auto opened = co_await retried_client(app);
  std::shared_ptr<account::AccountClient> c;
  if (!opened) out = tl::unexpected(std::move(opened.error()));
  else c = std::move(*opened);
  if (c) {
    tl::expected<std::string, account::AccountError> pending =
        co_await account::signup_start(c, std::move(args.email), std::move(args.password), std::move(args.lang),
                                       account::Consents{args.terms, args.personal_data});
    tl::expected<json::Value, account::AccountError> result = tl::unexpected(account::account_error_network());
    if (!pending) {
      result = tl::unexpected(std::move(pending.error()));
    } else {
      json::Value v = json::Object{};
      v.set("pending", std::move(*pending));
      result = std::move(v);
    }
    out = account_command_value(result);
  }
  wipe(args.password);  // signup_start wipes its own copy; this one is left when nothing ran
  co_return out;
}

asio::awaitable<AccountAnswer> auth_resend(Account& a, std::string pending) {
  AccountAnswer out = co_await gated(
      a, [&](Client c) { return account::signup_resend(std::move(c), std::move(pending)); },
      [] { return json::Value(); });
  co_return out;
}

asio::awaitable<AccountAnswer> auth_verify_email(Account& a, std::string pending, std::string code) {
  AccountAnswer out = co_await gated(
      a, [&](Client c) { return account::signup_verify_email(std::move(c), std::move(pending), std::move(code)); },
      [](const account::SignupVerification& v) { return account::signup_verification_to_value(v); });
  wipe(code);  // when the gate refused, the step never took it
  co_return out;
}

asio::awaitable<AccountAnswer> auth_confirm_totp(Account& a, std::string pending, std::string code) {
  AccountAnswer out = co_await gated(
      a, [&](Client c) { return account::signup_confirm_totp(std::move(c), std::move(pending), std::move(code)); },
      [](account::Backup& b) { return backup_codes_value(b.backup_codes); });
  wipe(code);
  co_return out;
}

asio::awaitable<AccountAnswer> auth_finish_sign_up(Account& a, std::string pending, bool skip_totp) {
  AccountAnswer out = co_await gated(
      a, [&](Client c) { return account::signup_finish(std::move(c), std::move(pending), skip_totp); }, signed_in);
  co_return out;
}

asio::awaitable<AccountAnswer> auth_totp_setup(Account& a, std::string password) {
  AccountAnswer out = co_await gated(
      a, [&](Client c) { return account::mfa_totp_setup_flow(std::move(c), std::move(password)); },
      [](const account::TotpSetup& t) {
        json::Value v = json::Object{};
        v.set("pending", t.pending);
        v.set("secret", t.secret);
        v.set("uri", t.uri);
        return v;
      });
  wipe(password);  // when the gate refused, the flow never took it
  co_return out;
}

asio::awaitable<AccountAnswer> auth_totp_confirm(Account& a, std::string pending, std::string code) {
  AccountAnswer out = co_await gated(
      a, [&](Client c) { return account::mfa_totp_confirm_flow(std::move(c), std::move(pending), std::move(code)); },
      [](std::vector<std::string>& codes) { return backup_codes_value(codes); });
  wipe(code);
  co_return out;
}

asio::awaitable<AccountAnswer> auth_reset_start(AccountApp app, std::string email) {
  AccountAnswer out = json::Value();
  auto opened = co_await retried_client(app);
  if (!opened) {
    out = tl::unexpected(std::move(opened.error()));
  } else {
    tl::expected<std::string, account::AccountError> pending =
        co_await account::password_reset_start(std::move(*opened), std::move(email));
    tl::expected<json::Value, account::AccountError> shown = pending.map([](std::string& p) {
      json::Value v = json::Object{};
      v.set("pending", std::move(p));
      return v;
    });
    out = account_command_value(shown);
  }
  co_return out;
}

asio::awaitable<AccountAnswer> auth_reset_finish(Account& a, std::string pending, std::string code,
                                                 std::string password) {
  AccountAnswer out = co_await gated(
      a,
      [&](Client c) {
        return account::password_reset_finish(std::move(c), std::move(pending), std::move(code), std::move(password));
      },
      [] { return json::Value(); });
  wipe(code);
  wipe(password);
  co_return out;
}

asio::awaitable<AccountAnswer> account_delete(Account& a, std::string password, std::string code, bool backup,
                                              std::function<void()> host_stop) {
  AccountAnswer out = co_await gated(
      a,
      [&](Client c) {
        return account::account_delete_flow(std::move(c), std::move(password), std::move(code), backup,
                                            std::move(host_stop));
      },
      [] { return json::Value(); });
  wipe(password);
  wipe(code);
  co_return out;
}

}  // namespace quil::desktop
