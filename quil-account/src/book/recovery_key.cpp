// A new recovery key: kept first as a sealed hand-off in the credential store, then uploaded, then
// confirmed, so that neither a program stopped half-way nor another device's upload loses a key.
#include "quil/account/book_calls.h"
#include "quil/account/book_session.h"
#include "quil/account/recovery.h"

namespace quil::account {

namespace {

AccountError recovery_error(std::string_view k) { return account_error_from_kind(k); }

void wipe_text(std::string& s) { secure_zero(s.data(), s.size()); }

// The recovery record the server holds: its wrapped key, none for "not-found", or the error.
using ServerRecord = tl::expected<std::optional<std::vector<uint8_t>>, AccountError>;

asio::awaitable<ServerRecord> fetch_server_record(AccountClient& c, std::string token) {
  tl::expected<Stored, AccountError> stored =
      co_await api_get_json(c.api, "GET", "/v1/keys/recovery", std::nullopt, std::move(token),
                            [](std::string_view s) { return stored_from_json(s); });
  ServerRecord out = std::optional<std::vector<uint8_t>>();
  if (stored) out = std::optional<std::vector<uint8_t>>(std::move(stored->wrapped_key));
  else if (stored.error().kind != "not-found") out = tl::unexpected(std::move(stored.error()));
  co_return out;
}

// Under the session lock of `g`: the hand-off stored as `pending` (none: "null").
tl::expected<void, AccountError> seal_for(AccountClient& c, uint64_t g, std::string_view account,
                                          const Key32& key, const std::optional<Pending>& pending) {
  auto held = events_check_generation(c, g);
  if (!held) return tl::unexpected(held.error());
  return recovery_handoff_seal(*c.store, c.api.base, account, key.span(), pending);
}

asio::awaitable<tl::expected<std::string, AccountError>> new_key_locked(AccountClient& c, uint64_t g,
                                                                        bool first_setup) {
  tl::expected<std::string, AccountError> out = tl::unexpected(account_error_network());
  std::optional<Pending> handoff;
  bool fresh = false;
  bool ready = false;
  auto session = book_session_keys(c, g);
  if (!session) {
    out = tl::unexpected(session.error());
  } else {
    auto opened = [&]() -> tl::expected<std::optional<Pending>, AccountError> {
      auto held = events_check_generation(c, g);
      if (!held) return tl::unexpected(held.error());
      return recovery_handoff_open(*c.store, c.api.base, session->account_id, session->book_key.span());
    }();
    if (!opened) {
      out = tl::unexpected(opened.error());
    } else if (*opened) {
      handoff = std::move(**opened);
      ready = true;
    } else {
      // No hand-off: note which server record the new one replaces, then make and keep it here first.
      tl::expected<std::optional<std::string>, AccountError> previous = std::optional<std::string>();
      if (!first_setup) {
        tl::expected<std::string, AccountError> token = co_await client_access_token(c, g);
        if (!token) {
          previous = tl::unexpected(token.error());
        } else {
          ServerRecord record = co_await fetch_server_record(c, std::move(*token));
          if (!record) previous = tl::unexpected(record.error());
          else if (*record) previous = std::optional<std::string>(crypto_sha256(**record));
        }
      }
      if (!previous) {
        out = tl::unexpected(previous.error());
      } else {
        const RecoverySecret secret = crypto_random_16();
        Pending p;
        p.key = crypto_recovery_code_text(secret);
        p.wrapped_key = crypto_recovery_seal(secret, session->book_key.span());
        p.confirmed = false;
        p.previous = std::move(*previous);
        if (auto sealed = seal_for(c, g, session->account_id, session->book_key, p); !sealed) {
          out = tl::unexpected(sealed.error());
          wipe_text(p.key);
        } else {
          handoff = std::move(p);
          fresh = true;
          ready = true;
        }
      }
    }
  }
  if (ready) {
    tl::expected<bool, AccountError> held_by_server =
        co_await recovery_fetch_record(c, g, session->account_id, session->book_key, *handoff, fresh);
    if (!held_by_server) out = tl::unexpected(held_by_server.error());
    else if (!*held_by_server) out = tl::unexpected(recovery_error("conflict"));
    else out = handoff->key;
    wipe_text(handoff->key);
  }
  co_return out;
}

}  // namespace

AccountError account_error_damaged_2(std::string failure) {
  wipe_text(failure);
  return recovery_error("damaged");
}

asio::awaitable<tl::expected<std::string, AccountError>> recovery_new_key(AccountClient& c, uint64_t g,
                                                                          bool first_setup) {
  // Two requests for a new key never draw two secrets for one account at once.
  AsyncLock::Guard guard = co_await c.recovery_lock.lock();
  tl::expected<std::string, AccountError> out = co_await new_key_locked(c, g, first_setup);
  guard.release();
  co_return out;
}

asio::awaitable<tl::expected<bool, AccountError>> recovery_fetch_record(AccountClient& c, uint64_t g,
                                                                        std::string account_id, Key32 book_key,
                                                                        Pending& pending, bool fresh) {
  tl::expected<bool, AccountError> out = tl::unexpected(account_error_network());
  tl::expected<std::string, AccountError> token = co_await client_access_token(c, g);
  if (!token) {
    out = tl::unexpected(std::move(token.error()));
  } else {
    ServerRecord record = std::optional<std::vector<uint8_t>>();
    if (!fresh) {
      std::string copy = *token;  // named: g++ 12 mishandles temporaries inside a co_await expression
      record = co_await fetch_server_record(c, std::move(copy));
    }
    auto same_account = [&]() -> tl::expected<void, AccountError> {
      auto held = events_check_generation(c, g);
      if (!held) return tl::unexpected(held.error());
      auto account = book_state_text(c);
      if (!account) return tl::unexpected(account.error());
      if (*account != account_id) return tl::unexpected(recovery_error("unauthorized"));
      return {};
    }();
    enum class Next { answer, finish, upload, conflict } next = Next::answer;
    if (!same_account) {
      out = tl::unexpected(same_account.error());
    } else if (!record) {
      out = tl::unexpected(record.error());
    } else if (*record && **record == pending.wrapped_key) {
      next = Next::finish;  // the server holds it already: confirm without a second upload
    } else {
      const std::optional<std::string> digest =
          *record ? std::optional<std::string>(crypto_sha256(**record)) : std::nullopt;
      next = fresh || (!pending.confirmed && digest == pending.previous) ? Next::upload : Next::conflict;
    }
    if (next == Next::upload) {
      auto secret = crypto_base32_decode(pending.key);
      if (!secret) {
        out = tl::unexpected(recovery_error("damaged"));
        next = Next::answer;
      } else {
        const Key32 check = crypto_recovery_check(*secret);
        std::string body = recovery_body_write(pending.wrapped_key, check.span());
        std::string copy = *token;
        tl::expected<void, AccountError> put =
            co_await api_send_expect_empty(c.api, "PUT", "/v1/keys/recovery", std::move(body), std::move(copy));
        if (!put) {
          out = tl::unexpected(std::move(put.error()));
          next = Next::answer;
        } else {
          next = Next::finish;
        }
      }
    }
    if (next == Next::finish) {
      const bool was_confirmed = pending.confirmed;
      pending.confirmed = true;
      auto sealed = was_confirmed ? tl::expected<void, AccountError>()
                                  : seal_for(c, g, account_id, book_key, std::optional<Pending>(pending));
      if (!sealed) {
        pending.confirmed = was_confirmed;
        out = tl::unexpected(sealed.error());
      } else {
        out = true;
      }
    } else if (next == Next::conflict) {
      // Another device replaced the record after this hand-off was made: this code would open nothing.
      auto sealed = seal_for(c, g, account_id, book_key, std::nullopt);
      if (!sealed) out = tl::unexpected(sealed.error());
      else out = false;
    }
    wipe_text(*token);
  }
  co_return out;
}

}  // namespace quil::account
