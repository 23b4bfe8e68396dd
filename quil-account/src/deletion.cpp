#include "quil/account/deletion.h"

#include "quil/account/opaque.h"
#include "quil/account/recovery.h"
#include "quil/base/secure.h"
#include "quil/records/account/sign_in.h"
#include "quil/records/account/sign_in_bodies.h"

namespace quil::account {

namespace {

void wipe_text(std::string& s) {
  secure_zero(s.data(), s.size());
  s.clear();
}

// A reply applies only while the session it was asked in is still the current one.
tl::expected<void, AccountError> still_current(AccountClient& c, uint64_t g) {
  auto held = events_check_generation(c, g);
  if (!held) return tl::unexpected(held.error());
  return {};
}

// Under the recovery lock, with the session lock for the generation check: the owner's recovery
// hand-off written as "null" and read back. `write_failed` tells a store failure apart from a session
// that had moved on.
tl::expected<void, AccountError> clear_handoff(AccountClient& c, uint64_t g, bool& write_failed) {
  auto held = events_check_generation(c, g);
  if (!held) return tl::unexpected(held.error());
  std::optional<std::string> owner = *c.owner.lock();
  if (!owner) return tl::unexpected(account_error_from_kind("unauthorized"));
  const std::array<uint8_t, 32> unused{};  // no key seals "null"
  auto sealed = recovery_handoff_seal(*c.store, c.api.base, *owner, unused, std::nullopt);
  write_failed = !sealed;
  return sealed;
}

}  // namespace

asio::awaitable<tl::expected<void, AccountError>> account_delete_flow(std::shared_ptr<AccountClient> c,
                                                                      std::string password, std::string code,
                                                                      bool backup, std::function<void()> host_stop) {
  // One co_return at the end (g++ 12 mishandles locals of coroutines that leave early after an await).
  tl::expected<void, AccountError> out = tl::unexpected(account_error_network());
  std::string finish_body;
  std::optional<OpaqueLoginStart> start;
  auto g = client_session_generation(*c);
  if (!g) {
    out = tl::unexpected(std::move(g.error()));
  } else if (auto s = opaque_login_start(password); s) {
    start = std::move(*s);  // a failure is "network", its text dropped
  }
  bool deleted = false;
  if (start) {
    tl::expected<ReauthStarted, AccountError> started = tl::unexpected(account_error_network());
    tl::expected<std::string, AccountError> token = co_await client_access_token(*c, *g);
    if (!token) {
      started = tl::unexpected(std::move(token.error()));
    } else {
      std::string start_body = json::to_text(ReauthStartBody{start->ke1});
      started = co_await api_get_json(c->api, "POST", std::string(kAccountDeletePath), std::move(start_body),
                                      std::move(*token), [](std::string_view s) { return reauth_started_from_json(s); });
      if (auto now = still_current(*c, *g); !now) started = tl::unexpected(std::move(now.error()));
    }
    if (!started) {
      out = tl::unexpected(std::move(started.error()));
    } else {
      auto finished = opaque_login_finish(std::move(start->state), password, started->ke2);
      start.reset();
      if (finished || finished.error() == OpaqueLoginFailure::rejected) {
        // A password that does not open the envelope goes out as an empty KE3: the server refuses it.
        ReauthFinishBody body{started->pending, finished ? std::move(*finished) : std::vector<uint8_t>(),
                              std::nullopt, std::nullopt};
        (backup ? body.backup_code : body.code) = code;
        finish_body = json::to_text(body);
        secure_zero(body.ke3.data(), body.ke3.size());
        if (body.code) wipe_text(*body.code);
        if (body.backup_code) wipe_text(*body.backup_code);
        tl::expected<std::string, AccountError> t2 = co_await client_access_token(*c, *g);
        if (!t2) {
          out = tl::unexpected(std::move(t2.error()));
        } else {
          out = co_await api_send_expect_empty(c->api, "POST", std::string(kAccountDeleteFinishPath), finish_body,
                                               std::move(*t2));
          if (auto now = still_current(*c, *g); out && !now) out = tl::unexpected(std::move(now.error()));
          deleted = out.has_value();
        }
      }
      // A local failure of the key stretching says nothing about the password: "network", no finish.
    }
  }
  if (deleted) {
    bool write_failed = false;
    {
      AsyncLock::Guard recovery = co_await c->recovery_lock.lock();
      out = clear_handoff(*c, *g, write_failed);
    }
    (void)client_sign_out_if_current(*c, *g);
    // The account is gone at the server: a computer that could not clear the hand-off must not go on
    // hosting for it either. A session that moved on (someone signed in again) keeps its host.
    if ((out || write_failed) && host_stop) host_stop();
  }
  wipe_text(password);
  wipe_text(code);
  wipe_text(finish_body);
  co_return out;
}

}  // namespace quil::account
