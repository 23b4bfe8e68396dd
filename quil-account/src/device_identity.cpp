#include "quil/account/device_identity.h"

#include <sodium.h>

#include <cstdio>

#include "quil/base/base64.h"
#include "quil/base/bytes.h"
#include "quil/base/json.h"
#include "quil/base/random.h"

namespace quil::account {

namespace json = quil::json;

DeviceIdentity::DeviceIdentity(std::span<const uint8_t, 32> seed, std::span<const uint8_t, 32> wrap_secret)
    : seed_(seed), wrap_secret_(wrap_secret) {
  quil::sodium_require();
  crypto_sign_seed_keypair(public_key_.data(), signing_key_.data(), seed_.data());
}

std::array<uint8_t, 64> DeviceIdentity::sign(std::span<const uint8_t> message) const {
  std::array<uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), signing_key_.data());
  return sig;
}

std::string DeviceIdentity::stored_text() const {
  FixedSecret<64> both;
  std::copy(seed_.span().begin(), seed_.span().end(), both.data());
  std::copy(wrap_secret_.span().begin(), wrap_secret_.span().end(), both.data() + 32);
  return base64_encode(both.span());
}

DeviceIdentity device_new_identity() {
  FixedSecret<32> seed, wrap;
  random_bytes(seed.data(), seed.size());
  random_bytes(wrap.data(), wrap.size());
  return DeviceIdentity(seed, wrap);
}

tl::expected<DeviceIdentity, std::string> device_load_or_create_identity(SecretStore& store) {
  auto entry = store.read(kDeviceKeysEntry);
  if (!entry) return tl::unexpected(entry.error());
  if (!*entry) {
    DeviceIdentity fresh = device_new_identity();
    std::string text = fresh.stored_text();
    auto written = store.write(kDeviceKeysEntry, text);
    secure_zero(text.data(), text.size());
    if (!written) return tl::unexpected(written.error());
    return fresh;
  }
  // The decoder's own error would name a symbol of the stored secret: only the fixed text leaves here.
  auto bytes = base64_decode(**entry);
  secure_zero((*entry)->data(), (*entry)->size());
  if (!bytes || bytes->size() != 64) {
    if (bytes) secure_zero(bytes->data(), bytes->size());
    return tl::unexpected(std::string("stored device identity is invalid"));
  }
  SecretBytes both(*bytes);
  secure_zero(bytes->data(), bytes->size());
  return DeviceIdentity(std::span<const uint8_t, 32>(both.data(), 32), std::span<const uint8_t, 32>(both.data() + 32, 32));
}

std::array<uint8_t, 32> device_wrap_public_key(const DeviceIdentity& id) {
  quil::sodium_require();
  std::array<uint8_t, 32> pub{};
  crypto_scalarmult_base(pub.data(), id.wrap_secret().data());
  return pub;
}

void device_jwk_write(json::Writer& w, std::span<const uint8_t, 32> ed25519_public) {
  w.begin_object();
  w.key("crv");
  w.string("Ed25519");
  w.key("kty");
  w.string("OKP");
  w.key("x");
  w.string(base64url_encode(ed25519_public));
  w.end_object();
}

std::string device_jwk_thumbprint(std::span<const uint8_t, 32> ed25519_public) {
  // The thumbprint input: the key's required members in byte order, compact.
  std::string jwk;
  json::Writer w(jwk);
  device_jwk_write(w, ed25519_public);
  return base64url_encode(sha256(as_bytes(jwk)));
}

std::string device_jwk_thumbprint(const DeviceIdentity& id) { return device_jwk_thumbprint(id.public_key()); }

std::string device_code(std::span<const uint8_t> bytes) {
  quil::sodium_require();
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, as_bytes(kDeviceCodeLabel).data(), kDeviceCodeLabel.size());
  crypto_hash_sha256_update(&st, bytes.data(), bytes.size());
  uint8_t d[32];
  crypto_hash_sha256_final(&st, d);
  uint32_t v = (uint32_t{d[0]} << 24 | uint32_t{d[1]} << 16 | uint32_t{d[2]} << 8 | d[3]) % 1000000;
  char text[8];
  std::snprintf(text, sizeof text, "%03u %03u", v / 1000, v % 1000);
  return text;
}

}  // namespace quil::account
