#include "quil/desktop/account/qr_commands.h"

#include <algorithm>
#include <chrono>

#include "quil/account/api.h"
#include "quil/account/book.h"
#include "quil/account/book_session.h"
#include "quil/account/qr.h"
#include "quil/account/qr_book.h"
#include "quil/base/clock.h"
#include "quil/base/secure.h"
#include "quil/records/account/book.h"
#include "quil/records/account/tokens.h"
#include "command_frame.h"

namespace quil::desktop {

namespace {

using frame::Client;
using frame::error_of;
using frame::gated;
using frame::Outcome;

constexpr std::string_view kCapabilitiesPath = "/v1/auth/qr/capabilities";
constexpr std::string_view kBookPath = "/v1/address-book";
constexpr std::string_view kLogoutPath = "/v1/auth/logout";
// The capabilities are asked outside the account client, with a shorter limit than its requests.
constexpr std::chrono::milliseconds kCapabilitiesTimeout{10'000};

std::string attempt_path(std::string_view challenge, std::string_view step = {}) {
  std::string p = "/v1/auth/qr/" + account::api_path_value(challenge);
  if (!step.empty()) p += "/" + std::string(step);
  return p;
}

std::string text_of(const SecretBytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

void wipe(std::string& s) {
  secure_zero(s.data(), s.size());
  s.clear();
}

json::Value capabilities_value(const account::qr::Capabilities& c) { return account::qr::qr_capabilities_to_value(c); }

// Ends the session of `access_token` on the server; the outcome changes nothing here.
// The token is a bearer credential: as the live lane's requests do, the request gets a copy and this
// one is wiped once it is sent.
asio::awaitable<void> logout(account::AccountClient& c, std::string access_token) {
  tl::expected<void, account::AccountError> ended = co_await account::api_send_expect_empty(
      c.api, "POST", std::string(kLogoutPath), std::nullopt, access_token);
  wipe(access_token);
  (void)ended;
}

// ---- the new computer

asio::awaitable<Outcome> capabilities_step(const account::ApiSettings& api) {
  Outcome out = tl::unexpected(account::account_error_network());
  std::optional<std::string> base = config_api_base_url();
  if (!base) {
    out = capabilities_value({false, false, 60});
  } else {
    http::ClientSettings s;
    s.user_agent = account::api_user_agent(kAppVersion);
    s.total_timeout = kCapabilitiesTimeout;
    s.ca_file = api.ca_file;
    auto client = http::HttpClient::create(std::move(s));
    if (client) {
      // No proof of possession and no token: nothing of this device is shown before a sign-in.
      // A named request: g++ 12 destroys a braced temporary in a co_await's arguments twice.
      http::Request get{"GET", *base + std::string(kCapabilitiesPath), {}, std::nullopt};
      auto reply = co_await client->send(std::move(get));
      if (reply && (reply->status() < 200 || reply->status() > 299)) {
        out = tl::unexpected(error_of("unavailable"));
      } else if (reply) {
        auto body = co_await reply->read_all();
        if (body) {
          auto caps = account::qr::qr_capabilities_from_json(*body);
          if (caps) out = capabilities_value(*caps);
        }
      }
    }
  }
  co_return out;
}

asio::awaitable<Outcome> status_step(Client c, std::string request) {
  Outcome out = tl::unexpected(error_of("expired"));
  auto snap = account::qr_pending_snapshot(*c, request);
  if (snap && account::qr_session_matches(*c, snap->first_id, snap->second_id, snap->generation)) {
    tl::expected<account::qr::Status, account::AccountError> st =
        co_await account::api_get_json(c->api, "GET", attempt_path(*snap->server_id), std::nullopt, std::nullopt,
                                       [](std::string_view s) { return account::qr::qr_status_from_json(s); });
    bool abandon = false;
    if (!st) {
      out = tl::unexpected(std::move(st.error()));
      abandon = true;
    } else if (!account::qr_session_matches(*c, snap->first_id, snap->second_id, snap->generation)) {
      out = tl::unexpected(error_of("expired"));
    } else {
      abandon = st->state == "expired" || st->state == "cancelled";
      out = account::qr::qr_status_to_value(*st);
    }
    if (abandon) co_await account::qr_abandon(*c, std::move(*snap), std::nullopt);
  }
  co_return out;
}

asio::awaitable<Outcome> cancel_step(Client c, std::string request) {
  std::optional<account::QrSignIn> taken;
  {
    // The session lock first, as every writer of the slot: a finish adopting meanwhile is either
    // wholly before this (the record is finished) or wholly after (the record is gone).
    auto held = c->session.lock();
    auto slot = c->qr.lock();
    if (slot->pending && slot->pending->first_id == request) {
      taken = std::move(slot->pending);
      slot->pending.reset();
    }
  }
  if (taken) {
    const account::QrFlow* f = account::qr_flow(*taken);
    if (f && f->finished) {
      // The adoption moved the generation on by exactly one; a session installed later is left alone.
      // The one undone here is ended on the server too, with its own token, not merely forgotten.
      const uint64_t adopted = taken->generation + 1;
      tl::expected<std::string, account::AccountError> token = co_await account::client_access_token(*c, adopted);
      if (account::client_sign_out_if_current(*c, adopted) && token) co_await logout(*c, std::move(*token));
    }
    if (taken->server_id) co_await account::qr_cancel_request(*c, *taken->server_id);
  }
  co_return Outcome(json::Value());
}


// ---- the approving computer

// After the inspect request: the same session still, the account and scope, the checks of the book
// kind against the scanned text and this device, then the approval stored under the session lock.
Outcome inspect_settle(account::AccountClient& c, uint64_t g, const account::Payload& payload, std::string_view scope,
                       tl::expected<account::qr::Preview, account::AccountError> preview) {
  if (!preview) return tl::unexpected(std::move(preview.error()));
  auto now = account::client_session_generation(c);
  if (!now) return tl::unexpected(now.error());
  if (*now != g) return tl::unexpected(error_of("unauthorized"));
  const std::optional<std::string> account_id = *c.owner.lock();
  auto proof = account::qr_preview_accept(*preview, account_id, scope, payload,
                                          account::device_jwk_thumbprint(*c.api.identity));
  if (!proof) return tl::unexpected(proof.error());
  account::QrApproval approval{preview->owner, payload.challenge, payload.scan_token, preview->preview, std::nullopt, g};
  if (*proof) {
    auto secret = account::qr_hex32_decode(payload.secret.view());
    auto wrap = account::qr_base64_decode(payload.target_wrap_key);
    if (!secret || !wrap) return tl::unexpected(error_of("invalid-code"));
    approval.book = account::QrApprovalBook{std::move(**proof), *secret, *wrap};
  }
  auto held = account::events_check_generation(c, g);
  if (!held) return tl::unexpected(held.error());
  account::qr_store_approval(c, std::move(approval));
  return account::qr::qr_preview_to_value(*preview);
}

asio::awaitable<Outcome> inspect_step(Client c, std::string text) {
  Outcome out = tl::unexpected(error_of("invalid-code"));
  auto payload = account::qr_parse_payload(c->api.base, text);
  wipe(text);  // the book kind carries the QR secret
  tl::expected<uint64_t, account::AccountError> g = tl::unexpected(error_of("invalid-code"));
  if (payload) g = account::client_session_generation(*c);
  if (payload && !g) out = tl::unexpected(std::move(g.error()));
  if (payload && g) {
    tl::expected<std::string, account::AccountError> token = co_await account::client_access_token(*c, *g);
    const std::string scope(account::qr_inspect_scope(*payload));
    tl::expected<void, account::AccountError> keys;
    if (!token) {
      out = tl::unexpected(std::move(token.error()));
    } else if (scope == account::qr::kScopeBook) {
      // Only whether this device holds the book key and a signed-in owner; nothing is kept.
      auto s = account::book_session_keys(*c, *g);
      if (!s) out = tl::unexpected(std::move(s.error()));
      keys = s.map([](const account::BookSession&) {});
    }
    if (token && keys) {
      json::Value body = json::Object{};
      body.set("scan_token", payload->scan_token);
      body.set("scope", scope);
      tl::expected<account::qr::Preview, account::AccountError> preview = co_await account::api_get_json(
          c->api, "POST", attempt_path(payload->challenge, "inspect"), json::to_text(body), std::move(*token),
          [](std::string_view t) { return account::qr::qr_preview_from_json(t); });
      out = inspect_settle(*c, *g, *payload, scope, std::move(preview));
    }
  }
  co_return out;
}

// Before the confirm request: the session of the inspection, and for the book kind the key wrapped
// to the new computer, the version this device knows and the receipt MAC. Answers the "book" member.
tl::expected<json::Value, account::AccountError> confirm_book(account::AccountClient& c, const account::QrApproval& a) {
  auto g = account::client_session_generation(c);
  if (!g) return tl::unexpected(g.error());
  if (*g != a.generation) return tl::unexpected(error_of("unauthorized"));
  if (!a.book) return json::Value();
  auto s = account::book_session_keys(c, a.generation);
  if (!s) return tl::unexpected(s.error());
  if (s->account_id != a.book->proof.account_id) return tl::unexpected(error_of("unauthorized"));
  int64_t version = 0;
  {
    auto held = account::events_check_generation(c, a.generation);
    if (!held) return tl::unexpected(held.error());
    if (auto same = account::book_key_continuity(c, s->account_id, s->book_key.span(), false, 0); !same)
      return tl::unexpected(same.error());
    auto known = account::book_known_version(c, s->account_id);
    if (!known) return tl::unexpected(error_of("damaged"));
    version = *known;
  }
  account::Proof proof = a.book->proof;
  if (auto done = account::qr_proof_complete(proof, s->book_key.span(), version, a.book->qr_secret.span(),
                                             c.api.base, a.request);
      !done)
    return tl::unexpected(done.error());
  return account::proof_to_json_value(proof);
}

asio::awaitable<Outcome> confirm_step(Client c, std::string owner) {
  Outcome out = tl::unexpected(error_of("expired"));
  std::optional<account::QrApproval> approval = account::qr_pending_approval(*c, owner);
  if (approval) {
    tl::expected<std::string, account::AccountError> token = co_await account::client_access_token(*c, approval->generation);
    auto book = token ? confirm_book(*c, *approval) : tl::expected<json::Value, account::AccountError>(json::Value());
    if (!token) {
      out = tl::unexpected(std::move(token.error()));
    } else if (!book) {
      out = tl::unexpected(std::move(book.error()));
    } else {
      json::Value body = json::Object{};
      body.set("scan_token", approval->scan_token);
      body.set("preview", approval->preview);
      body.set("book", std::move(*book));
      // The reply's body is not read: any 2xx approves.
      tl::expected<void, account::AccountError> sent = co_await account::api_send_expect_empty(
          c->api, "POST", attempt_path(approval->request, "confirm"), json::to_text(body), std::move(*token));
      auto g = account::client_session_generation(*c);
      if (!sent) out = tl::unexpected(std::move(sent.error()));
      else if (!g) out = tl::unexpected(std::move(g.error()));
      else if (*g != approval->generation) out = tl::unexpected(error_of("unauthorized"));
      else out = json::Value();
    }
  }
  // Whatever happened, this approval is spent: the person scans again.
  (void)account::qr_take_pending(*c, owner);
  co_return out;
}

// ---- the completion on the new computer

// The address book checked with the new session before anything is installed: the hand-over's key
// must open a book at least as new as this device and the approver know.
tl::expected<account::BookKeyArg, account::AccountError> book_check(
    const account::Key32& key, std::string_view account_id, int64_t required,
    tl::expected<account::BookBody, account::AccountError> body) {
  if (!body) {
    if (body.error().kind == "not-found" && required == 0) return account::BookKeyArg{key, 0};
    return tl::unexpected(std::move(body.error()));
  }
  if (body->version < required) return tl::unexpected(error_of("damaged"));
  auto opened = account::crypto_book_open(key.span(), account_id, body->version, body->blob);
  if (!opened) return tl::unexpected(error_of("damaged"));
  if (!json::parse(opened->view())) return tl::unexpected(error_of("damaged"));
  return account::BookKeyArg{key, body->version};
}

using HandOver = tl::expected<std::optional<account::BookKeyArg>, account::AccountError>;

asio::awaitable<HandOver> hand_over(Client c, const account::QrSignIn& snap, const account::Tokens& tokens) {
  HandOver out = std::optional<account::BookKeyArg>();
  const account::QrFlow& f = *account::qr_flow(snap);
  account::QrPendingSignIn pending{c->api.base,  *snap.server_id, f.book_key.has_value(),
                                   f.book_key.value_or(account::Key32()), snap.second_id, f.expires_at,
                                   f.scan_hash};
  tl::expected<std::optional<account::Key32>, account::AccountError> key =
      account::qr_proof_check(tokens.qr_book, tokens.me.id, pending, *c->api.identity);
  if (!key) {
    out = tl::unexpected(std::move(key.error()));
  } else if (*key) {
    auto known = account::book_known_version(*c, tokens.me.id);
    if (!known) {
      out = tl::unexpected(std::move(known.error()));
    } else {
      const int64_t required = std::max(*known, tokens.qr_book->book_version);
      tl::expected<account::BookBody, account::AccountError> body = co_await account::api_get_json(
          c->api, "GET", std::string(kBookPath), std::nullopt, text_of(tokens.access_token),
          [](std::string_view t) { return account::book_body_from_json(t); });
      out = book_check(**key, tokens.me.id, required, std::move(body)).map([](account::BookKeyArg&& a) {
        return std::optional<account::BookKeyArg>(std::move(a));
      });
    }
  }
  co_return out;
}

// Under the session lock: the attempt still the one snapped, unfinished and in time, then the session
// installed and the record marked as finished.
Outcome adopt(account::AccountClient& c, const account::QrSignIn& snap, const account::Tokens& tokens,
              std::optional<account::BookKeyArg> handed) {
  auto held = c.session.lock();
  auto same = [&](const std::optional<account::QrSignIn>& r) {
    return r && r->first_id == snap.first_id && r->second_id == snap.second_id && account::qr_flow(*r);
  };
  {
    auto slot = c.qr.lock();
    if (!same(slot->pending) || account::qr_flow(*slot->pending)->finished ||
        mono_us() >= account::qr_flow(*slot->pending)->deadline_us)
      return tl::unexpected(error_of("expired"));
  }
  auto me = account::client_adopt_sign_in(c, snap.generation, held, tokens, std::move(handed));
  if (!me) return tl::unexpected(me.error());
  snap.finished->store(true);
  {
    auto slot = c.qr.lock();
    if (same(slot->pending)) {
      account::QrFlow* f = account::qr_flow(*slot->pending);
      f->finished = true;
      f->book_key.reset();
    }
  }
  json::Value v = json::Object{};
  v.set("me", account::me_to_json_value(*me));
  return v;
}

asio::awaitable<Outcome> finish_step(Client c, std::string request) {
  Outcome out = tl::unexpected(error_of("expired"));
  account::AsyncLock::Guard finishing = co_await c->qr_finish_lock.lock();
  auto snap = account::qr_pending_snapshot(*c, request);
  if (snap) {
    std::optional<account::Tokens> issued;
    const account::QrFlow& f = *account::qr_flow(*snap);
    if (account::qr_session_matches(*c, snap->first_id, snap->second_id, snap->generation) &&
        mono_us() < f.deadline_us) {
      json::Value body = json::Object{};
      body.set("generation", snap->second_id);
      tl::expected<account::Tokens, account::AccountError> tokens = co_await account::api_get_json(
          c->api, "POST", attempt_path(*snap->server_id, "finish"), json::to_text(body), std::nullopt,
          [](std::string_view t) { return account::tokens_from_json(t); });
      if (!tokens) {
        out = tl::unexpected(std::move(tokens.error()));
      } else {
        issued = std::move(*tokens);
        HandOver handed = co_await hand_over(c, *snap, *issued);
        if (!handed) out = tl::unexpected(std::move(handed.error()));
        else out = adopt(*c, *snap, *issued, std::move(*handed));
      }
    }
    if (!out) {
      co_await account::qr_abandon(*c, *snap, std::nullopt);
      // The server opened a session that is not installed here: end it rather than leave it standing.
      if (issued) co_await logout(*c, text_of(issued->access_token));
    }
  }
  finishing.release();
  co_return out;
}

asio::awaitable<Outcome> forget_step(Client c, std::string owner) {
  account::qr_forget_preview(*c, owner);
  co_return Outcome(json::Value());
}

// The gate, then a step with the client and the command's one text argument. A text the gate refused
// is wiped here (a scanned code carries the QR secret); a step that ran took it over.
asio::awaitable<AccountAnswer> gated_step(Account& a, asio::awaitable<Outcome> (*step)(Client, std::string),
                                          std::string arg) {
  AccountAnswer out = co_await gated(a, [&](Client c) { return step(std::move(c), std::move(arg)); }, frame::as_is);
  wipe(arg);
  co_return out;
}

}  // namespace

asio::awaitable<AccountAnswer> auth_qr_capabilities(Account& a) {
  Outcome r = co_await capabilities_step(a.settings.api);
  AccountAnswer out = account_command_value(r);
  co_return out;
}

asio::awaitable<AccountAnswer> auth_qr_start(AccountApp app, std::string request) {
  AccountAnswer out = json::Value();
  auto opened = co_await frame::retried_client(app);
  if (!opened) {
    out = tl::unexpected(std::move(opened.error()));
  } else {
    Client c = std::move(*opened);
    tl::expected<account::qr::Display, account::AccountError> shown =
        co_await account::qr_sign_in_start(*c, std::move(request));
    out = account_command_value(shown.map([](const account::qr::Display& d) { return account::qr::qr_display_to_value(d); }));
  }
  co_return out;
}

asio::awaitable<AccountAnswer> auth_qr_status(Account& a, std::string request) {
  return gated_step(a, status_step, std::move(request));
}

asio::awaitable<AccountAnswer> auth_qr_cancel(Account& a, std::string request) {
  return gated_step(a, cancel_step, std::move(request));
}

asio::awaitable<AccountAnswer> auth_qr_finish(Account& a, std::string request) {
  return gated_step(a, finish_step, std::move(request));
}

asio::awaitable<AccountAnswer> auth_qr_inspect(Account& a, std::string payload) {
  return gated_step(a, inspect_step, std::move(payload));
}

asio::awaitable<AccountAnswer> auth_qr_confirm(Account& a, std::string owner) {
  return gated_step(a, confirm_step, std::move(owner));
}

asio::awaitable<AccountAnswer> auth_qr_forget_preview(Account& a, std::string owner) {
  return gated_step(a, forget_step, std::move(owner));
}

}  // namespace quil::desktop
