#include "quil/desktop/account/picture_commands.h"

#include <map>

#include "command_frame.h"
#include "quil/account/api.h"
#include "quil/account/book.h"
#include "quil/account/book_calls.h"
#include "quil/account/book_session.h"
#include "quil/base/atomic_file.h"
#include "quil/base/base64.h"
#include "quil/base/clock.h"
#include "quil/records/account/activity.h"
#include "quil/records/account/book.h"
#include "quil/records/account/problem.h"
#include "quil/records/account/tokens.h"

namespace quil::desktop {

namespace {

using frame::as_is;
using frame::Client;
using frame::error_of;
using frame::gated;
using frame::one_member;
using frame::Outcome;


std::span<const uint8_t> bytes_of(const SecretBytes& s) { return {s.data(), s.size()}; }

// ---- get

// With the session lock held: the picture opened, checked against the hash the book names and, when it
// came from the server, cached. Anything else answers null and leaves nothing cached for the slot.
Outcome get_settle(account::AccountClient& c, const account::BookSession& s, const std::string& slot,
                   const std::string& hash, const std::vector<uint8_t>& sealed, bool from_cache) {
  auto held = account::events_check_generation(c, s.generation);
  if (!held) return tl::unexpected(held.error());
  auto opened = account::pictures_open(s.book_key.span(), s.account_id, slot, sealed);
  if (!opened || account::pictures_content_hash(bytes_of(*opened)) != hash) {
    account::pictures_cache_prune(c, slot);
    return one_member("jpeg", json::Value());
  }
  if (!from_cache) account::pictures_cache_store(c, slot, hash, sealed);
  return one_member("jpeg", base64_encode(bytes_of(*opened)));
}

asio::awaitable<Outcome> get_step(Client c, std::string owner, std::string computer_id, std::string hash) {
  Outcome out = tl::unexpected(account::account_error_network());
  // The hash names a cache file: only a content hash's form is taken.
  tl::expected<account::BookSession, account::AccountError> s =
      account::pictures_hash_text(hash) ? frame::owner_session(*c, owner) : tl::unexpected(error_of("bad-request"));
  if (!s) {
    out = tl::unexpected(std::move(s.error()));
  } else {
    const std::string slot = account::pictures_slot_digest(s->book_key.span(), computer_id);
    std::optional<std::vector<uint8_t>> sealed;
    bool from_cache = false;
    if (auto path = account::pictures_cache_path(*c, slot, hash)) {
      if (auto file = read_file(path->string(), 2 * kPictureMaxBytes)) {
        sealed = std::move(*file);
        from_cache = true;
      }
    }
    bool done = false;
    if (!sealed) {
      tl::expected<std::string, account::AccountError> token = co_await account::client_access_token(*c, s->generation);
      if (!token) {
        out = tl::unexpected(std::move(token.error()));
        done = true;
      } else {
        tl::expected<account::PictureBody, account::AccountError> body = co_await account::api_get_json(
            c->api, "GET", account::pictures_slot_name(slot), std::nullopt, std::move(*token),
            [](std::string_view t) { return account::picture_body_from_json(t); });
        done = true;
        if (body) {
          sealed = std::move(body->blob);
          done = false;
        } else if (body.error().kind == "not-found") {
          out = one_member("jpeg", json::Value());  // no picture in the slot is no error
        } else {
          out = tl::unexpected(std::move(body.error()));
        }
      }
    }
    if (!done) out = get_settle(*c, *s, slot, hash, *sealed, from_cache);
  }
  co_return out;
}

// ---- put and delete

asio::awaitable<Outcome> put_step(Client c, std::string owner, std::string computer_id, std::vector<uint8_t> jpeg) {
  Outcome out = tl::unexpected(account::account_error_network());
  // The owner first, then the size, then the keys.
  tl::expected<uint64_t, account::AccountError> g = account::book_owner_generation(*c, owner);
  tl::expected<account::BookSession, account::AccountError> s = tl::unexpected(account::account_error_network());
  if (!g) s = tl::unexpected(std::move(g.error()));
  else if (jpeg.empty() || jpeg.size() > kPictureMaxBytes) s = tl::unexpected(error_of("too-large"));
  else s = account::book_session_keys(*c, *g);
  if (!s) {
    out = tl::unexpected(std::move(s.error()));
  } else {
    const std::string slot = account::pictures_slot_digest(s->book_key.span(), computer_id);
    const std::vector<uint8_t> sealed = account::pictures_seal(s->book_key.span(), s->account_id, slot, jpeg);
    tl::expected<std::string, account::AccountError> token = co_await account::client_access_token(*c, *g);
    tl::expected<void, account::AccountError> sent = tl::unexpected(account::account_error_network());
    if (!token) {
      sent = tl::unexpected(std::move(token.error()));
    } else {
      sent = co_await account::api_send_expect_empty(c->api, "PUT", account::pictures_slot_name(slot),
                                                      account::picture_body_write(sealed), std::move(*token));
    }
    if (!sent) {
      out = tl::unexpected(std::move(sent.error()));
    } else if (auto held = account::events_check_generation(*c, *g); !held) {
      out = tl::unexpected(held.error());
    } else {
      const std::string hash = account::pictures_content_hash(jpeg);
      account::pictures_cache_store(*c, slot, hash, sealed);
      out = one_member("hash", hash);
    }
  }
  co_return out;
}

asio::awaitable<Outcome> delete_step(Client c, std::string owner, std::string computer_id) {
  Outcome out = tl::unexpected(account::account_error_network());
  tl::expected<account::BookSession, account::AccountError> s = frame::owner_session(*c, owner);
  if (!s) {
    out = tl::unexpected(std::move(s.error()));
  } else {
    const std::string slot = account::pictures_slot_digest(s->book_key.span(), computer_id);
    tl::expected<std::string, account::AccountError> token = co_await account::client_access_token(*c, s->generation);
    tl::expected<void, account::AccountError> sent = tl::unexpected(account::account_error_network());
    if (!token) {
      sent = tl::unexpected(std::move(token.error()));
    } else {
      sent = co_await account::api_send_expect_empty(c->api, "DELETE", account::pictures_slot_name(slot),
                                                      std::nullopt, std::move(*token));
    }
    if (!sent) {
      out = tl::unexpected(std::move(sent.error()));  // the cached copy stays
    } else if (auto held = account::events_check_generation(*c, s->generation); !held) {
      out = tl::unexpected(held.error());
    } else {
      account::pictures_cache_prune(*c, slot);
      out = json::Value(json::Object{});
    }
  }
  co_return out;
}

// ---- presence

// A cached ticket with more than the margin of its life left, else none.
std::optional<std::vector<uint8_t>> cached_ticket(account::AccountClient& c, uint64_t now) {
  auto cache = c.presence.lock();
  const uint64_t margin = std::chrono::duration_cast<std::chrono::microseconds>(kPresenceTicketMargin).count();
  if (*cache && now + margin < (*cache)->expires_us) return (*cache)->ticket;
  return std::nullopt;
}

asio::awaitable<tl::expected<std::vector<uint8_t>, account::AccountError>> fetch_ticket(account::AccountClient& c,
                                                                                       uint64_t started) {
  const uint64_t g = account::events_current_generation(c);
  tl::expected<std::string, account::AccountError> token = co_await account::client_access_token(c, g);
  tl::expected<std::vector<uint8_t>, account::AccountError> out = tl::unexpected(account::account_error_network());
  if (!token) {
    out = tl::unexpected(std::move(token.error()));
  } else {
    tl::expected<account::PresenceTicket, account::AccountError> t = co_await account::api_get_json(
        c.api, "POST", "/v1/network/presence", std::nullopt, std::move(*token),
        [](std::string_view b) { return account::presence_ticket_from_json(b); });
    if (!t) {
      out = tl::unexpected(std::move(t.error()));
    } else if (auto held = account::events_check_generation(c, g); !held) {
      out = tl::unexpected(held.error());
    } else {
      // A lifetime past what the clock can hold is kept as never expiring.
      const uint64_t life_us =
          t->expires_in > UINT64_MAX / 1'000'000 ? UINT64_MAX : t->expires_in * 1'000'000;
      const uint64_t expires = life_us > UINT64_MAX - started ? UINT64_MAX : started + life_us;
      *c.presence.lock() = account::PresenceTicketCache{t->ticket, expires};
      out = std::move(t->ticket);
    }
  }
  co_return out;
}

asio::awaitable<Outcome> presence_step(Client c, std::vector<std::string> ids, PresenceAsk ask) {
  Outcome out = tl::unexpected(account::account_error_network());
  if (ids.empty()) {
    out = one_member("items", json::Array{});  // nothing to ask: no ticket, no datagram
  } else {
    for (int attempt = 0; attempt < 2; ++attempt) {
      const uint64_t started = mono_us();
      std::optional<std::vector<uint8_t>> ticket = cached_ticket(*c, started);
      if (!ticket) {
        tl::expected<std::vector<uint8_t>, account::AccountError> fresh = co_await fetch_ticket(*c, started);
        if (!fresh) {
          out = tl::unexpected(std::move(fresh.error()));
          break;
        }
        ticket = std::move(*fresh);
      }
      tl::expected<std::vector<PresenceSeen>, std::string> seen = co_await ask(std::move(*ticket));
      if (!seen && seen.error() == "denied" && attempt == 0) {
        account::presence_cache_clear(*c);
        continue;
      }
      if (!seen) {
        out = tl::unexpected(error_of(seen.error()));
      } else if (seen->size() != ids.size()) {
        out = tl::unexpected(account::account_error_network());
      } else {
        json::Array items;
        for (size_t i = 0; i < ids.size(); ++i) {
          json::Value item = json::Object{};
          item.set("id", ids[i]);
          item.set("online", (*seen)[i].online);
          item.set("rtt_ms", (*seen)[i].online && (*seen)[i].rtt_ms ? json::Value(uint64_t{*(*seen)[i].rtt_ms})
                                                                    : json::Value());
          items.push_back(std::move(item));
        }
        out = one_member("items", std::move(items));
      }
      break;
    }
  }
  co_return out;
}

// ---- live sessions

asio::awaitable<Outcome> live_step(Client c, std::vector<std::string> computers) {
  Outcome out = tl::unexpected(account::account_error_network());
  tl::expected<account::Key32, account::AccountError> key = account::book_device_key(*c);
  if (!key) {
    out = tl::unexpected(std::move(key.error()));
  } else {
    std::map<std::string, std::string, std::less<>> by_slot;
    for (const std::string& id : computers) by_slot.emplace(account::live_slot_digest(key->span(), id), id);
    tl::expected<account::Marks, account::AccountError> marks = co_await account::client_authorised_json(
        *c, "GET", "/v1/address-book/live", std::nullopt,
        [](std::string_view b) { return account::live_list_from_json(b); });
    if (!marks) {
      out = tl::unexpected(std::move(marks.error()));
    } else {
      json::Array sessions;
      for (const account::LiveSession& s :
           account::live_sessions_from_marks(marks->sessions.value_or(std::vector<account::Mark>{}), by_slot))
        sessions.push_back(account::live_session_to_value(s));
      out = one_member("sessions", std::move(sessions));
    }
  }
  co_return out;
}

}  // namespace

asio::awaitable<AccountAnswer> book_picture_get(Account& a, std::string owner, std::string computer_id,
                                                std::string hash) {
  AccountAnswer out = co_await gated(
      a, [&](Client c) { return get_step(std::move(c), std::move(owner), std::move(computer_id), std::move(hash)); },
      as_is);
  co_return out;
}

asio::awaitable<AccountAnswer> book_picture_put(Account& a, std::string owner, std::string computer_id,
                                                std::string jpeg) {
  AccountAnswer out = json::Value();
  // Strict standard Base64 first: a text that is not one is refused before the account is touched.
  auto bytes = base64_decode(jpeg);
  if (!bytes) {
    out = account_command_value(Outcome(tl::unexpected(error_of("bad-request"))));
  } else {
    out = co_await gated(
        a,
        [&](Client c) { return put_step(std::move(c), std::move(owner), std::move(computer_id), std::move(*bytes)); },
        as_is);
  }
  co_return out;
}

asio::awaitable<AccountAnswer> book_picture_delete(Account& a, std::string owner, std::string computer_id) {
  AccountAnswer out = co_await gated(
      a, [&](Client c) { return delete_step(std::move(c), std::move(owner), std::move(computer_id)); }, as_is);
  co_return out;
}

asio::awaitable<AccountAnswer> presence_query(Account& a, std::vector<std::string> ids, PresenceAsk ask) {
  AccountAnswer out = co_await gated(
      a, [&](Client c) { return presence_step(std::move(c), std::move(ids), std::move(ask)); }, as_is);
  co_return out;
}

asio::awaitable<AccountAnswer> live_list(Account& a, std::vector<std::string> computers) {
  AccountAnswer out =
      co_await gated(a, [&](Client c) { return live_step(std::move(c), std::move(computers)); }, as_is);
  co_return out;
}

}  // namespace quil::desktop
