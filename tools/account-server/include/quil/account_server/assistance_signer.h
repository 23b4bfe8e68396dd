#pragma once
// The account service's side of remote help's admission statements, for tests and the demo: builds
// the admission statement of one helper (the layout and label the desktop and the host worker check,
// quil/records/host/assistance_labels.h) and signs it with an assistance key whose id is the first
// 8 bytes of the SHA-256 of its public key.
//
//   const auto& k = test_assistance_signer();
//   auto r = admission_sign(admission, "https://account.test", k);   // r.message, r.signature, r.key_id
//   host::TicketKey listed = k.ticket_key();                          // what "keys" of a start lists
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "quil/account_server/host_ticket_issuer.h"
#include "quil/records/account/assistance.h"

namespace quil::account_server {

// A signer from a 32-byte seed, its key id taken from the key's digest.
TicketSigner assistance_signer_from_seed(const std::array<uint8_t, 32>& seed);
// The stand-in's fixed assistance key (seed bytes 0x61...).
const TicketSigner& test_assistance_signer();

struct SignedAdmission {
  std::vector<uint8_t> message;
  std::array<uint8_t, 64> signature{};
  std::array<uint8_t, 8> key_id{};
};

// The statement of `a` (its 32-byte members as lower-case hex) under `service_address`, signed;
// an empty message when one of those members is not hex.
SignedAdmission admission_sign(const account::AdmissionWire& a, std::string_view service_address, const TicketSigner& signer);
// Signs any statement bytes (tests that alter a field and sign again).
std::array<uint8_t, 64> statement_sign(std::span<const uint8_t> message, const TicketSigner& signer);

}  // namespace quil::account_server
