#include "quil/account/mfa.h"

#include "quil/account/opaque.h"
#include "quil/base/clock.h"
#include "quil/base/secure.h"
#include "quil/records/account/sign_in.h"
#include "quil/records/account/sign_in_bodies.h"

namespace quil::account {

namespace {

AccountError kind(std::string_view k) { return account_error_from_kind(k); }

// Wipes a text when the frame that holds it goes, on every way out of the coroutine.
struct WipeOnExit {
  std::string& s;
  ~WipeOnExit() { secure_zero(s.data(), s.size()); }
};
struct WipeBytesOnExit {
  std::vector<uint8_t>& b;
  ~WipeBytesOnExit() { secure_zero(b.data(), b.size()); }
};

// Steps 5 and 7: under the session lock, the generation must be the captured one.
tl::expected<void, AccountError> clear_pending(AccountClient& c, uint64_t g) {
  auto held = c.session.lock();
  if (*held != g) return tl::unexpected(kind("expired"));
  crypto_pending_clear(*c.pending.lock());
  return {};
}

tl::expected<MfaWindow, AccountError> open_window(AccountClient& c, uint64_t g) {
  auto held = c.session.lock();
  if (*held != g) return tl::unexpected(kind("expired"));
  auto o = c.owner.lock();
  if (!*o) return tl::unexpected(kind("unauthorized"));
  auto p = c.pending.lock();
  return MfaWindow{g, **o, p->clear_count, mono_us() + kMfaWindowUs};
}

}  // namespace

asio::awaitable<tl::expected<void, AccountError>> mfa_totp_disable_flow(std::shared_ptr<AccountClient> c,
                                                                        std::string password, std::string code,
                                                                        bool backup) {
  WipeOnExit wipe_password{password}, wipe_code{code};
  std::string token, finish_body;
  std::vector<uint8_t> ke3;
  WipeOnExit wipe_token{token}, wipe_body{finish_body};
  WipeBytesOnExit wipe_ke3{ke3};
  SecretBytes copy(password.data(), password.size());  // wiped when released
  const uint64_t g = events_current_generation(*c);

  // One co_return at the end (g++ 12 mishandles locals of coroutines that leave early after an await).
  tl::expected<void, AccountError> out;
  AsyncLock::Guard two_factor = co_await c->two_factor_lock.lock();
  std::optional<MfaWindow> window;
  std::optional<OpaqueLoginStart> start;
  out = clear_pending(*c, g);
  if (out) {
    tl::expected<std::string, AccountError> t = co_await client_access_token(*c, g);
    if (t) token = std::move(*t);
    else out = tl::unexpected(t.error());
  }
  if (out) {
    auto w = open_window(*c, g);
    if (!w) {
      out = tl::unexpected(w.error());
    } else {
      window = std::move(*w);
      auto s = opaque_login_start(copy.view());
      if (!s) out = tl::unexpected(account_error_network());  // its text is dropped
      else start = std::move(*s);
    }
  }
  if (out && (out = mfa_check_pending(*c, *window))) {
    // No temporary with a destructor inside an awaited expression: g++ 12 destroys it twice.
    std::string start_body = json::to_text(ReauthStartBody{start->ke1});
    tl::expected<ReauthStarted, AccountError> started =
        co_await api_get_json(c->api, "POST", std::string(kTotpDisableStartPath), std::move(start_body), token,
                              [](std::string_view s) { return reauth_started_from_json(s); });
    if (auto held = mfa_check_pending(*c, *window); !held) {
      out = tl::unexpected(held.error());  // the guard wins over the request's own error
    } else if (!started) {
      out = tl::unexpected(started.error());
    } else {
      auto finished = opaque_login_finish(std::move(start->state), copy.view(), started->ke2);
      start.reset();
      copy.clear();  // the password is not needed past here
      bool refused = false;
      if (finished) ke3 = std::move(*finished);
      else if (finished.error() == OpaqueLoginFailure::rejected) refused = true;  // sent with an empty KE3
      else out = tl::unexpected(account_error_network());  // nothing known about the password: no finish
      if (out && (out = mfa_check_pending(*c, *window))) {
        ReauthFinishBody body{started->pending, ke3, std::nullopt, std::nullopt};
        (backup ? body.backup_code : body.code) = code;
        finish_body = json::to_text(body);
        if (body.code) secure_zero(body.code->data(), body.code->size());
        if (body.backup_code) secure_zero(body.backup_code->data(), body.backup_code->size());
        secure_zero(body.ke3.data(), body.ke3.size());
        tl::expected<void, AccountError> sent = co_await api_send_expect_empty(
            c->api, "POST", std::string(kTotpDisableFinishPath), finish_body, token);
        if (auto after = mfa_check_pending(*c, *window); !after) out = tl::unexpected(after.error());
        else if (!sent) out = tl::unexpected(sent.error());
        else if (refused) out = tl::unexpected(kind("invalid-credentials"));
      }
    }
  }
  co_return out;
}

}  // namespace quil::account
