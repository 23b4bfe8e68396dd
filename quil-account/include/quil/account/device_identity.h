#pragma once
// The device's own identity: an Ed25519 signing seed (proofs of possession, the jkt that names the device)
// and an X25519 wrap secret (the key other devices wrap the address-book key to). Stored once in the
// credential store as "device-keys" and never rewritten.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "quil/account/crypto.h"
#include "quil/account/secret_store.h"

namespace quil::json {
class Writer;
}

namespace quil::account {

inline constexpr std::string_view kDeviceKeysEntry = "device-keys";
inline constexpr std::string_view kDeviceCodeLabel = "quilmar-device-code-v01";  // 23
static_assert(kDeviceCodeLabel.size() == 23);

class DeviceIdentity {
public:
  // Builds an identity from its two secrets; the public key is derived from the seed.
  DeviceIdentity(std::span<const uint8_t, 32> seed, std::span<const uint8_t, 32> wrap_secret);

  const std::array<uint8_t, 32>& public_key() const { return public_key_; }  // Ed25519
  std::span<const uint8_t, 32> wrap_secret() const { return wrap_secret_.span(); }
  // The Ed25519 signature of `message`.
  std::array<uint8_t, 64> sign(std::span<const uint8_t> message) const;
  // base64 of seed | wrap secret: 88 characters ending in "==".
  std::string stored_text() const;

private:
  FixedSecret<32> seed_;
  FixedSecret<32> wrap_secret_;
  FixedSecret<64> signing_key_;  // libsodium's seed | public key form
  std::array<uint8_t, 32> public_key_{};
};

DeviceIdentity device_new_identity();
// Reads "device-keys"; creates and stores a new identity when the entry is absent (returned only once
// stored). Errors: the store's own text, or "stored device identity is invalid".
tl::expected<DeviceIdentity, std::string> device_load_or_create_identity(SecretStore& store);

std::array<uint8_t, 32> device_wrap_public_key(const DeviceIdentity& id);
// The RFC 8037 OKP key as its JSON object, members in byte order (crv, kty, x): as a proof's header
// carries it and as the thumbprint hashes it.
void device_jwk_write(json::Writer& w, std::span<const uint8_t, 32> ed25519_public);
// RFC 7638 thumbprint of the RFC 8037 OKP key: 43 characters of base64url.
std::string device_jwk_thumbprint(const DeviceIdentity& id);
std::string device_jwk_thumbprint(std::span<const uint8_t, 32> ed25519_public);
// "ddd ddd": the first four bytes of SHA-256(label | bytes), big-endian, modulo 1,000,000.
std::string device_code(std::span<const uint8_t> bytes);

}  // namespace quil::account
