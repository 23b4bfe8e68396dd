#pragma once
// The records of one remote-help round as the app and the account service would make them: the
// receiver statement, the start members, the helper's claim, the signed admission and the helper's
// host ticket, all bound to one lease.
#include <sodium.h>

#include <cstring>

#include "korvex/engine.h"
#include "quil/account/assistance.h"
#include "quil/account_server/assistance_signer.h"
#include "quil/account_server/host_ticket_issuer.h"
#include "quil/base/hex.h"
#include "quil/host/assistance/admission.h"

namespace quil::host::testing {

inline constexpr const char* kService = "https://account.test";
inline constexpr const char* kAssistanceId = "0b6c1d52-3f1e-4c8e-9a47-2f5e8d1c7a10";
inline constexpr const char* kClaimId = "5d2e9c41-7a3b-4f10-8e6d-1c9b2a7f3e55";
inline constexpr uint64_t kHostNumber = 123456789;

inline std::array<uint8_t, 32> filled(uint8_t b) {
  std::array<uint8_t, 32> a{};
  a.fill(b);
  return a;
}

inline std::array<uint8_t, 32> sha256_of(std::span<const uint8_t> b) {
  std::array<uint8_t, 32> d{};
  crypto_hash_sha256(d.data(), b.data(), b.size());
  return d;
}

// A valid Ed25519 public key made from a seed byte.
inline std::array<uint8_t, 32> public_key_of(uint8_t seed_byte) {
  std::array<uint8_t, 32> pk{}, seed = filled(seed_byte);
  std::array<uint8_t, 64> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  return pk;
}

inline Lease sample_lease(uint64_t generation = 1) {
  Lease l;
  l.worker_boot = "00112233445566778899aabbccddeeff";
  l.lease_id = "prep-1";
  l.authority_nonce = filled(7);
  l.pipe_generation = generation;
  l.client_pid = 4242;
  l.console_session = 1000;
  l.host_key = public_key_of(9);
  l.name = "DESK-7";
  l.platform = "windows";
  return l;
}

inline std::array<uint8_t, 32> discovery_secret() { return filled(0x33); }

struct ReceiverFields {
  std::string service = kService;
  std::string jkt = "thumb_print-1";
  std::string name = "DESK-7";
  std::string platform = "windows";
};

inline std::vector<uint8_t> receiver_statement(const Lease& l, const ReceiverFields& f = {}) {
  const auto secret = discovery_secret();
  const auto digest = sha256_of(secret);
  const auto second = filled(0x44);
  return account::assistance_receiver_statement({f.service, f.jkt, l.authority_nonce, l.host_key, digest, second,
                                                 f.name, f.platform});
}

inline std::array<uint8_t, 32> helper_viewer_key() { return public_key_of(0x55); }

inline Claim sample_claim(const Lease& l) {
  Claim c;
  c.id = kAssistanceId;
  c.claim_id = kClaimId;
  c.authority_nonce = l.authority_nonce;
  c.host_key = l.host_key;
  c.viewer_key = helper_viewer_key();
  c.helper_account = "9a8b7c6d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";
  c.helper_auth_session = "1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b";
  c.helper_jkt = "helper-jkt";
  c.helper_email = "helper@example.org";
  c.helper_device_name = "Helper's laptop";
  return c;
}

inline std::vector<TicketKey> start_keys() {
  return {account_server::test_assistance_signer().ticket_key(), account_server::test_ticket_signer().ticket_key()};
}

inline Receipt admission_receipt(const Lease& l, const Claim& c, uint64_t expires_at, int64_t approved_at,
                                 const account_server::TicketSigner& signer = account_server::test_assistance_signer()) {
  account::AdmissionWire a;
  a.id = c.id;
  a.authority_nonce = hex_encode(l.authority_nonce);
  a.claim_id = c.claim_id;
  a.host_key = hex_encode(l.host_key);
  a.viewer_key = hex_encode(c.viewer_key);
  a.helper_account = c.helper_account;
  a.helper_session = c.helper_auth_session;
  a.helper_jkt = c.helper_jkt;
  a.helper_email = c.helper_email;
  a.expires_at = static_cast<int64_t>(expires_at);
  a.approved_at = approved_at;
  auto s = account_server::admission_sign(a, kService, signer);
  return Receipt{s.message, {s.signature.begin(), s.signature.end()}, s.key_id};
}

// The helper's incoming request with its host ticket in the extra data.
inline RequestInfo helper_request(uint64_t now_s, std::string name = "helper@example.org", bool agent = false,
                                  uint64_t dialed = kHostNumber) {
  account_server::HostTicketOrder o;
  o.host_id = kHostNumber;
  o.viewer_pk = helper_viewer_key();
  o.flags = static_cast<uint8_t>(2 | (agent ? 1 : 0));
  o.name = std::move(name);
  o.not_before = static_cast<uint32_t>(now_s - 5);
  o.not_after = static_cast<uint32_t>(now_s + 600);
  const auto ticket = account_server::host_ticket_issue(o, account_server::test_ticket_signer());
  RequestInfo r{};
  std::memcpy(r.viewer_key, o.viewer_pk.data(), 32);
  std::memcpy(r.extra_data, ticket.data(), ticket.size());
  r.extra_len = static_cast<uint32_t>(ticket.size());
  r.dialed = dialed;
  return r;
}

}  // namespace quil::host::testing
