#pragma once
// The one Ed25519 check of the host's signed records: host tickets, the remote-help statements and
// the account service's admission receipts. The desktop, the host worker and the account library all
// verify with it, so a signature one of them takes the others take too.
//
//   if (!ed25519_verify_strict(sig, message, key)) return invalid;
#include <cstdint>
#include <span>

namespace quil::host {

// Ed25519 that refuses small-order and non-canonical keys, small-order R and non-canonical S.
bool ed25519_verify_strict(std::span<const uint8_t, 64> signature, std::span<const uint8_t> message,
                           std::span<const uint8_t, 32> public_key);

}  // namespace quil::host
