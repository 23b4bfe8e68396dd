#include "quil/account_server/host_ticket_issuer.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "quil/desktop/engine/host_ticket.h"
#include "quil/desktop/engine/ticket_labels.h"
#include "quil/records/account/network_key.h"

namespace quil::account_server {

namespace {

void put_le(std::vector<uint8_t>& out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

TicketSigner ticket_signer_from_seed(const std::array<uint8_t, 32>& seed, const std::array<uint8_t, 8>& key_id) {
  if (sodium_init() < 0) abort();
  TicketSigner s;
  s.key_id = key_id;
  s.secret_key = SecretBytes(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(s.public_key.data(), s.secret_key.data(), seed.data());
  return s;
}

TicketSigner ticket_signer_from_seed(const std::array<uint8_t, 32>& seed) {
  TicketSigner s = ticket_signer_from_seed(seed, {});
  s.key_id = account::network_key_id(s.public_key);
  return s;
}

const TicketSigner& test_ticket_signer() {
  static const TicketSigner signer = [] {
    std::array<uint8_t, 32> seed;
    seed.fill(0x42);
    return ticket_signer_from_seed(seed);
  }();
  return signer;
}

void host_ticket_resign(std::vector<uint8_t>& t, const TicketSigner& signer) {
  if (t.size() < 64) return;
  const size_t signed_len = t.size() - 64;
  std::vector<uint8_t> message(host::kHostTicketLabel.begin(), host::kHostTicketLabel.end());
  message.insert(message.end(), t.begin(), t.begin() + static_cast<ptrdiff_t>(signed_len));
  crypto_sign_detached(&t[signed_len], nullptr, message.data(), message.size(), signer.secret_key.data());
}

std::vector<uint8_t> host_ticket_issue(const HostTicketOrder& o, const TicketSigner& signer) {
  const size_t n = std::min(o.name.size(), host::kTicketMaxName);
  std::vector<uint8_t> t{1, 2};
  t.insert(t.end(), signer.key_id.begin(), signer.key_id.end());
  t.insert(t.end(), o.nonce.begin(), o.nonce.end());
  put_le(t, o.host_id, 8);
  const auto digest = host::ticket_device_digest(o.viewer_pk, o.nonce);
  t.insert(t.end(), digest.begin(), digest.begin() + 16);
  t.push_back(o.flags);
  put_le(t, o.account_age_days, 2);
  t.push_back(static_cast<uint8_t>(n));
  t.insert(t.end(), o.name.begin(), o.name.begin() + static_cast<ptrdiff_t>(n));
  put_le(t, o.not_before, 4);
  put_le(t, o.not_after, 4);
  t.resize(t.size() + 64);
  host_ticket_resign(t, signer);
  return t;
}

}  // namespace quil::account_server
