#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "quil/account/crypto.h"
#include "quil/base/bytes.h"
#include "quil/base/hex.h"
#include "quil/base/hkdf.h"
#include "quil/base/random.h"

namespace quil::account {


std::string_view crypto_error_text(CryptoError e) {
  switch (e) {
    case CryptoError::too_short: return "too short";
    case CryptoError::cannot_open: return "cannot open";
    case CryptoError::weak_key: return "weak key";
    case CryptoError::not_a_key: return "not a key";
  }
  return "cannot open";
}

std::vector<uint8_t> crypto_seal(std::span<const uint8_t> key, std::span<const uint8_t> plaintext,
                                 std::span<const uint8_t> ad) {
  quil::sodium_require();
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES) std::abort();  // a program error
  SecretBytes k(key);
  std::vector<uint8_t> box(kSealNonceBytes + plaintext.size() + kSealTagBytes);
  random_bytes(box.data(), kSealNonceBytes);
  unsigned long long written = 0;
  int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(box.data() + kSealNonceBytes, &written, plaintext.data(),
                                                      plaintext.size(), ad.data(), ad.size(), nullptr, box.data(),
                                                      k.data());
  if (rc != 0 || written != plaintext.size() + kSealTagBytes) std::abort();
  return box;
}

tl::expected<SecretBytes, CryptoError> crypto_open(std::span<const uint8_t> key, std::span<const uint8_t> box,
                                                   std::span<const uint8_t> ad) {
  quil::sodium_require();
  if (box.size() < kSealNonceBytes) return tl::unexpected(CryptoError::too_short);
  if (box.size() < kSealOverhead || key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES)
    return tl::unexpected(CryptoError::cannot_open);
  SecretBytes k(key);
  SecretBytes plain(box.size() - kSealOverhead);
  unsigned long long written = 0;
  int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr, box.data() + kSealNonceBytes,
                                                      box.size() - kSealNonceBytes, ad.data(), ad.size(), box.data(),
                                                      k.data());
  if (rc != 0) return tl::unexpected(CryptoError::cannot_open);  // `plain` is wiped as it goes
  return plain;
}

Key32 crypto_derive_key(std::span<const uint8_t> ikm, std::span<const uint8_t> info) {
  Key32 out;
  if (!hkdf_sha256(out.span(), {}, ikm, info)) std::abort();  // 32 bytes can always be expanded
  return out;
}

namespace {
// The wrapping key of one wrapped key: HKDF over the agreement, info = label | ephemeral | recipient.
Key32 wrapping_key(const uint8_t shared[32], const uint8_t ephemeral_public[32], const uint8_t recipient_public[32]) {
  uint8_t info[16 + 32 + 32];
  std::memcpy(info, kWrapLabel.data(), 16);
  std::memcpy(info + 16, ephemeral_public, 32);
  std::memcpy(info + 48, recipient_public, 32);
  return crypto_derive_key(std::span<const uint8_t>(shared, 32), info);
}
}  // namespace

tl::expected<std::vector<uint8_t>, CryptoError> crypto_wrap_key(std::span<const uint8_t, 32> key,
                                                                std::span<const uint8_t, 32> recipient_public) {
  quil::sodium_require();
  SecretBytes ephemeral(32), shared(32);
  uint8_t ephemeral_public[32];
  random_bytes(ephemeral.data(), 32);
  crypto_scalarmult_base(ephemeral_public, ephemeral.data());
  // libsodium refuses (non-zero) when the agreement is all zeros, in constant time.
  if (crypto_scalarmult(shared.data(), ephemeral.data(), recipient_public.data()) != 0)
    return tl::unexpected(CryptoError::weak_key);
  Key32 wk = wrapping_key(shared.data(), ephemeral_public, recipient_public.data());
  std::vector<uint8_t> box = crypto_seal(wk, key, as_bytes(kWrapLabel));
  std::vector<uint8_t> out(ephemeral_public, ephemeral_public + 32);
  out.insert(out.end(), box.begin(), box.end());
  return out;
}

tl::expected<Key32, CryptoError> crypto_unwrap_key(std::span<const uint8_t, 32> wrap_secret,
                                                         std::span<const uint8_t> wrapped) {
  quil::sodium_require();
  if (wrapped.size() < 32) return tl::unexpected(CryptoError::too_short);
  SecretBytes shared(32);
  if (crypto_scalarmult(shared.data(), wrap_secret.data(), wrapped.data()) != 0)
    return tl::unexpected(CryptoError::weak_key);
  uint8_t own_public[32];
  crypto_scalarmult_base(own_public, wrap_secret.data());
  Key32 wk = wrapping_key(shared.data(), wrapped.data(), own_public);
  auto plain = crypto_open(wk, wrapped.subspan(32), as_bytes(kWrapLabel));
  if (!plain) return tl::unexpected(plain.error());
  if (plain->size() != 32) return tl::unexpected(CryptoError::not_a_key);
  return Key32(std::span<const uint8_t, 32>(plain->data(), 32));
}

Key32 crypto_random_32() {
  Key32 out;
  random_bytes(out.data(), out.size());
  return out;
}

std::string crypto_random_hex32() {
  Key32 r = crypto_random_32();
  return hex_encode(r.span());
}

std::string crypto_hex_encode(std::span<const uint8_t> bytes) { return hex_encode(bytes); }

std::array<uint8_t, 32> sha256(std::span<const uint8_t> bytes) {
  quil::sodium_require();
  std::array<uint8_t, 32> d{};
  crypto_hash_sha256(d.data(), bytes.data(), bytes.size());
  return d;
}

std::string crypto_sha256(std::span<const uint8_t> bytes) { return hex_encode(sha256(bytes)); }

bool devices_is_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace quil::account
