#include "quil/desktop/account/book_commands.h"

#include <limits>
#include <variant>

#include "command_frame.h"
#include "quil/account/api.h"
#include "quil/account/book.h"
#include "quil/account/book_calls.h"
#include "quil/account/book_session.h"
#include "quil/account/device_identity.h"
#include "quil/account/recovery.h"
#include "quil/base/hex.h"
#include "quil/base/secure.h"
#include "quil/records/account/book.h"
#include "quil/records/account/tokens.h"

namespace quil::desktop {

namespace {

using frame::as_is;
using frame::Client;
using frame::error_of;
using frame::gated;
using frame::one_member;
using frame::Outcome;

constexpr std::string_view kKeysDevicePath = "/v1/keys/device";
constexpr std::string_view kRecoveryPath = "/v1/keys/recovery";
constexpr std::string_view kRecoveryUnlockPath = "/v1/keys/recovery/unlock";
constexpr std::string_view kBookPath = "/v1/address-book";

void forget(std::string& s) {
  secure_zero(s.data(), s.size());
  s.clear();
}

json::Value empty_object() { return json::Object{}; }


// Under the session lock of `g`: the key recorded in the account's book-trust record (no version to
// check) and then put into the device key slot, the slot's own lock taken inside the session lock.
tl::expected<void, account::AccountError> keep_key(account::AccountClient& c, uint64_t g, const account::Key32& key) {
  auto held = account::events_check_generation(c, g);
  if (!held) return tl::unexpected(held.error());
  auto owner = account::book_state_text(c);
  if (!owner) return tl::unexpected(owner.error());
  if (auto ok = account::book_key_continuity(c, *owner, key.span(), false, 0); !ok) return ok;
  *c.book_key.lock() = key;
  return {};
}

// ---- opening and the key state

asio::awaitable<Outcome> open_step(Client c) {
  Outcome out = tl::unexpected(account::account_error_network());
  // Taken before the resume and checked after it: an identity switch meanwhile is "unauthorized".
  std::string owner = account::book_owner_text(*c);
  tl::expected<std::optional<account::Me>, account::AccountError> me = co_await account::client_resume_session(*c);
  if (!me) {
    out = tl::unexpected(std::move(me.error()));
  } else if (auto g = account::book_owner_generation(*c, owner); !g) {
    out = tl::unexpected(std::move(g.error()));
  } else {
    json::Value v = json::Object{};
    v.set("owner", owner);
    v.set("me", *me ? account::me_to_json_value(**me) : json::Value());
    out = std::move(v);
  }
  co_return out;
}

asio::awaitable<Outcome> status_step(Client c, std::string owner) {
  Outcome out = tl::unexpected(account::account_error_network());
  auto g = account::book_owner_generation(*c, owner);
  if (!g) {
    out = tl::unexpected(std::move(g.error()));
  } else {
    tl::expected<account::KeyStoreStatus, account::AccountError> st = co_await account::book_fetch_device_key(*c, *g);
    if (!st) out = tl::unexpected(std::move(st.error()));
    else out = account::key_store_status_to_value(*st);
  }
  co_return out;
}

// ---- loading

// Steps after the request, with the session lock held: the version rules, the seal, the parse and the
// version bookkeeping. Nothing of a book that fails a check is kept.
Outcome load_settle(account::AccountClient& c, const account::BookSession& s,
                    tl::expected<account::BookBody, account::AccountError> body) {
  auto held = account::events_check_generation(c, s.generation);
  if (!held) return tl::unexpected(held.error());
  auto known = account::book_known_version(c, s.account_id);
  if (!body) {
    if (body.error().kind != "not-found") return tl::unexpected(std::move(body.error()));
    if (!known) return tl::unexpected(known.error());
    // A device that accepted a book before is never told the book is gone.
    if (*known != 0) return tl::unexpected(error_of("damaged"));
    json::Value v = json::Object{};
    v.set("version", int64_t{0});
    v.set("book", json::Value());
    return v;
  }
  if (!known) return tl::unexpected(known.error());
  const int64_t version = body->version;
  // Signed: a negative version is below every known one; it is refused before anything is opened.
  if (version < 0 || version < *known) return tl::unexpected(error_of("damaged"));
  auto opened = account::crypto_book_open(s.book_key.span(), s.account_id, version, body->blob);
  if (!opened) return tl::unexpected(error_of("damaged"));
  auto book = json::parse(std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
  if (!book) return tl::unexpected(error_of("damaged"));
  if (auto accepted = account::book_accept_version(c, s.account_id, version); !accepted)
    return tl::unexpected(accepted.error());
  json::Value v = json::Object{};
  v.set("version", version);
  v.set("book", std::move(*book));
  return v;
}

asio::awaitable<Outcome> load_step(Client c, std::string owner) {
  Outcome out = tl::unexpected(account::account_error_network());
  tl::expected<account::BookSession, account::AccountError> s = frame::owner_session(*c, owner);
  // The address-book lock from here to the answer: no other address-book operation interleaves.
  auto book_lock = s ? account::book_lock_take(*c) : tl::unexpected(s.error());
  if (!book_lock) {
    out = tl::unexpected(std::move(book_lock.error()));
  } else {
    tl::expected<std::string, account::AccountError> token = co_await account::client_access_token(*c, s->generation);
    if (!token) {
      out = tl::unexpected(std::move(token.error()));
    } else {
      tl::expected<account::BookBody, account::AccountError> body =
          co_await account::api_get_json(c->api, "GET", std::string(kBookPath), std::nullopt, std::move(*token),
                                         [](std::string_view t) { return account::book_body_from_json(t); });
      out = load_settle(*c, *s, std::move(body));
    }
  }
  co_return out;
}

// ---- saving

// Steps after the PUT, with the session lock held: the answered version must be the next one, and only
// then is it recorded (trust record and "address-book-version").
Outcome save_settle(account::AccountClient& c, const account::BookSession& s, int64_t next,
                    tl::expected<account::Saved, account::AccountError> saved) {
  if (!saved) return tl::unexpected(std::move(saved.error()));
  auto held = account::events_check_generation(c, s.generation);
  if (!held) return tl::unexpected(held.error());
  if (saved->version != next) return tl::unexpected(error_of("damaged"));
  if (auto accepted = account::book_accept_version(c, s.account_id, next); !accepted)
    return tl::unexpected(accepted.error());
  return one_member("version", next);
}

asio::awaitable<Outcome> save_step(Client c, std::string owner, int64_t expected, json::Value book) {
  Outcome out = tl::unexpected(account::account_error_network());
  // A version below zero was never handed out, and the largest one has no successor to seal under:
  // refused before anything is sent.
  const bool sound = expected >= 0 && expected < std::numeric_limits<int64_t>::max();
  tl::expected<account::BookSession, account::AccountError> s =
      sound ? frame::owner_session(*c, owner) : tl::unexpected(error_of("bad-request"));
  // The address-book lock from here to the answer: no other address-book operation interleaves.
  auto book_lock = s ? account::book_lock_take(*c) : tl::unexpected(s.error());
  if (!book_lock) {
    out = tl::unexpected(std::move(book_lock.error()));
  } else {
    tl::expected<std::string, account::AccountError> token = co_await account::client_access_token(*c, s->generation);
    if (!token) {
      out = tl::unexpected(std::move(token.error()));
    } else {
      const int64_t next = expected + 1;  // the caller refused the largest value
      std::string plain = json::to_text(book);
      const std::vector<uint8_t> sealed = account::crypto_book_seal(
          s->book_key.span(), s->account_id, next,
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
      forget(plain);
      std::string body = account::book_body_write(expected, sealed);
      tl::expected<account::Saved, account::AccountError> saved =
          co_await account::api_get_json(c->api, "PUT", std::string(kBookPath), std::move(body), std::move(*token),
                                         [](std::string_view t) { return account::saved_from_json(t); });
      out = save_settle(*c, *s, next, std::move(saved));
    }
  }
  co_return out;
}

// ---- the first key and new recovery keys

// A new recovery key made and uploaded; the code itself is shown later, through book_recovery_key.
asio::awaitable<Outcome> new_recovery_key(Client c, uint64_t g, bool first_setup) {
  Outcome out = empty_object();
  tl::expected<std::string, account::AccountError> code = co_await account::recovery_new_key(*c, g, first_setup);
  if (!code) out = tl::unexpected(std::move(code.error()));
  else forget(*code);
  co_return out;
}

asio::awaitable<Outcome> setup_step(Client c, std::string owner) {
  Outcome out = tl::unexpected(account::account_error_network());
  auto g = account::book_owner_generation(*c, owner);
  tl::expected<account::KeyStoreStatus, account::AccountError> st = tl::unexpected(account::account_error_network());
  if (!g) st = tl::unexpected(std::move(g.error()));
  else st = co_await account::book_fetch_device_key(*c, *g);
  if (!st) {
    out = tl::unexpected(std::move(st.error()));
  } else if (!std::holds_alternative<account::key_store::Setup>(*st)) {
    // Not an active device yet, or a key exists already: nothing is made.
    out = tl::unexpected(error_of("conflict"));
  } else {
    const account::Key32 key = account::crypto_random_32();
    const auto wrap_public = account::device_wrap_public_key(*c->api.identity);
    auto wrapped = account::crypto_wrap_key(key.span(), wrap_public);
    tl::expected<std::string, account::AccountError> token = co_await account::client_access_token(*c, *g);
    if (!wrapped) {
      out = tl::unexpected(account::account_error_network());
    } else if (!token) {
      out = tl::unexpected(std::move(token.error()));
    } else {
      tl::expected<void, account::AccountError> put = co_await account::api_send_key_body(
          c->api, "PUT", std::string(kKeysDevicePath), account::wrapped_write(*wrapped), std::move(*token));
      if (put) put = keep_key(*c, *g, key);
      if (!put) {
        out = tl::unexpected(std::move(put.error()));
      } else {
        out = co_await new_recovery_key(c, *g, true);
      }
    }
  }
  co_return out;
}

asio::awaitable<Outcome> new_recovery_step(Client c, std::string owner) {
  Outcome out = tl::unexpected(account::account_error_network());
  auto g = account::book_owner_generation(*c, owner);
  if (!g) {
    out = tl::unexpected(std::move(g.error()));
  } else {
    out = co_await new_recovery_key(c, *g, false);
  }
  co_return out;
}

// ---- recovery with a typed code

asio::awaitable<Outcome> recover_step(Client c, std::string owner, std::string typed) {
  Outcome out = tl::unexpected(account::account_error_network());
  auto g = account::book_owner_generation(*c, owner);
  // Decoded before any request: a code that cannot be one sends nothing.
  std::optional<account::RecoverySecret> secret = account::crypto_base32_decode(typed);
  forget(typed);
  if (!g) {
    out = tl::unexpected(std::move(g.error()));
  } else if (!secret) {
    out = tl::unexpected(error_of("invalid-code"));
  } else {
    tl::expected<std::string, account::AccountError> token = co_await account::client_access_token(*c, *g);
    tl::expected<account::Wrapped, account::AccountError> record = tl::unexpected(account::account_error_network());
    if (!token) {
      record = tl::unexpected(std::move(token.error()));
    } else {
      record = co_await account::api_get_json(c->api, "GET", std::string(kRecoveryPath), std::nullopt,
                                              std::move(*token),
                                              [](std::string_view t) { return account::wrapped_from_json(t); });
    }
    std::optional<account::Key32> key;
    if (!record) {
      // No recovery record and a record the code does not open look the same to the person.
      out = tl::unexpected(record.error().kind == "not-found" ? error_of("invalid-code") : std::move(record.error()));
    } else if (auto opened = account::crypto_recovery_open(*secret, record->wrapped_key); !opened) {
      out = tl::unexpected(error_of("invalid-code"));
    } else {
      key = *opened;
    }
    if (key) {
      const auto wrap_public = account::device_wrap_public_key(*c->api.identity);
      auto wrapped = account::crypto_wrap_key(key->span(), wrap_public);
      const account::Key32 check = account::crypto_recovery_check(*secret);
      tl::expected<std::string, account::AccountError> again = co_await account::client_access_token(*c, *g);
      if (!wrapped) {
        out = tl::unexpected(account::account_error_network());
      } else if (!again) {
        out = tl::unexpected(std::move(again.error()));
      } else {
        tl::expected<void, account::AccountError> sent = co_await account::api_send_expect_empty(
            c->api, "POST", std::string(kRecoveryUnlockPath), account::recovery_body_write(*wrapped, check.span()),
            std::move(*again));
        if (sent) sent = keep_key(*c, *g, *key);
        if (!sent) out = tl::unexpected(std::move(sent.error()));
        else out = empty_object();
      }
    }
  }
  co_return out;
}

// ---- the recovery key's display and confirmation, under the recovery lock

// The hand-off of the signed-in account under this device's key, opened with the session lock held.
tl::expected<std::optional<account::Pending>, account::AccountError> open_handoff(account::AccountClient& c,
                                                                                   const account::BookSession& s) {
  auto held = account::events_check_generation(c, s.generation);
  if (!held) return tl::unexpected(held.error());
  return account::recovery_handoff_open(*c.store, c.api.base, s.account_id, s.book_key.span());
}

asio::awaitable<Outcome> recovery_key_step(Client c, std::string owner) {
  Outcome out = tl::unexpected(account::account_error_network());
  auto g = account::book_owner_generation(*c, owner);
  if (!g) {
    out = tl::unexpected(std::move(g.error()));
  } else {
    account::AsyncLock::Guard guard = co_await c->recovery_lock.lock();
    auto s = account::book_session_keys(*c, *g);
    tl::expected<std::optional<account::Pending>, account::AccountError> handoff =
        s ? open_handoff(*c, *s) : tl::unexpected(s.error());
    if (!handoff) {
      out = tl::unexpected(std::move(handoff.error()));
    } else if (!*handoff) {
      out = one_member("recoveryKey", json::Value());
    } else {
      account::Pending& p = **handoff;
      // Shown only while the server holds its record (uploaded here when it still holds the one replaced).
      tl::expected<bool, account::AccountError> held =
          co_await account::recovery_fetch_record(*c, *g, s->account_id, s->book_key, p, false);
      if (!held) out = tl::unexpected(std::move(held.error()));
      else out = one_member("recoveryKey", *held ? json::Value(p.key) : json::Value());
      forget(p.key);
    }
    guard.release();
  }
  co_return out;
}

asio::awaitable<Outcome> recovery_key_saved_step(Client c, std::string owner, std::string shown) {
  Outcome out = tl::unexpected(account::account_error_network());
  auto g = account::book_owner_generation(*c, owner);
  if (!g) {
    out = tl::unexpected(std::move(g.error()));
  } else {
    account::AsyncLock::Guard guard = co_await c->recovery_lock.lock();
    out = [&]() -> Outcome {
      auto s = account::book_session_keys(*c, *g);
      if (!s) return tl::unexpected(s.error());
      auto held = account::events_check_generation(*c, *g);
      if (!held) return tl::unexpected(held.error());
      auto handoff = account::recovery_handoff_open(*c->store, c->api.base, s->account_id, s->book_key.span());
      if (!handoff) return tl::unexpected(handoff.error());
      if (!*handoff) return empty_object();  // nothing left to clear
      account::Pending& p = **handoff;
      // Exact: only the key as shown, and only once the server is known to hold it.
      const bool same = p.confirmed && p.key == shown;
      forget(p.key);
      if (!same) return tl::unexpected(error_of("conflict"));
      auto cleared = account::recovery_handoff_seal(*c->store, c->api.base, s->account_id, s->book_key.span(),
                                                    std::nullopt);
      if (!cleared) return tl::unexpected(cleared.error());
      return empty_object();
    }();
    guard.release();
  }
  forget(shown);
  co_return out;
}

// ---- the viewer key

Outcome viewer_key_step(account::AccountClient& c, const std::string& owner, const ViewerKeySource& source) {
  if (auto open = account::book_with_lock_b(c, owner); !open) return tl::unexpected(open.error());
  auto data = source.data_dir ? source.data_dir() : tl::unexpected(std::string("no data folder"));
  if (!data) return tl::unexpected(account::account_error_network());
  const std::string folder = (*data / "engine" / "viewer").string();
  if (folder.find('\0') != std::string::npos) return tl::unexpected(account::account_error_network());
  uint8_t key[32] = {};
  const int r = source.peek ? source.peek(folder.c_str(), key) : -1;
  json::Value shown;
  if (r == 0) shown = hex_encode(std::span<const uint8_t>(key, sizeof key));
  else if (r != 1) return tl::unexpected(error_of("damaged"));
  // The file was read with no lock held: the session must still be the one that asked.
  if (auto same = account::book_owner_check(c, owner); !same) return tl::unexpected(same.error());
  return one_member("client_key", std::move(shown));
}

}  // namespace

asio::awaitable<AccountAnswer> book_open(Account& a) {
  AccountAnswer out = co_await gated(a, [](Client c) { return open_step(std::move(c)); }, as_is);
  co_return out;
}

asio::awaitable<AccountAnswer> book_status(Account& a, std::string owner) {
  AccountAnswer out = co_await gated(a, [&](Client c) { return status_step(std::move(c), std::move(owner)); }, as_is);
  co_return out;
}

asio::awaitable<AccountAnswer> book_load(Account& a, std::string owner) {
  AccountAnswer out = co_await gated(a, [&](Client c) { return load_step(std::move(c), std::move(owner)); }, as_is);
  co_return out;
}

asio::awaitable<AccountAnswer> book_save(Account& a, std::string owner, int64_t expected, json::Value book) {
  AccountAnswer out = co_await gated(
      a, [&](Client c) { return save_step(std::move(c), std::move(owner), expected, std::move(book)); }, as_is);
  co_return out;
}

asio::awaitable<AccountAnswer> book_setup(Account& a, std::string owner) {
  AccountAnswer out = co_await gated(a, [&](Client c) { return setup_step(std::move(c), std::move(owner)); }, as_is);
  co_return out;
}

asio::awaitable<AccountAnswer> book_new_recovery(Account& a, std::string owner) {
  AccountAnswer out =
      co_await gated(a, [&](Client c) { return new_recovery_step(std::move(c), std::move(owner)); }, as_is);
  co_return out;
}

asio::awaitable<AccountAnswer> book_recover(Account& a, std::string owner, std::string key) {
  AccountAnswer out = co_await gated(
      a, [&](Client c) { return recover_step(std::move(c), std::move(owner), std::move(key)); }, as_is);
  forget(key);  // when the gate refused, the step never took it
  co_return out;
}

asio::awaitable<AccountAnswer> book_recovery_key(Account& a, std::string owner) {
  AccountAnswer out =
      co_await gated(a, [&](Client c) { return recovery_key_step(std::move(c), std::move(owner)); }, as_is);
  co_return out;
}

asio::awaitable<AccountAnswer> book_recovery_key_saved(Account& a, std::string owner, std::string key) {
  AccountAnswer out = co_await gated(
      a, [&](Client c) { return recovery_key_saved_step(std::move(c), std::move(owner), std::move(key)); }, as_is);
  forget(key);
  co_return out;
}

asio::awaitable<AccountAnswer> book_viewer_key(Account& a, std::string owner, ViewerKeySource source) {
  AccountAnswer out = json::Value();
  auto client = account_require_client(a);
  if (!client) out = tl::unexpected(std::move(client.error()));
  else out = account_command_value(viewer_key_step(**client, owner, source));
  co_return out;
}

}  // namespace quil::desktop
