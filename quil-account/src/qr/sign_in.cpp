// The new device's start of a QR sign-in and the slot operations both sides of it use.
#include <chrono>

#include "quil/account/qr.h"
#include "quil/account/qr_book.h"
#include "quil/base/base64.h"
#include "quil/base/clock.h"
#include "quil/records/account/device.h"
#include "quil/records/account/payload.h"

namespace quil::account {

namespace {

constexpr std::string_view kCapabilitiesPath = "/v1/auth/qr/capabilities";
constexpr std::string_view kStartPath = "/v1/auth/qr";

AccountError error_kind(std::string_view k) { return account_error_from_kind(k); }

bool same_attempt(const QrSignIn& a, std::string_view request, std::string_view generation) {
  return a.first_id == request && a.second_id == generation;
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Steps before any request: the length check, the captured generation, the new record in the slot.
// Answers the record and the challenge of the record it replaced when that one is to be cancelled.
struct Stored {
  QrSignIn record;
  std::optional<std::string> cancel;
};
tl::expected<Stored, AccountError> start_store(AccountClient& c, const std::string& request) {
  if (request.size() < 16 || request.size() > 128) return tl::unexpected(error_kind("bad-request"));
  auto g = client_session_generation(c);
  if (!g) return tl::unexpected(g.error());
  Stored s;
  s.record.first_id = request;
  s.record.second_id = crypto_random_hex32();
  s.record.generation = *g;
  auto flow = std::make_shared<QrFlow>();
  flow->deadline_us = mono_us() + kQrDeadlineUs;
  flow->book_key = crypto_random_32();
  s.record.flow = flow;
  std::optional<QrSignIn> replaced;
  {
    auto held = events_check_generation(c, *g);
    if (!held) return tl::unexpected(held.error());
    auto slot = c.qr.lock();
    replaced = std::exchange(slot->pending, s.record);
  }
  // A finished record is the session it installed: the server's attempt is spent, nothing to cancel.
  if (replaced) {
    const QrFlow* f = qr_flow(*replaced);
    if (!(f && f->finished) && !replaced->finished->load()) s.cancel = replaced->server_id;
  }
  return s;
}

// Under the session and QR locks: the attempt is still in the slot; without book binding its secret goes.
tl::expected<void, AccountError> keep_after_capabilities(AccountClient& c, const QrSignIn& mine, bool book) {
  auto held = events_check_generation(c, mine.generation);
  if (!held) return tl::unexpected(held.error());
  auto slot = c.qr.lock();
  if (!slot->pending || !same_attempt(*slot->pending, mine.first_id, mine.second_id))
    return tl::unexpected(error_kind("expired"));
  if (!book) {
    if (QrFlow* f = qr_flow(*slot->pending)) f->book_key.reset();
  }
  return {};
}

// The start reply stored in the slot's record, when the attempt is still there, under the same session
// and before its deadline.
bool store_reply(AccountClient& c, const QrSignIn& mine, const qr::Started& started) {
  auto g = client_session_generation(c);
  auto slot = c.qr.lock();
  if (!g || *g != mine.generation || !slot->pending || !same_attempt(*slot->pending, mine.first_id, mine.second_id) ||
      slot->pending->generation != mine.generation)
    return false;
  QrFlow* f = qr_flow(*slot->pending);
  if (!f || mono_us() >= f->deadline_us) return false;
  slot->pending->server_id = started.challenge;
  f->expires_at = started.expires_at;
  f->scan_hash = crypto_sha256(bytes_of(started.scan_token));
  return true;
}

// What the display needs of the slot's record, read once more under the QR lock.
struct ShownParts {
  uint64_t deadline_us = 0;
  std::optional<Key32> book_key;
};
tl::expected<ShownParts, AccountError> shown_parts(AccountClient& c, const QrSignIn& mine) {
  auto slot = c.qr.lock();
  if (!slot->pending || !same_attempt(*slot->pending, mine.first_id, mine.second_id))
    return tl::unexpected(error_kind("expired"));
  const QrFlow* f = qr_flow(*slot->pending);
  if (!f) return tl::unexpected(error_kind("expired"));
  return ShownParts{f->deadline_us, f->book_key};
}

tl::expected<int64_t, AccountError> safe_deadline_ms(uint64_t deadline_us) {
  using std::chrono::microseconds;
  return qr_deadline(MonoInstant(microseconds(deadline_us)), MonoInstant(microseconds(mono_us())),
                     WallInstant(microseconds(wall_us())));
}

// The payload in its declared member order (the QR text's order, not byte order).
std::string payload_text(const AccountClient& c, const qr::Started& started, const QrSignIn& mine,
                         const std::optional<Key32>& book_key) {
  Payload p;
  p.kind = std::string(book_key ? kPayloadKindBook : kPayloadKindSignIn);
  p.origin = c.api.base;
  p.challenge = started.challenge;
  p.scan_token = started.scan_token;
  if (book_key) {
    std::string hex = crypto_hex_encode(book_key->span());
    p.secret = SecretBytes(hex.data(), hex.size());
    secure_zero(hex.data(), hex.size());
    p.target_wrap_key = base64_encode(device_wrap_public_key(*c.api.identity));
    p.generation = mine.second_id;
    p.expires_at = started.expires_at;
  }
  return payload_write_json(p);
}

// Steps 8 on of the start: the requests, the reply stored and the display made.
asio::awaitable<tl::expected<qr::Display, AccountError>> start_requests(AccountClient& c, QrSignIn mine) {
  tl::expected<qr::Display, AccountError> out = tl::unexpected(error_kind("expired"));
  std::optional<std::string> abandon_with;  // set: abandon before answering (the id, or empty: none)
  bool abandon = false;
  if (qr_session_matches(c, mine.first_id, mine.second_id, mine.generation)) {
    tl::expected<qr::Capabilities, AccountError> caps =
        co_await api_get_json(c.api, "GET", std::string(kCapabilitiesPath), std::nullopt, std::nullopt,
                              [](std::string_view s) { return qr::qr_capabilities_from_json(s); });
    if (!caps) {
      out = tl::unexpected(std::move(caps.error()));
      abandon = true;
    } else if (auto kept = keep_after_capabilities(c, mine, caps->book_binding_v1); !kept) {
      out = tl::unexpected(std::move(kept.error()));
    } else {
      json::Value body = json::Object{};
      body.set("device", device_to_json_value(client_device_info(c)));
      body.set("generation", mine.second_id);
      tl::expected<qr::Started, AccountError> started =
          co_await api_get_json(c.api, "POST", std::string(kStartPath), json::to_text(body), std::nullopt,
                                [](std::string_view s) { return qr::qr_started_from_json(s); });
      if (!started) {
        out = tl::unexpected(std::move(started.error()));
        abandon = true;
      } else if (!store_reply(c, mine, *started)) {
        out = tl::unexpected(error_kind("expired"));
        abandon = true;
        abandon_with = started->challenge;
      } else if (auto parts = shown_parts(c, mine); !parts) {
        out = tl::unexpected(std::move(parts.error()));
      } else if (auto ms = safe_deadline_ms(parts->deadline_us); !ms) {
        out = tl::unexpected(std::move(ms.error()));
        abandon = true;
        abandon_with = started->challenge;
      } else {
        out = qr::Display{mine.first_id, payload_text(c, *started, mine, parts->book_key), started->expires_at, *ms};
      }
    }
  }
  if (abandon) co_await qr_abandon(c, std::move(mine), std::move(abandon_with));
  co_return out;
}

}  // namespace

QrFlow* qr_flow(QrSignIn& record) { return static_cast<QrFlow*>(record.flow.get()); }
const QrFlow* qr_flow(const QrSignIn& record) { return static_cast<const QrFlow*>(record.flow.get()); }

asio::awaitable<tl::expected<qr::Display, AccountError>> qr_sign_in_start(AccountClient& c, std::string request) {
  tl::expected<qr::Display, AccountError> out = tl::unexpected(error_kind("expired"));
  tl::expected<Stored, AccountError> stored = start_store(c, request);
  if (!stored) {
    out = tl::unexpected(std::move(stored.error()));
  } else {
    // The replaced attempt is told before this one asks anything.
    if (stored->cancel) co_await qr_cancel_request(c, std::move(*stored->cancel));
    out = co_await start_requests(c, std::move(stored->record));
  }
  co_return out;
}

tl::expected<QrSignIn, AccountError> qr_pending_snapshot(AccountClient& c, std::string_view request) {
  auto slot = c.qr.lock();
  const QrFlow* f = slot->pending ? qr_flow(*slot->pending) : nullptr;
  if (!f || slot->pending->first_id != request || f->finished || !slot->pending->server_id)
    return tl::unexpected(error_kind("expired"));
  QrSignIn copy = *slot->pending;  // the adopted flag stays shared
  copy.flow = std::make_shared<QrFlow>(*f);
  return copy;
}

bool qr_session_matches(AccountClient& c, std::string_view request, std::string_view generation,
                        uint64_t session_generation) {
  auto g = client_session_generation(c);
  if (!g || *g != session_generation) return false;
  auto slot = c.qr.lock();
  return slot->pending && same_attempt(*slot->pending, request, generation) &&
         slot->pending->generation == session_generation;
}

// ---- the approving side

void qr_store_approval(AccountClient& c, QrApproval approval) {
  auto slot = c.qr.lock();
  slot->taken = QrTaken{std::make_shared<QrApproval>(std::move(approval))};
}

namespace {
const QrApproval* approval_named(const QrSlot& slot, std::string_view owner) {
  if (!slot.taken || !slot.taken->record) return nullptr;
  const auto* a = static_cast<const QrApproval*>(slot.taken->record.get());
  return a->owner == owner ? a : nullptr;
}
}  // namespace

std::optional<QrApproval> qr_take_pending(AccountClient& c, std::string_view owner) {
  auto slot = c.qr.lock();
  const QrApproval* a = approval_named(*slot, owner);
  if (!a) return std::nullopt;
  std::optional<QrApproval> out = *a;
  slot->taken.reset();
  return out;
}

std::optional<QrApproval> qr_pending_approval(AccountClient& c, std::string_view owner) {
  auto slot = c.qr.lock();
  const QrApproval* a = approval_named(*slot, owner);
  return a ? std::optional<QrApproval>(*a) : std::nullopt;
}

void qr_forget_preview(AccountClient& c, std::string_view key) {
  auto slot = c.qr.lock();
  if (approval_named(*slot, key)) slot->taken.reset();
}

}  // namespace quil::account
