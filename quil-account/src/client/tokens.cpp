// Access tokens: the held token, one refresh at a time under the refresh lock, GET /v1/me, resuming a
// session, completing a sign-in; and the authorised call built on them.
//
// g++ 12 mishandles coroutine locals around several co_returns and awaits inside larger expressions:
// every coroutine here awaits into a named local and leaves through one co_return at its end.
#include "quil/account/client.h"

namespace quil::account {

namespace {

AccountError kind(std::string_view k) { return account_error_from_kind(k); }

const auto kTokensReader = [](std::string_view s) { return tokens_from_json(s); };
const auto kMeReader = [](std::string_view s) { return me_from_json(s); };

void wipe(std::string& s) { secure_zero(s.data(), s.size()); }

}  // namespace

asio::awaitable<tl::expected<std::string, AccountError>> client_access_token(AccountClient& c, uint64_t g) {
  tl::expected<std::string, AccountError> out = tl::unexpected(kind("unauthorized"));
  auto held = client_token_for_generation(c, g);
  if (!held) {
    out = tl::unexpected(std::move(held.error()));
  } else if (*held) {
    out = std::move(**held);
  } else {
    tl::expected<std::optional<Me>, AccountError> refreshed = co_await client_refresh_session(c, g);
    if (!refreshed) {
      out = tl::unexpected(std::move(refreshed.error()));
    } else {
      auto after = client_token_for_generation(c, g);
      if (!after) out = tl::unexpected(std::move(after.error()));
      else if (*after) out = std::move(**after);
      // none: "unauthorized" (nothing stored, refused, or a token that expired at once)
    }
  }
  co_return out;
}

asio::awaitable<tl::expected<Me, AccountError>> client_me_request(AccountClient& c, std::string token, uint64_t g) {
  tl::expected<Me, AccountError> me =
      co_await api_get_json(c.api, "GET", "/v1/me", std::nullopt, std::move(token), kMeReader);
  if (me) {
    auto held = events_check_generation(c, g);
    if (!held) {
      me = tl::unexpected(std::move(held.error()));
    } else if (auto own = client_refresh_owner_entry(c, me->id); !own) {
      me = tl::unexpected(std::move(own.error()));
    } else {
      client_set_owner(c, me->id);
    }
  }
  co_return me;
}

asio::awaitable<tl::expected<std::optional<Me>, AccountError>> client_refresh_session(AccountClient& c, uint64_t g) {
  const uint64_t ended_before = c.refresh_runs.lock()->ended;
  AsyncLock::Guard refreshing = co_await c.refresh_lock.lock();
  tl::expected<std::optional<Me>, AccountError> out = std::optional<Me>();
  bool refresh = false;
  std::optional<AccountError> shared;
  {
    // A run that ended while this call waited failed for this session: every call that waited for it
    // gets that failure, rather than each sending its own refresh in turn.
    auto runs = c.refresh_runs.lock();
    if (runs->ended != ended_before && runs->generation == g && runs->failure) shared = runs->failure;
  }
  tl::expected<std::optional<std::string>, AccountError> held_token = std::optional<std::string>();
  if (!shared) held_token = client_token_for_generation(c, g);
  if (shared) {
    out = tl::unexpected(std::move(*shared));
  } else if (!held_token) {
    out = tl::unexpected(std::move(held_token.error()));
  } else if (*held_token) {
    // Another caller's refresh finished while this one waited: confirm that token instead of spending
    // the stored refresh token a second time.
    std::string token = std::move(**held_token);
    tl::expected<Me, AccountError> me = co_await client_me_request(c, token, g);
    if (me) out = std::optional<Me>(std::move(*me));
    else if (me.error().kind == "unauthorized") {
      client_forget_access_token(c, token, g);
      refresh = true;
    } else {
      out = tl::unexpected(std::move(me.error()));
    }
    wipe(token);
  } else {
    refresh = true;
  }

  if (refresh) {
    RefreshBody body;
    bool go = false;
    {
      auto held = events_check_generation(c, g);
      if (!held) {
        out = tl::unexpected(std::move(held.error()));
      } else if (auto stored = c.store->read_opt(kRefreshTokenEntry)) {  // a failed read counts as none
        body.refresh_token = SecretBytes(stored->data(), stored->size());
        wipe(*stored);
        go = true;
      }
    }  // the session lock is never held across the request
    if (go) {
      // Written into a wiping buffer, then one string of its exact size that the request carries and
      // the HTTP client wipes: no growing copy of the refresh token is left behind.
      SecretBytes written;
      {
        json::Writer w(written);
        json::Codec<RefreshBody>::write(w, body);
      }
      std::string text(written.view());
      tl::expected<Tokens, AccountError> tokens =
          co_await api_post_json(c.api, "/v1/auth/refresh", std::move(text), kTokensReader);
      auto held = events_check_generation(c, g);
      if (!held) {
        out = tl::unexpected(std::move(held.error()));  // a reply for another session: nothing saved or removed
      } else if (!tokens) {
        if (tokens.error().kind == "unauthorized") c.store->remove(kRefreshTokenEntry);  // out stays "no session"
        else out = tl::unexpected(std::move(tokens.error()));
      } else if (auto own = client_refresh_owner_entry(c, tokens->me.id); !own) {
        out = tl::unexpected(std::move(own.error()));
      } else {
        auto me = client_save_session(c, *tokens);
        if (me) out = std::optional<Me>(std::move(*me));
        else out = tl::unexpected(std::move(me.error()));
      }
    }
  }
  if (!shared) {
    auto runs = c.refresh_runs.lock();
    ++runs->ended;
    runs->generation = g;
    runs->failure = out ? std::nullopt : std::optional<AccountError>(out.error());
  }
  co_return out;
}

asio::awaitable<tl::expected<std::optional<Me>, AccountError>> client_resume_session(AccountClient& c) {
  tl::expected<std::optional<Me>, AccountError> out = std::optional<Me>();
  uint64_t g = 0;
  std::optional<std::string> token;
  bool idle = true;
  {
    auto held = c.session.lock();
    if (auto ok = client_ensure_idle(c); !ok) {
      out = tl::unexpected(std::move(ok.error()));
      idle = false;
    }
    g = *held;
    token = client_stored_access_token(c);
  }
  bool refresh = idle && !token;
  if (idle && token) {
    tl::expected<Me, AccountError> me = co_await client_me_request(c, *token, g);
    if (me) out = std::optional<Me>(std::move(*me));
    else if (me.error().kind == "unauthorized") {
      client_forget_access_token(c, *token, g);
      refresh = true;
    } else {
      out = tl::unexpected(std::move(me.error()));
    }
    wipe(*token);
  }
  if (refresh) {
    tl::expected<std::optional<Me>, AccountError> r = co_await client_refresh_session(c, g);
    out = std::move(r);
  }
  co_return out;
}

asio::awaitable<tl::expected<Me, AccountError>> client_complete_sign_in(AccountClient& c, uint64_t g, Tokens tokens) {
  std::string access(tokens.access_token.view());
  tl::expected<Me, AccountError> out = client_finish_pending_sign_in(c, g, tokens);
  if (!out) {
    // The server opened a session this client cannot keep: end it there, best effort.
    tl::expected<void, AccountError> ended =
        co_await api_send_expect_empty(c.api, "POST", "/v1/auth/logout", std::nullopt, access);
    (void)ended;
  }
  wipe(access);
  co_return out;
}

// ---- the authorised call

tl::expected<void, AccountError> client_authorised_check(AccountClient& c, uint64_t g) {
  auto held = events_check_generation(c, g);
  if (!held) return tl::unexpected(held.error());
  return {};  // released at once
}

asio::awaitable<tl::expected<void, AccountError>> client_authorised_empty(AccountClient& c, std::string method,
                                                                          std::string path,
                                                                          std::optional<std::string> body) {
  const uint64_t g = events_current_generation(c);
  tl::expected<std::string, AccountError> token = co_await client_access_token(c, g);
  tl::expected<void, AccountError> out;
  if (!token) {
    out = tl::unexpected(std::move(token.error()));
  } else {
    tl::expected<void, AccountError> sent =
        co_await api_send_expect_empty(c.api, std::move(method), std::move(path), std::move(body), *token);
    wipe(*token);
    out = std::move(sent);
    if (auto checked = client_authorised_check(c, g); !checked) out = tl::unexpected(std::move(checked.error()));
  }
  co_return out;
}

// ---- abandoning a QR sign-in

asio::awaitable<void> qr_cancel_request_2(AccountClient& c, std::string server_id) {
  // The id comes from the server, but it is still one path step: escaped, it cannot add a step or a query.
  std::string path = "/v1/auth/qr/" + api_path_value(server_id);
  tl::expected<void, AccountError> r =
      co_await api_send_expect_empty(c.api, "DELETE", std::move(path), std::nullopt, std::nullopt);
  (void)r;  // success or not, the sign-in is given up
}

asio::awaitable<void> qr_with_lock(AccountClient& c, QrSignIn record, std::optional<std::string> server_id) {
  std::optional<std::string> cancel;
  {
    auto held = c.session.lock();
    if (!record.finished->load()) {
      auto slot = c.qr.lock();
      if (slot->pending && slot->pending->first_id == record.first_id && slot->pending->second_id == record.second_id &&
          slot->pending->generation == record.generation)
        slot->pending.reset();
      cancel = server_id ? std::move(server_id) : record.server_id;
    }
  }
  if (cancel) co_await qr_cancel_request_2(c, std::move(*cancel));
}

}  // namespace quil::account
