#include "quil/records/account/network_key.h"

#include <sodium.h>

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

std::array<uint8_t, 8> network_key_id(std::span<const uint8_t> public_key) {
  std::array<uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), public_key.data(), public_key.size());
  std::array<uint8_t, 8> id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

std::string network_key_kid(std::span<const uint8_t> public_key) { return hex_encode(network_key_id(public_key)); }

}  // namespace quil::account
