#include "quil/records/account/network_key.h"

#include <algorithm>

#include "quil/base/hex.h"

namespace quil::account {

std::optional<TicketKey> network_key_to_ticket_key(std::string_view kid, std::span<const uint8_t> public_key) {
  auto id = hex_decode_any_case(kid);
  if (!id || id->size() != 8 || public_key.size() != 32) return std::nullopt;
  TicketKey key;
  std::copy(id->begin(), id->end(), key.first.begin());
  std::copy(public_key.begin(), public_key.end(), key.second.begin());
  return key;
}

}  // namespace quil::account
