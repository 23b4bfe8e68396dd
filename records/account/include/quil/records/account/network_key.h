#pragma once
// The account server names each of its network keys by a `kid` of hexadecimal digits. The host
// checks tickets against ticket keys: an 8-byte key id and a 32-byte Ed25519 public key.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quil::account {

using TicketKey = std::pair<std::array<uint8_t, 8>, std::array<uint8_t, 32>>;

// The ticket key of one network key: `kid` must be exactly 16 hexadecimal digits (either case)
// and `public_key` exactly 32 bytes; any other key is unusable and gives nothing.
std::optional<TicketKey> network_key_to_ticket_key(std::string_view kid, std::span<const uint8_t> public_key);

// The id the server gives a public key: the first 8 bytes of its SHA-256; the `kid` is their 16
// lower-case hexadecimal digits.
std::array<uint8_t, 8> network_key_id(std::span<const uint8_t> public_key);
std::string network_key_kid(std::span<const uint8_t> public_key);

}  // namespace quil::account
