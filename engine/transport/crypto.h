#pragma once
// Thin layer of primitives over libsodium that the transport uses, each with a fixed contract:
// 0 on success and -1 on failure unless said otherwise. They keep no state of their own.
#include <cstddef>
#include <cstdint>

#include "quil/base/hkdf.h"
#include "quil/base/random.h"
#include "quil/base/secure.h"

namespace kvx {

using quil::hmac_sha256;
using quil::random_bytes;
using quil::random_u64;
using quil::secure_zero;

// 0 when libsodium is initialised (initialising it on the first call).
int crypto_ready();

int sha512(uint8_t out[64], const uint8_t* in, size_t len);

// HKDF-SHA-256 with the label text (without its closing zero) as the info; an absent or empty salt is
// 32 zero bytes. -1 only for an output longer than 255 blocks.
int hkdf_sha256(uint8_t* out, size_t out_len, const uint8_t* salt, size_t salt_len, const uint8_t* ikm,
                size_t ikm_len, const char* label);

// One direction's traffic context: ChaCha20-Poly1305 IETF key and IV. The nonce of a packet is the IV
// with bytes 4..11 XORed with the packet number (64-bit little-endian).
struct AeadContext {
  uint8_t key[32];
  uint8_t iv[12];
};
static_assert(sizeof(AeadContext) == 44);

constexpr size_t kAeadTagBytes = 16;

void aead_nonce(const AeadContext& ctx, uint64_t packet_number, uint8_t nonce[12]);
// Returns the ciphertext length (plaintext + 16) or -1. `out` may be `pt` (sealing in place).
long aead_seal(const AeadContext& ctx, uint64_t packet_number, const uint8_t* ad, size_t ad_len, const uint8_t* pt,
               size_t pt_len, uint8_t* out);
// Returns the plaintext length, or -1 when the ciphertext is shorter than the tag, the plaintext would
// not fit `capacity` (or 2^31 - 1 bytes), or the tag fails.
long aead_open(const AeadContext& ctx, uint64_t packet_number, const uint8_t* ad, size_t ad_len, const uint8_t* ct,
               size_t ct_len, uint8_t* out, size_t capacity);

// argon2id 1.3 over the password text; memory in KiB.
int password_hash(const char* password, const uint8_t salt[16], uint32_t passes, uint32_t memory_kib,
                  uint8_t out[32]);

int x25519_keypair(uint8_t pub[32], uint8_t sec[32]);
// -1 when the shared value is all zeros.
int x25519_agree(uint8_t out[32], const uint8_t own_secret[32], const uint8_t peer_public[32]);
// -1 when the Ed25519 public key is not a valid point.
int ed25519_pk_to_x25519(uint8_t out[32], const uint8_t ed_public[32]);

// ristretto255, for the password-authenticated key exchange.
int ristretto_from_hash(uint8_t point[32], const uint8_t hash[64]);
void ristretto_scalar_random(uint8_t scalar[32]);
// -1 when the result is the identity element (or the point is invalid).
int ristretto_scalarmult(uint8_t out[32], const uint8_t scalar[32], const uint8_t point[32]);
bool ristretto_is_valid_point(const uint8_t point[32]);

// Keyed BLAKE2b with a 32-byte output.
int blake2b_keyed(uint8_t out[32], const uint8_t* in, size_t len, const uint8_t* key, size_t key_len);

// Which packet numbers of a session have been opened: the highest marked and a map of the 2048 numbers
// at and below it (number p is bit p mod 2048).
struct ReplayWindow {
  uint64_t highest = 0;
  uint64_t map[32] = {};
  int initialised = 0;
};
constexpr uint64_t kReplayWindowSize = 2048;

// 1 when the number was marked already or is too old (2048 or more below the highest), else 0.
int replay_window_seen(const ReplayWindow& w, uint64_t packet_number);
void replay_window_mark(ReplayWindow& w, uint64_t packet_number);

}  // namespace kvx
