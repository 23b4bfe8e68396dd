#include "quil/account_server/assistance_signer.h"

#include <sodium.h>

#include <algorithm>

#include "quil/account/assistance.h"

namespace quil::account_server {

TicketSigner assistance_signer_from_seed(const std::array<uint8_t, 32>& seed) { return ticket_signer_from_seed(seed); }

const TicketSigner& test_assistance_signer() {
  static const TicketSigner s = [] {
    std::array<uint8_t, 32> seed{};
    seed.fill(0x61);
    return assistance_signer_from_seed(seed);
  }();
  return s;
}

std::array<uint8_t, 64> statement_sign(std::span<const uint8_t> message, const TicketSigner& signer) {
  std::array<uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), signer.secret_key.data());
  return sig;
}

SignedAdmission admission_sign(const account::AdmissionWire& a, std::string_view service_address, const TicketSigner& signer) {
  SignedAdmission out;
  auto statement = account::assistance_admission_statement(a, service_address);
  if (!statement) return out;
  out.message = std::move(*statement);
  out.signature = statement_sign(out.message, signer);
  out.key_id = signer.key_id;
  return out;
}

}  // namespace quil::account_server
