#include "crypto.h"

#include <sodium.h>

#include <climits>
#include <cstring>

#include "quil/base/random.h"

namespace kvx {

int crypto_ready() { return quil::sodium_start() ? 0 : -1; }

int sha512(uint8_t out[64], const uint8_t* in, size_t len) { return crypto_hash_sha512(out, in, len) == 0 ? 0 : -1; }

int hkdf_sha256(uint8_t* out, size_t out_len, const uint8_t* salt, size_t salt_len, const uint8_t* ikm,
                size_t ikm_len, const char* label) {
  std::span<const uint8_t> salt_span = salt ? std::span<const uint8_t>(salt, salt_len) : std::span<const uint8_t>();
  std::span<const uint8_t> info = label ? std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(label),
                                                                   std::strlen(label))
                                        : std::span<const uint8_t>();
  return quil::hkdf_sha256(std::span<uint8_t>(out, out_len), salt_span, std::span<const uint8_t>(ikm, ikm_len), info)
             ? 0
             : -1;
}

void aead_nonce(const AeadContext& ctx, uint64_t packet_number, uint8_t nonce[12]) {
  std::memcpy(nonce, ctx.iv, 12);
  for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<uint8_t>(packet_number >> (8 * i));
}

long aead_seal(const AeadContext& ctx, uint64_t packet_number, const uint8_t* ad, size_t ad_len, const uint8_t* pt,
               size_t pt_len, uint8_t* out) {
  if (!out || (!pt && pt_len)) return -1;
  uint8_t nonce[12];
  aead_nonce(ctx, packet_number, nonce);
  unsigned long long clen = 0;
  int rc = crypto_aead_chacha20poly1305_ietf_encrypt(out, &clen, pt, pt_len, ad, ad_len, nullptr, nonce, ctx.key);
  if (rc != 0) return -1;
  return static_cast<long>(clen);
}

long aead_open(const AeadContext& ctx, uint64_t packet_number, const uint8_t* ad, size_t ad_len, const uint8_t* ct,
               size_t ct_len, uint8_t* out, size_t capacity) {
  if (!ct || ct_len < kAeadTagBytes) return -1;
  const size_t pt_len = ct_len - kAeadTagBytes;
  if (pt_len > capacity || pt_len > static_cast<size_t>(INT_MAX) || (!out && pt_len)) return -1;
  uint8_t nonce[12];
  aead_nonce(ctx, packet_number, nonce);
  unsigned long long mlen = 0;
  int rc = crypto_aead_chacha20poly1305_ietf_decrypt(out, &mlen, nullptr, ct, ct_len, ad, ad_len, nonce, ctx.key);
  if (rc != 0) return -1;
  return static_cast<long>(mlen);
}

int password_hash(const char* password, const uint8_t salt[16], uint32_t passes, uint32_t memory_kib,
                  uint8_t out[32]) {
  if (!password || !salt || !out) return -1;
  int rc = crypto_pwhash(out, 32, password, std::strlen(password), salt, passes,
                         static_cast<size_t>(memory_kib) * 1024u, crypto_pwhash_ALG_ARGON2ID13);
  return rc == 0 ? 0 : -1;
}

int x25519_keypair(uint8_t pub[32], uint8_t sec[32]) {
  random_bytes(sec, 32);  // through the random seam, as every draw of the engine
  return crypto_scalarmult_base(pub, sec) == 0 ? 0 : -1;
}

int x25519_agree(uint8_t out[32], const uint8_t own_secret[32], const uint8_t peer_public[32]) {
  // libsodium refuses an all-zero result itself; the check is kept explicit for the contract.
  if (crypto_scalarmult(out, own_secret, peer_public) != 0 || sodium_is_zero(out, 32)) {
    sodium_memzero(out, 32);
    return -1;
  }
  return 0;
}

int ed25519_pk_to_x25519(uint8_t out[32], const uint8_t ed_public[32]) {
  return crypto_sign_ed25519_pk_to_curve25519(out, ed_public) == 0 ? 0 : -1;
}

int ristretto_from_hash(uint8_t point[32], const uint8_t hash[64]) {
  return crypto_core_ristretto255_from_hash(point, hash) == 0 ? 0 : -1;
}

void ristretto_scalar_random(uint8_t scalar[32]) { crypto_core_ristretto255_scalar_random(scalar); }

int ristretto_scalarmult(uint8_t out[32], const uint8_t scalar[32], const uint8_t point[32]) {
  return crypto_scalarmult_ristretto255(out, scalar, point) == 0 ? 0 : -1;
}

bool ristretto_is_valid_point(const uint8_t point[32]) { return crypto_core_ristretto255_is_valid_point(point) == 1; }

int blake2b_keyed(uint8_t out[32], const uint8_t* in, size_t len, const uint8_t* key, size_t key_len) {
  return crypto_generichash(out, 32, in, len, key, key_len) == 0 ? 0 : -1;
}

int replay_window_seen(const ReplayWindow& w, uint64_t pn) {
  if (!w.initialised || pn > w.highest) return 0;
  if (w.highest - pn >= kReplayWindowSize) return 1;
  const uint64_t bit = pn % kReplayWindowSize;
  return (w.map[bit / 64] >> (bit % 64)) & 1u ? 1 : 0;
}

void replay_window_mark(ReplayWindow& w, uint64_t pn) {
  if (!w.initialised) {
    std::memset(w.map, 0, sizeof w.map);
    w.initialised = 1;
    w.highest = pn;
  } else if (pn > w.highest) {
    if (pn - w.highest >= kReplayWindowSize) {
      std::memset(w.map, 0, sizeof w.map);
    } else {
      for (uint64_t p = w.highest + 1; p <= pn; ++p) {
        const uint64_t bit = p % kReplayWindowSize;
        w.map[bit / 64] &= ~(uint64_t{1} << (bit % 64));
      }
    }
    w.highest = pn;
  } else if (w.highest - pn >= kReplayWindowSize) {
    // Its bit now stands for a newer number; setting it would refuse that genuine packet.
    return;
  }
  const uint64_t bit = pn % kReplayWindowSize;
  w.map[bit / 64] |= uint64_t{1} << (bit % 64);
}

}  // namespace kvx
