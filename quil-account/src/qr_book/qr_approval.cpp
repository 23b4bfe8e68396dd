#include "quil/account/qr_approval.h"

#include <algorithm>

#include "quil/account/qr_book.h"

namespace quil::account {

namespace {

AccountError kind(std::string_view k) { return account_error_from_kind(k); }

bool length_within(std::string_view s, size_t lo, size_t hi) { return s.size() >= lo && s.size() <= hi; }

bool challenge_form(std::string_view s) {
  return s.size() == 36 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
         });
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

tl::expected<Payload, AccountError> qr_payload_check(std::string_view text, std::string_view service) {
  if (text.size() > kMaxPayloadBytes) return tl::unexpected(kind("invalid-code"));
  auto read = qr_payload_from_json(text);
  if (!read) return tl::unexpected(kind("invalid-code"));
  Payload& p = *read;
  const bool book = p.kind == kPayloadKindBook;
  if ((!book && p.kind != kPayloadKindSignIn) || p.origin != service || !challenge_form(p.challenge) ||
      !length_within(p.scan_token, 32, 128))
    return tl::unexpected(kind("invalid-code"));
  if (book) {
    if (!qr_hex32_decode(p.secret.view()) || !qr_base64_decode(p.target_wrap_key) ||
        !length_within(p.generation, 24, 128) || !length_within(p.expires_at, 20, 64))
      return tl::unexpected(kind("invalid-code"));
  }
  return std::move(p);
}

std::string_view qr_inspect_scope(const Payload& payload) {
  return payload.kind == kPayloadKindBook ? qr::kScopeBook : qr::kScopeSignIn;
}

tl::expected<std::optional<Proof>, AccountError> qr_preview_accept(qr::Preview& preview,
                                                                   std::optional<std::string_view> account_id,
                                                                   std::string_view scope, const Payload& payload,
                                                                   std::string_view own_jkt) {
  if (!account_id || preview.account_id != *account_id || preview.scope != scope)
    return tl::unexpected(kind("unauthorized"));
  std::optional<Proof> proof;
  if (scope == qr::kScopeBook) {
    auto wrap_key = qr_base64_decode(payload.target_wrap_key);
    if (!wrap_key) return tl::unexpected(wrap_key.error());
    const bool same_key = preview.target_wrap_key.size() == 32 &&
                          std::equal(wrap_key->begin(), wrap_key->end(), preview.target_wrap_key.begin());
    if (preview.generation != payload.generation || preview.expires_at != payload.expires_at || !same_key ||
        preview.scan_hash != crypto_sha256(bytes_of(payload.scan_token)) || preview.target_jkt.empty() ||
        preview.approver_session.empty() || preview.approver_device.empty() || preview.approver_jkt != own_jkt)
      return tl::unexpected(kind("damaged"));
    if (auto secret = qr_hex32_decode(payload.secret.view()); !secret) return tl::unexpected(secret.error());
    Proof& p = proof.emplace();
    p.scope = std::string(kProofScope);
    p.account_id = preview.account_id;
    p.approver_session = preview.approver_session;
    p.approver_device = preview.approver_device;
    p.approver_jkt = preview.approver_jkt;
    p.target_jkt = preview.target_jkt;
    p.target_wrap_key.assign(wrap_key->begin(), wrap_key->end());
    p.generation = preview.generation;
    p.expires_at = preview.expires_at;
    p.scan_hash = preview.scan_hash;
    p.preview_hash = crypto_sha256(bytes_of(preview.preview));
  }
  // Whatever the server sent as owner is dropped: the front end names the approval by our own handle.
  preview.owner = crypto_random_hex32();
  return proof;
}

tl::expected<void, AccountError> qr_proof_complete(Proof& proof, std::span<const uint8_t, 32> book_key,
                                                   int64_t book_version, std::span<const uint8_t, 32> secret,
                                                   std::string_view service, std::string_view request_id) {
  if (proof.target_wrap_key.size() != 32) return tl::unexpected(kind("damaged"));
  auto wrapped = crypto_wrap_key(book_key, std::span<const uint8_t, 32>(proof.target_wrap_key.data(), 32));
  if (!wrapped) return tl::unexpected(kind("damaged"));
  proof.book_version = book_version;
  proof.wrapped_key = std::move(*wrapped);
  qr_receipt_mac(proof, secret, service, request_id);
  return {};
}

tl::expected<std::optional<Key32>, AccountError> qr_proof_check(const std::optional<Proof>& proof,
                                                                std::string_view me_id,
                                                                const QrPendingSignIn& pending,
                                                                const DeviceIdentity& identity) {
  const auto damaged = tl::unexpected(kind("damaged"));
  if (proof.has_value() != pending.book) return damaged;
  if (!proof) return std::optional<Key32>{};
  const Proof& p = *proof;
  // Nothing below reads the wrapped key before the MAC has verified.
  if (!qr_book_open(p, pending.secret, pending.service, pending.challenge)) return damaged;
  if (p.account_id != me_id || p.target_jkt != device_jwk_thumbprint(identity)) return damaged;
  const auto own_wrap = device_wrap_public_key(identity);
  if (!std::equal(own_wrap.begin(), own_wrap.end(), p.target_wrap_key.begin(), p.target_wrap_key.end()))
    return damaged;
  if (p.generation != pending.generation || p.expires_at != pending.expires_at || p.scan_hash != pending.scan_hash)
    return damaged;
  auto key = crypto_unwrap_key(identity.wrap_secret(), p.wrapped_key);
  if (!key) return damaged;
  return std::optional<Key32>(std::move(*key));
}

}  // namespace quil::account
