#include "quil/records/host/signatures.h"

#include <sodium.h>

namespace quil::host {

bool ed25519_verify_strict(std::span<const uint8_t, 64> signature, std::span<const uint8_t> message,
                           std::span<const uint8_t, 32> public_key) {
  // libsodium's verify (1.0.18, without its compatibility switch) refuses small-order keys, a
  // small-order or non-canonical R and a non-canonical S, and accepts keys of mixed order as
  // RFC 8032 does; a subgroup check on the key would refuse those valid signatures.
  if (sodium_init() < 0) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

}  // namespace quil::host
