#pragma once
// The bottom layer of the account's cryptography: the sealed box (XChaCha20-Poly1305 with its nonce in
// front), key derivation (HKDF-SHA-256 without salt, 32-byte outputs), wrapping a 32-byte key to an
// X25519 public key, random values and the small text encodings the account code shares.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quil/base/secure.h"

namespace quil::account {

// A fixed-size secret (a key, a seed, a recovery secret), wiped whenever it goes out of use.
template <size_t N>
class FixedSecret {
public:
  FixedSecret() = default;
  explicit FixedSecret(std::span<const uint8_t, N> s) { std::copy(s.begin(), s.end(), b_.begin()); }
  FixedSecret(const FixedSecret&) = default;
  FixedSecret& operator=(const FixedSecret&) = default;
  ~FixedSecret() { secure_zero(b_.data(), N); }

  uint8_t* data() { return b_.data(); }
  const uint8_t* data() const { return b_.data(); }
  static constexpr size_t size() { return N; }
  std::span<uint8_t, N> span() { return std::span<uint8_t, N>(b_); }
  std::span<const uint8_t, N> span() const { return std::span<const uint8_t, N>(b_); }
  operator std::span<const uint8_t, N>() const { return span(); }
  operator std::span<const uint8_t>() const { return span(); }
  bool operator==(const FixedSecret& o) const { return equal_ct(span(), o.span()); }

private:
  std::array<uint8_t, N> b_{};
};
using Key32 = FixedSecret<32>;

// The four failures of this layer. Their texts never reach the front end: callers map them to an
// AccountError kind of their own.
enum class CryptoError { too_short, cannot_open, weak_key, not_a_key };
std::string_view crypto_error_text(CryptoError e);  // "too short", "cannot open", "weak key", "not a key"

inline constexpr size_t kSealNonceBytes = 24;
inline constexpr size_t kSealTagBytes = 16;
inline constexpr size_t kSealOverhead = kSealNonceBytes + kSealTagBytes;  // a box is 40 bytes longer
inline constexpr size_t kWrappedKeyBytes = 104;

// Wrap label: HKDF info prefix and associated data of every wrapped key (16 bytes).
inline constexpr std::string_view kWrapLabel = "quilmar-keywrap1";
static_assert(kWrapLabel.size() == 16);

// nonce (24) | ciphertext | tag (16), bound to `ad`. Stops the program if encryption ever fails.
std::vector<uint8_t> crypto_seal(std::span<const uint8_t> key, std::span<const uint8_t> plaintext,
                                 std::span<const uint8_t> ad);
// The plaintext, or too_short (< 24 bytes) / cannot_open. No partial plaintext is ever returned.
tl::expected<SecretBytes, CryptoError> crypto_open(std::span<const uint8_t> key, std::span<const uint8_t> box,
                                                   std::span<const uint8_t> ad);

// HKDF-SHA-256 with no salt (32 zero bytes) and a 32-byte output.
Key32 crypto_derive_key(std::span<const uint8_t> ikm, std::span<const uint8_t> info);

// ephemeral X25519 public key (32) | sealed box of `key` (72): 104 bytes. Fails with weak_key when the
// agreement is all zeros (a low-order recipient key): the wrapping key would then follow from public
// values alone, and anyone could unwrap. Callers treat that as "damaged" data from the server.
tl::expected<std::vector<uint8_t>, CryptoError> crypto_wrap_key(std::span<const uint8_t, 32> key, std::span<const uint8_t, 32> recipient_public);
// too_short, weak_key (the agreement is all zeros: a low-order sender key), cannot_open, not_a_key.
tl::expected<Key32, CryptoError> crypto_unwrap_key(std::span<const uint8_t, 32> wrap_secret,
                                                         std::span<const uint8_t> wrapped);

// Straight from the operating system's generator; a failure to read it stops the program.
Key32 crypto_random_32();
std::string crypto_random_hex32();
std::string crypto_hex_encode(std::span<const uint8_t> bytes);
std::array<uint8_t, 32> sha256(std::span<const uint8_t> bytes);
std::string crypto_sha256(std::span<const uint8_t> bytes);  // 64 lower-case hex digits

// Canonical 8-4-4-4-12 UUID text, hex digits of either case, no braces.
bool devices_is_uuid(std::string_view text);

}  // namespace quil::account
