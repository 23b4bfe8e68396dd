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

// Under the session, owner and pending locks at once: the set-up's KE3 is kept only while its window
// still holds (same generation, same owner, no clear since, before the deadline).
tl::expected<void, AccountError> keep_setup(AccountClient& c, const MfaWindow& w, const std::string& pending,
                                            std::vector<uint8_t>& ke3) {
  auto held = c.session.lock();
  auto o = c.owner.lock();
  auto p = c.pending.lock();
  if (*held != w.session_generation || !*o || **o != w.owner || p->clear_count != w.pending_counter ||
      mono_us() >= w.deadline_us)
    return tl::unexpected(kind("expired"));
  p->step = PendingTotp{pending, w.owner, SecretBytes(ke3.data(), ke3.size()), w.deadline_us};
  return {};
}

}  // namespace

asio::awaitable<tl::expected<TotpSetup, AccountError>> mfa_totp_setup_flow(std::shared_ptr<AccountClient> c,
                                                                          std::string password) {
  WipeOnExit wipe_password{password};
  std::string token;
  std::vector<uint8_t> ke3;
  WipeOnExit wipe_token{token};
  WipeBytesOnExit wipe_ke3{ke3};
  const uint64_t g = events_current_generation(*c);

  // One co_return at the end (g++ 12 mishandles locals of coroutines that leave early after an await).
  tl::expected<TotpSetup, AccountError> out = tl::unexpected(account_error_network());
  tl::expected<void, AccountError> step;
  AsyncLock::Guard two_factor = co_await c->two_factor_lock.lock();
  std::optional<MfaWindow> window;
  std::optional<OpaqueLoginStart> start;
  step = clear_pending(*c, g);  // an unconfirmed earlier set-up is dropped
  if (step) {
    tl::expected<std::string, AccountError> t = co_await client_access_token(*c, g);
    if (t) token = std::move(*t);
    else step = tl::unexpected(t.error());
  }
  if (step) {
    auto w = open_window(*c, g);  // the deadline counts from before the start request
    if (!w) {
      step = tl::unexpected(w.error());
    } else {
      window = std::move(*w);
      auto s = opaque_login_start(password);
      if (!s) step = tl::unexpected(account_error_network());  // its text is dropped
      else start = std::move(*s);
    }
  }
  if (step) {
    std::string start_body = json::to_text(ReauthStartBody{start->ke1});
    tl::expected<TotpStarted, AccountError> started =
        co_await api_get_json(c->api, "POST", std::string(kTotpSetupPath), std::move(start_body), token,
                              [](std::string_view s) { return totp_started_from_json(s); });
    if (!started) {
      step = tl::unexpected(started.error());
    } else {
      auto finished = opaque_login_finish(std::move(start->state), password, started->ke2);
      start.reset();
      if (finished) {
        ke3 = std::move(*finished);
        step = keep_setup(*c, *window, started->pending, ke3);
        if (step) out = TotpSetup{started->pending, std::move(started->totp_secret), std::move(started->otpauth_uri)};
      } else if (finished.error() == OpaqueLoginFailure::rejected) {
        // The server hears of the failed proof once; whatever it answers, nothing is kept.
        std::string report = json::to_text(MfaConfirmBody{started->pending, {}, ""});
        tl::expected<void, AccountError> reported =
            co_await api_send_expect_empty(c->api, "POST", std::string(kTotpConfirmPath), std::move(report), token);
        (void)reported;
        step = tl::unexpected(kind("invalid-credentials"));
      } else {
        step = tl::unexpected(account_error_network());  // nothing known about the password
      }
    }
  }
  if (!step) out = tl::unexpected(std::move(step.error()));
  co_return out;
}

asio::awaitable<tl::expected<std::vector<std::string>, AccountError>> mfa_totp_confirm_flow(
    std::shared_ptr<AccountClient> c, std::string pending, std::string code) {
  WipeOnExit wipe_code{code};
  std::string token, body;
  WipeOnExit wipe_token{token}, wipe_body{body};
  const uint64_t g = events_current_generation(*c);

  tl::expected<std::vector<std::string>, AccountError> out = tl::unexpected(account_error_network());
  AsyncLock::Guard two_factor = co_await c->two_factor_lock.lock();
  std::optional<SecretBytes> ke3;
  uint64_t counter = 0;
  {
    auto held = c->session.lock();
    if (*held != g) {
      out = tl::unexpected(kind("expired"));
    } else {
      auto o = c->owner.lock();
      auto p = c->pending.lock();
      auto m = mfa_pending_matches(*p, pending, (*o).value_or(std::string()));
      if (!m) out = tl::unexpected(m.error());
      else ke3 = std::move(*m), counter = p->clear_count;
    }
  }
  if (ke3) {
    tl::expected<Backup, AccountError> reply = tl::unexpected(account_error_network());
    tl::expected<std::string, AccountError> t = co_await client_access_token(*c, g);
    if (!t) {
      reply = tl::unexpected(t.error());
    } else {
      token = std::move(*t);
      const auto k = ke3->view();
      MfaConfirmBody b{pending, std::vector<uint8_t>(k.begin(), k.end()), code};
      body = json::to_text(b);
      secure_zero(b.ke3.data(), b.ke3.size());
      secure_zero(b.code.data(), b.code.size());
      reply = co_await api_get_json(c->api, "POST", std::string(kTotpConfirmPath), body, token,
                                    [](std::string_view s) { return backup_from_json(s); });
    }
    ke3->clear();
    // Settled under the session and pending locks: a session or slot that moved meanwhile wins, and a
    // confirmed set-up's codes are then not shown here.
    auto held = c->session.lock();
    auto p = c->pending.lock();
    if (*held != g || p->clear_count != counter) {
      out = tl::unexpected(kind("expired"));
    } else if (reply) {
      crypto_pending_clear(*p);
      out = std::move(reply->backup_codes);
    } else {
      const std::string& k = reply.error().kind;
      if (k != "network" && k != "invalid-code") crypto_pending_clear(*p);
      out = tl::unexpected(std::move(reply.error()));
    }
  }
  co_return out;
}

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
