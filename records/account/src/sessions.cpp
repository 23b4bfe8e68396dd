#include "quil/records/account/sessions.h"

#include <algorithm>

#include "quil/base/hex.h"

namespace quil::account {

SessionRequest sessions_request_body(std::string_view host_id, const std::array<uint8_t, 32>* dev_pk, bool agent) {
  SessionRequest r{std::string(host_id), std::nullopt, agent};
  if (dev_pk) r.dev_pk = hex_encode(*dev_pk);
  return r;
}

std::vector<TicketKey> network_ticket_keys(const NetworkKeys& keys) {
  std::vector<TicketKey> out;
  if (!keys.keys) return out;
  for (const Key& k : *keys.keys)
    if (auto t = network_key_to_ticket_key(k.kid, k.public_key)) out.push_back(*t);
  return out;
}

namespace {
bool ca_sound(const Ca& ca) {
  if (ca.kid.size() != 16 || ca.public_key.size() != 32) return false;
  return network_key_kid(ca.public_key) == ca.kid;
}
}  // namespace

tl::expected<std::vector<Ca>, std::string> network_ca_keys_check(NetworkCaKeys keys) {
  if (!keys.keys || keys.keys->empty() || keys.keys->size() > 32 ||
      !std::all_of(keys.keys->begin(), keys.keys->end(), ca_sound))
    return tl::unexpected(std::string(kDamaged));
  return std::move(*keys.keys);
}

}  // namespace quil::account
