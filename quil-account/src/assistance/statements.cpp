#include <algorithm>
#include <cstring>

#include "quil/account/api.h"
#include "quil/account/assistance.h"
#include "quil/account/crypto.h"
#include "quil/base/clock.h"
#include "quil/base/hex.h"
#include "quil/records/host/assistance_labels.h"
#include "quil/records/host/assistance_wire.h"
#include "quil/records/host/signatures.h"

namespace quil::account {

namespace {

template <size_t N>
tl::expected<std::array<uint8_t, N>, AccountError> hex_fixed(std::string_view text) {
  std::array<uint8_t, N> out{};
  if (!hex_decode_into(text, out)) return tl::unexpected(account_error_damaged());
  return out;
}

std::span<const uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

tl::expected<std::array<uint8_t, 32>, AccountError> assistance_hex32_decode(std::string_view text) {
  return hex_fixed<32>(text);
}

tl::expected<std::array<uint8_t, 8>, AccountError> assistance_key_id_decode(std::string_view text) {
  return hex_fixed<8>(text);
}

bool assistance_is_uuid(std::string_view t) { return host::assistance_is_uuid(t); }

bool assistance_is_code(std::string_view t) {
  return t.size() == 9 && t[0] == '0' && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool assistance_name_platform_valid(std::string_view name, std::string_view platform) {
  return !name.empty() && name.size() <= 80 && (platform == "macos" || platform == "linux" || platform == "windows");
}

tl::expected<int64_t, AccountError> crypto_unix_now() {
  // The seam's wall clock counts from 1970 and cannot read earlier; a reading too large for a
  // signed count is as untrustworthy as one before 1970.
  const uint64_t s = wall_us() / 1'000'000;
  if (s > static_cast<uint64_t>(INT64_MAX)) return tl::unexpected(account_error_damaged());
  return static_cast<int64_t>(s);
}

tl::expected<uint64_t, AccountError> assistance_deadline(int64_t expires_at) {
  auto now = crypto_unix_now();
  if (!now) return tl::unexpected(now.error());
  if (expires_at <= *now) return tl::unexpected(account_error_from_kind("expired"));
  const uint64_t left = std::min<uint64_t>(static_cast<uint64_t>(expires_at - *now), kAssistanceMaxSeconds);
  return mono_us() + left * 1'000'000;
}

void StatementWriter::bytes(std::span<const uint8_t> item) {
  const auto n = static_cast<uint32_t>(item.size());
  const uint8_t len[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                          static_cast<uint8_t>(n)};
  out_.insert(out_.end(), len, len + 4);
  out_.insert(out_.end(), item.begin(), item.end());
}

void StatementWriter::text(std::string_view item) { bytes(text_bytes(item)); }

void StatementWriter::number(uint64_t n) {
  uint8_t be[8];
  for (int i = 7; i >= 0; --i, n >>= 8) be[i] = static_cast<uint8_t>(n);
  bytes(be);
}

std::vector<uint8_t> assistance_receiver_statement(const ReceiverStatementInput& in) {
  StatementWriter w;
  w.text(host::kAssistanceReceiverLabel);
  w.text(in.service_address);
  w.text(in.jkt);
  w.bytes(in.authority_nonce);
  w.bytes(in.host_key);
  w.bytes(in.discovery_secret_hash);
  w.bytes(in.report_capability_hash);
  w.text(in.name);
  w.text(in.platform);
  w.number(kAssistanceMaxSeconds);
  return w.take();
}

tl::expected<std::vector<uint8_t>, AccountError> assistance_helper_statement(
    std::string_view service_address, const PreviewWire& p, std::span<const uint8_t, 32> viewer_key,
    std::span<const uint8_t, 32> code_digest, std::span<const uint8_t, 32> preview_digest) {
  auto nonce = assistance_hex32_decode(p.authority_nonce);
  if (!nonce) return tl::unexpected(nonce.error());
  auto host_key = assistance_hex32_decode(p.host_key);
  if (!host_key) return tl::unexpected(host_key.error());
  StatementWriter w;
  w.text(host::kAssistanceHelperLabel);
  w.text(service_address);
  w.text(p.id);
  w.bytes(*nonce);
  w.bytes(code_digest);
  w.bytes(preview_digest);
  w.bytes(viewer_key);
  w.text(p.helper_account);
  w.text(p.helper_session);
  w.text(p.helper_jkt);
  w.bytes(*host_key);
  w.number(static_cast<uint64_t>(p.expires_at));
  return w.take();
}

tl::expected<std::vector<uint8_t>, AccountError> assistance_admission_statement(const AdmissionWire& a,
                                                                                std::string_view service_address) {
  auto nonce = assistance_hex32_decode(a.authority_nonce);
  auto host_key = assistance_hex32_decode(a.host_key);
  auto viewer_key = assistance_hex32_decode(a.viewer_key);
  if (!nonce || !host_key || !viewer_key) return tl::unexpected(account_error_damaged());
  StatementWriter w;
  w.text(host::kAssistanceAdmissionLabel);
  w.text(service_address);
  w.text(a.id);
  w.bytes(*nonce);
  w.text(a.claim_id);
  w.bytes(*host_key);
  w.bytes(*viewer_key);
  w.text(a.helper_account);
  w.text(a.helper_session);
  w.text(a.helper_jkt);
  w.text(a.helper_email);
  w.number(static_cast<uint64_t>(a.expires_at));
  w.number(static_cast<uint64_t>(a.approved_at));
  return w.take();
}

tl::expected<void, AccountError> assistance_verify_signature(std::span<const uint8_t, 32> public_key,
                                                             std::span<const uint8_t> message,
                                                             std::span<const uint8_t> signature) {
  if (signature.size() != 64 ||
      !host::ed25519_verify_strict(signature.first<64>(), message, public_key))
    return tl::unexpected(account_error_damaged());
  return {};
}

tl::expected<VerifiedAdmission, AccountError> assistance_verify_admission(const AdmissionWire& a,
                                                                          std::string_view service_address,
                                                                          const HeldClaim& claim,
                                                                          int64_t held_expires_at, int64_t now,
                                                                          std::span<const AssistanceKey> keys) {
  const auto damaged = tl::unexpected(account_error_damaged());
  // 1. The same assistance and claim.
  if (a.id != claim.id || a.claim_id != claim.claim_id) return damaged;
  // 2. The same nonce and keys, decoded in this order.
  const std::pair<const std::string*, const std::array<uint8_t, 32>*> values[] = {
      {&a.authority_nonce, &claim.authority_nonce}, {&a.host_key, &claim.host_key}, {&a.viewer_key, &claim.viewer_key}};
  for (const auto& [text, held] : values) {
    auto v = assistance_hex32_decode(*text);
    if (!v || *v != *held) return damaged;
  }
  // 3. The same helper.
  if (a.helper_account != claim.helper_account || a.helper_session != claim.helper_auth_session ||
      a.helper_jkt != claim.helper_jkt)
    return damaged;
  // 4. Times and the e-mail; a minute of clock difference is tolerated on the approval time.
  if (a.approved_at < 1 || now >= held_expires_at || a.expires_at != held_expires_at ||
      a.helper_email != claim.helper_email || a.approved_at - 60 > now || a.approved_at >= held_expires_at)
    return damaged;
  // 5. and 6. The first key with that id, and only that one: its digest must name it.
  auto key_id = assistance_key_id_decode(a.key_id);
  if (!key_id) return damaged;
  auto key = std::find_if(keys.begin(), keys.end(), [&](const AssistanceKey& k) { return k.first == *key_id; });
  if (key == keys.end()) return damaged;
  const auto digest = sha256(key->second);
  if (!std::equal(key_id->begin(), key_id->end(), digest.begin())) return damaged;
  // 7. The signature over the statement rebuilt with our own service address.
  auto statement = assistance_admission_statement(a, service_address);
  if (!statement) return damaged;
  if (!assistance_verify_signature(key->second, *statement, a.signature)) return damaged;
  VerifiedAdmission v{claim, std::move(*statement), a.expires_at, a.approved_at, {}, *key_id};
  std::copy(a.signature.begin(), a.signature.end(), v.signature.begin());
  return v;
}

}  // namespace quil::account
