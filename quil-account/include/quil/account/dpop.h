#pragma once
// The proof of possession sent as the "DPoP" header of every account request: a compact JWS (EdDSA over
// Ed25519) whose header carries the device's public key and whose claims bind method, URL, time, a fresh
// id and, with an access token, the token's digest.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quil/account/device_identity.h"

namespace quil::account {

std::string device_dpop_proof(const DeviceIdentity& id, std::string_view method, std::string_view url,
                              std::optional<std::string_view> access_token);

// The two JSON texts before encoding, members in ascending order of their names.
std::string dpop_header_json(std::span<const uint8_t, 32> ed25519_public);
std::string dpop_claims_json(std::optional<std::string_view> ath, std::string_view htm, std::string_view htu,
                             uint64_t iat, std::string_view jti);
// The URL cut before its first "?" or "#".
std::string_view dpop_htu(std::string_view url);

}  // namespace quil::account
