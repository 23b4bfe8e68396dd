#include "quil/account/assistance_receiver.h"

#include <korvex/engine.h>

#include "quil/account/device_identity.h"
#include "quil/base/hex.h"
#include "quil/base/random.h"
#include "quil/base/secure.h"
#include "quil/platform/http.h"

namespace quil::account {

namespace {

tl::unexpected<AccountError> fail(std::string_view kind) { return tl::unexpected(account_error_from_kind(kind)); }

}  // namespace

tl::expected<std::string, AccountError> api_check_service_address(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.size() > 2048) return fail("damaged");
  // A "?" or "#" anywhere starts a query or a fragment, even an empty one the parser would drop.
  if (text.find_first_of("?#") != std::string_view::npos) return fail("damaged");
  const std::string address(text);
  auto url = http::url_parts(address);
  if (!url || url->user || url->password || url->query || url->fragment) return fail("damaged");
  if (url->scheme != "https" && !(url->scheme == "http" && http::is_loopback_host(url->host))) return fail("damaged");
  return address;
}

tl::expected<ReceiverAssistance, AccountError> assistance_receiver_proof(
    std::string_view service_address, std::string_view version, std::span<const uint8_t, 32> authority_nonce,
    std::span<const uint8_t, 32> host_key, std::string_view name, std::string_view platform, ApiSettings settings) {
  if (!assistance_name_platform_valid(name, platform)) return fail("bad-request");
  auto address = api_check_service_address(service_address);
  if (!address) return tl::unexpected(address.error());

  auto identity = std::make_shared<const DeviceIdentity>(device_new_identity());
  const std::string jkt = device_jwk_thumbprint(*identity);
  auto connection = api_http_client(*address, identity, version, std::move(settings));
  if (!connection) return fail("network");

  ReceiverAssistance st{std::move(*connection), std::move(*address), std::string(name), std::string(platform)};
  std::copy(authority_nonce.begin(), authority_nonce.end(), st.authority_nonce.begin());
  std::copy(host_key.begin(), host_key.end(), st.host_key.begin());
  random_bytes(st.discovery_secret.data(), st.discovery_secret.size());
  random_bytes(st.report_capability.data(), st.report_capability.size());
  const auto discovery_hash = sha256(st.discovery_secret);
  const auto report_hash = sha256(st.report_capability);
  st.statement = assistance_receiver_statement({st.service_address, jkt, st.authority_nonce, st.host_key,
                                                discovery_hash, report_hash, st.name, st.platform});
  return st;
}

tl::expected<ReceiverAssistance, AccountError> assistance_check_signed_record(ReceiverAssistance st,
                                                                              std::span<const uint8_t> signature) {
  // On failure `st` goes out of scope here, wiping its secrets.
  if (!assistance_verify_signature(st.host_key, st.statement, signature)) return fail("damaged");
  std::copy(signature.begin(), signature.end(), st.signature.begin());
  return st;
}

tl::expected<ReceiverAssistance, AccountError> assistance_receiver_sign(
    std::string_view service_address, std::string_view version, std::span<const uint8_t, 32> authority_nonce,
    std::span<const uint8_t, 32> host_key, std::string_view name, std::string_view platform,
    const std::string& identity_dir, ApiSettings settings) {
  auto st = assistance_receiver_proof(service_address, version, authority_nonce, host_key, name, platform,
                                      std::move(settings));
  if (!st) return st;
  uint8_t signature[64];
  if (identity_sign(identity_dir.c_str(), st->statement.data(), st->statement.size(), signature) != 0)
    return fail("native-proof");
  return assistance_check_signed_record(std::move(*st), signature);
}

std::string assistance_create_body(const ReceiverAssistance& st) {
  const std::string nonce = hex_encode(st.authority_nonce), host_key = hex_encode(st.host_key);
  std::string discovery = hex_encode(st.discovery_secret.span());
  const std::string report_hash = hex_encode(sha256(st.report_capability));
  std::string body = assistance_create_body_write(
      {nonce, host_key, discovery, report_hash, st.name, st.platform, st.signature});
  secure_zero(discovery.data(), discovery.size());
  return body;
}

tl::expected<std::reference_wrapper<const Created>, AccountError> assistance_claim_ref(const ReceiverAssistance& st) {
  if (!st.held) return fail("not-found");
  return std::cref(*st.held);
}

tl::expected<std::reference_wrapper<const HeldClaim>, AccountError> assistance_claim_check(
    const ReceiverAssistance& st, const HeldClaim& claim) {
  if (!st.held) return fail("not-found");
  if (claim.id != st.held->id || claim.authority_nonce != st.authority_nonce || claim.host_key != st.host_key)
    return fail("damaged");
  return std::cref(claim);
}

tl::expected<bool, AccountError> assistance_match_record(const ReadyWire& r, std::string_view id,
                                                         std::string_view claim_id, int64_t expires_at, int64_t now) {
  if (r.id != id || r.claim_id != claim_id || r.expires_at != expires_at) return fail("damaged");
  if (now >= r.expires_at) return fail("expired");
  return r.ready;
}

tl::expected<bool, AccountError> assistance_match_record(const ReadyWire& r, std::string_view id,
                                                         std::string_view claim_id, int64_t expires_at) {
  if (r.id != id || r.claim_id != claim_id || r.expires_at != expires_at) return fail("damaged");
  auto now = crypto_unix_now();
  if (!now) return tl::unexpected(now.error());
  return assistance_match_record(r, id, claim_id, expires_at, *now);
}

std::string assistance_report_body(const ReceiverAssistance& st, const ReportDraft& draft, std::string_view claimed) {
  std::string cap = hex_encode(st.report_capability.span());
  std::string body = assistance_report_body_write({draft.claim_id, draft.report_id, cap, claimed, draft.details});
  secure_zero(cap.data(), cap.size());
  return body;
}

std::string assistance_uuid_v4(std::span<const uint8_t, 16> in) {
  std::array<uint8_t, 16> b;
  std::copy(in.begin(), in.end(), b.begin());
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string h = hex_encode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

tl::expected<ReportDraft, AccountError> assistance_report_draft(const ReceiverAssistance& st, const HeldClaim& claim,
                                                                uint32_t category, std::string_view details) {
  auto checked = assistance_claim_check(st, claim);
  if (!checked) return tl::unexpected(checked.error());
  if (details.size() > kReportDetailsMax) return fail("bad-request");
  std::array<uint8_t, 16> random{};
  random_bytes(random.data(), random.size());
  return ReportDraft{claim.id, claim.claim_id, assistance_uuid_v4(random), std::string(details), st.authority_nonce,
                     category};
}

}  // namespace quil::account
