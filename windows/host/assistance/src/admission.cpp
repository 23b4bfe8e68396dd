#include "quil/host/assistance/admission.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "quil/base/json/read.h"
#include "quil/desktop/engine/host_ticket.h"
#include "quil/host/commands.h"
#include "quil/records/host/assistance_labels.h"
#include "quil/records/host/signatures.h"

namespace quil::host {

namespace {

const std::string kStale = "assistance-stale";

std::array<uint8_t, 32> sha256(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
  return out;
}

std::string_view as_text(std::span<const uint8_t> f) { return {reinterpret_cast<const char*>(f.data()), f.size()}; }

bool equals(std::span<const uint8_t> f, std::span<const uint8_t> want) {
  return f.size() == want.size() && std::equal(f.begin(), f.end(), want.begin());
}
bool equals(std::span<const uint8_t> f, std::string_view want) { return as_text(f) == want; }

uint64_t be64(std::span<const uint8_t> f) {
  uint64_t v = 0;
  for (uint8_t b : f) v = (v << 8) | b;
  return v;
}

bool thumbprint_ok(std::span<const uint8_t> f) {
  return !f.empty() && f.size() <= 128 && std::all_of(f.begin(), f.end(), [](uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The host's number: the dialled one, else the id text as an unsigned decimal with an optional "+".
std::optional<uint64_t> host_number(const RequestInfo& r, std::string_view host_id) {
  if (r.dialed != 0) return r.dialed;
  return plus_decimal_u64(host_id);
}

// The incoming request checks: the request's ticket verified against the assistance's keys, then
// `decide` with the gate, the viewer key and the ticket, all under the "assistance" lock (the gate's
// lock is only ever taken inside it).
template <class Decide>
bool with_helper_ticket(AssistanceState& s, const RequestInfo& r, std::string_view host_id, uint64_t now_s,
                        uint64_t now_us, Decide decide) {
  if (r.password_login) return false;
  if (!assistance_heartbeat_check(s, now_us)) return false;
  std::lock_guard lk(s.lock);
  if (!s.gate) return false;
  auto number = host_number(r, host_id);
  if (!number) return false;
  const auto signed_len = static_cast<int32_t>(r.extra_len);
  const size_t len = signed_len < 0 ? 0 : std::min<size_t>(static_cast<size_t>(signed_len), sizeof r.extra_data);
  Key32 viewer{};
  std::memcpy(viewer.data(), r.viewer_key, viewer.size());
  auto t = ticket_verify_host({r.extra_data, len}, s.keys, *number, viewer, now_s);
  if (!t) return false;
  return decide(*s.gate, viewer, *t);
}

}  // namespace

tl::expected<std::vector<std::span<const uint8_t>>, std::string> assistance_split_fields(
    std::span<const uint8_t> bytes, size_t count) {
  if (bytes.empty() || bytes.size() > 4096) return tl::unexpected(kStale);
  std::vector<std::span<const uint8_t>> out;
  size_t at = 0;
  while (at < bytes.size()) {
    if (out.size() == count || bytes.size() - at < 4) return tl::unexpected(kStale);
    const size_t n = static_cast<size_t>(be64(bytes.subspan(at, 4)));
    at += 4;
    if (n > bytes.size() - at) return tl::unexpected(kStale);
    out.push_back(bytes.subspan(at, n));
    at += n;
  }
  if (out.size() != count) return tl::unexpected(kStale);
  return out;
}

GateClaim assistance_claim_summary(const Claim& c) { return {c.claim_id, c.helper_email, c.viewer_key}; }

bool assistance_public_key_decode(std::span<const uint8_t, 32> key) {
  return crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

std::optional<std::string> assistance_receiver_check(AssistanceState& s, std::span<const uint8_t> message,
                                                     uint64_t now_us) {
  if (!assistance_heartbeat_check(s, now_us)) return kStale;
  auto f = assistance_split_fields(message, 10);
  if (!f) return kStale;
  const auto& v = *f;
  const std::string_view address = as_text(v[1]);
  const bool address_ok = json::is_valid_utf8(address) && address.size() <= 2048 &&
                          (address.starts_with("https://") || address.starts_with("http://"));
  if (!equals(v[0], kAssistanceReceiverLabel) || !address_ok || !thumbprint_ok(v[2]) ||
      !equals(v[3], s.lease.authority_nonce) || !equals(v[4], s.lease.host_key) || v[5].size() != 32 ||
      v[6].size() != 32 || !equals(v[7], s.lease.name) || !equals(v[8], std::string_view("windows")) ||
      v[9].size() != 8 || be64(v[9]) != kAssistanceLongestS)
    return kStale;
  std::lock_guard lk(s.lock);
  if (s.receiver) {
    if (equals(message, s.receiver->message)) return std::nullopt;
    return kStale;  // the first receiver statement is never replaced
  }
  ReceiverRecord r{{message.begin(), message.end()}, std::string(address), {}};
  std::copy(v[5].begin(), v[5].end(), r.discovery_digest.begin());
  s.receiver = std::move(r);
  return std::nullopt;
}

std::optional<std::string> assistance_start_record(AssistanceState& s, const std::string& id,
                                                   const std::array<uint8_t, 32>& discovery_secret,
                                                   uint64_t expires_at, std::vector<TicketKey> keys, uint64_t now_s,
                                                   uint64_t now_us) {
  if (!assistance_heartbeat_check(s, now_us)) return kStale;
  if (!assistance_is_uuid(id)) return kStale;
  const auto signed_expiry = static_cast<int64_t>(expires_at);
  if (signed_expiry < 0 || now_s >= expires_at) return kStale;
  if (keys.empty() || keys.size() > 32) return kStale;
  for (size_t i = 0; i < keys.size(); ++i)
    for (size_t j = i + 1; j < keys.size(); ++j)
      if (keys[i].first == keys[j].first) return kStale;
  std::lock_guard lk(s.lock);
  if (!s.receiver || sha256(discovery_secret) != s.receiver->discovery_digest || s.id) return kStale;
  s.id = id;
  s.expires_at = expires_at;
  s.expiry_us = now_us + std::min<uint64_t>(expires_at - now_s, kAssistanceLongestS) * 1'000'000;
  s.gate = std::make_shared<AssistanceGate>(expires_at);
  s.keys = std::move(keys);
  return std::nullopt;
}

std::optional<std::string> assistance_claim_record(AssistanceState& s, Claim claim, uint64_t now_s,
                                                   uint64_t now_us) {
  if (!assistance_heartbeat_check(s, now_us)) return kStale;
  std::lock_guard lk(s.lock);
  if (!s.id) return kStale;
  const auto text_len_ok = [](const std::string& t, size_t lo, size_t hi) { return t.size() >= lo && t.size() <= hi; };
  if (claim.id != *s.id || !assistance_is_uuid(claim.claim_id) || claim.authority_nonce != s.lease.authority_nonce ||
      claim.host_key != s.lease.host_key || !text_len_ok(claim.helper_email, 1, 64) ||
      !assistance_is_uuid(claim.helper_account) || !assistance_is_uuid(claim.helper_auth_session) ||
      !text_len_ok(claim.helper_jkt, 1, 128) || claim.helper_device_name.size() > 512 || now_s >= s.expires_at)
    return kStale;
  if (s.claim && !(*s.claim == claim)) return "assistance-claimed";
  if (!s.gate) return kStale;
  if (auto e = gate_claim(*s.gate, assistance_claim_summary(claim), now_s)) return e;
  s.claim = std::move(claim);
  return std::nullopt;
}

tl::expected<Admission, std::string> assistance_check_admission(AssistanceState& s, const Receipt& receipt,
                                                                uint64_t now_s, uint64_t now_us) {
  const auto stale = tl::unexpected(kStale);
  if (receipt.signature.size() != 64 || !assistance_heartbeat_check(s, now_us)) return stale;
  auto f = assistance_split_fields(receipt.message, 13);
  if (!f) return stale;
  const auto& v = *f;
  std::lock_guard lk(s.lock);
  if (!s.receiver || !s.id || !s.claim) return stale;
  if (v[11].size() != 8 || v[12].size() != 8) return stale;
  const Claim& c = *s.claim;
  const auto expires = static_cast<int64_t>(be64(v[11]));
  const auto approved = static_cast<int64_t>(be64(v[12]));
  const auto now = static_cast<int64_t>(now_s);
  if (!equals(v[0], kAssistanceAdmissionLabel) || !equals(v[1], s.receiver->service_address) ||
      !equals(v[2], *s.id) || !equals(v[3], s.lease.authority_nonce) || !equals(v[4], c.claim_id) ||
      !equals(v[5], s.lease.host_key) || !equals(v[6], c.viewer_key) || !equals(v[7], c.helper_account) ||
      !equals(v[8], c.helper_auth_session) || !equals(v[9], c.helper_jkt) || !equals(v[10], c.helper_email))
    return stale;
  if (expires < 0 || static_cast<uint64_t>(expires) != s.expires_at || expires <= now) return stale;
  if (approved <= 0 || approved > now + 30 || approved >= expires) return stale;
  auto key = std::find_if(s.keys.begin(), s.keys.end(), [&](const TicketKey& k) { return k.first == receipt.key_id; });
  if (key == s.keys.end()) return stale;
  const auto digest = sha256(key->second);
  if (!std::equal(receipt.key_id.begin(), receipt.key_id.end(), digest.begin())) return stale;
  if (!assistance_public_key_decode(key->second)) return stale;
  if (!ed25519_verify_strict(std::span<const uint8_t, 64>(receipt.signature.data(), 64), receipt.message,
                             key->second))
    return stale;
  return Admission{assistance_claim_summary(c), static_cast<uint64_t>(approved)};
}

std::optional<std::string> assistance_gate_ready(AssistanceState& s, const Admission& admission) {
  std::lock_guard lk(s.lock);
  if (!s.gate) return kStale;
  return gate_ready(*s.gate, admission.claim, admission.approved_at);
}

bool assistance_helper_verified(AssistanceState& s, const RequestInfo& request, std::string_view host_id,
                                uint64_t now_s, uint64_t now_us) {
  return with_helper_ticket(s, request, host_id, now_s, now_us,
                            [&](AssistanceGate& g, const Key32& viewer, const VerifiedTicket& t) {
                              return gate_matches_claimed(g, viewer, t.name, t.agent, now_s);
                            });
}

bool assistance_admit_incoming(AssistanceState& s, const RequestInfo& request, std::string_view host_id,
                               uint64_t now_s, uint64_t now_us) {
  return with_helper_ticket(s, request, host_id, now_s, now_us,
                            [&](AssistanceGate& g, const Key32& viewer, const VerifiedTicket& t) {
                              return gate_matches_ready(g, viewer, t.name, t.agent, now_s) &&
                                     gate_admit(g, viewer, t.name, now_s);
                            });
}

}  // namespace quil::host
