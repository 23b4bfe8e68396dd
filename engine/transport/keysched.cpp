#include "keysched.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>

#include "wire.h"

namespace kvx {
namespace {

// Fixed texts of the protocol: every build on both sides uses these same bytes.
constexpr char kProtocolLabel[] = "kvx-cid/v1";
constexpr char kSidLabel[] = "kvx-sessn/v1";
constexpr char kViewerConfirmLabel[] = "kvx-conf-v/v1";
constexpr char kHostConfirmLabel[] = "kvx-conf-h/v1";
constexpr char kLossLabel[] = "kvx-notice/v1";
constexpr char kHostTicketLabel[] = "kvx-host-ticket-k/v1";
constexpr char kPairLabel[] = "kvx-paired/v1";
constexpr char kV2hLabel[] = "kvx-tx-vh/v1";
constexpr char kH2vLabel[] = "kvx-tx-hv/v1";
static_assert(sizeof kProtocolLabel - 1 == 10 && sizeof kSidLabel - 1 == 12);
static_assert(sizeof kViewerConfirmLabel - 1 == 13 && sizeof kHostConfirmLabel - 1 == 13 &&
              sizeof kLossLabel - 1 == 13 && sizeof kHostTicketLabel - 1 == 20 && sizeof kPairLabel - 1 == 13 &&
              sizeof kV2hLabel - 1 == 12 && sizeof kH2vLabel - 1 == 12);

AeadContext extra_context(const uint8_t key[32]) {
  AeadContext ctx{};
  std::memcpy(ctx.key, key, 32);  // IV all zero and packet number 0: the zero nonce
  return ctx;
}

}  // namespace

size_t hs_channel_id(uint8_t out[kChannelIdBytes], uint64_t host_id, const uint8_t host_identity[32],
                     const uint8_t viewer_eph[32], const uint8_t host_eph[32]) {
  std::memcpy(out, kProtocolLabel, 10);
  put_u64(out + 10, host_id);
  std::memcpy(out + 18, host_identity, 32);
  std::memcpy(out + 50, viewer_eph, 32);
  std::memcpy(out + 82, host_eph, 32);
  return kChannelIdBytes;
}

void sess_cpace_sid(uint8_t out[32], const uint8_t viewer_nonce[16], const uint8_t host_nonce[16]) {
  uint8_t in[44], h[64];
  std::memcpy(in, kSidLabel, 12);
  std::memcpy(in + 12, viewer_nonce, 16);
  std::memcpy(in + 28, host_nonce, 16);
  sha512(h, in, sizeof in);
  std::memcpy(out, h, 32);
}

void sess_handshake_value(uint8_t out[kHandshakeValueBytes], const uint8_t* hello, size_t hello_len,
                          const uint8_t* answer, size_t answer_len, const uint8_t ya[32]) {
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, hello, hello_len);
  crypto_hash_sha512_update(&st, answer, answer_len);
  crypto_hash_sha512_update(&st, ya, 32);
  crypto_hash_sha512_final(&st, out);
}

int hs_agree_viewer(uint8_t dh[3][32], const uint8_t own_eph_secret[32], const uint8_t own_identity_x_secret[32],
                    const uint8_t host_eph[32], const uint8_t host_identity[32]) {
  uint8_t host_x[32];
  const bool ok = ed25519_pk_to_x25519(host_x, host_identity) == 0 &&
                  x25519_agree(dh[0], own_eph_secret, host_eph) == 0 &&
                  x25519_agree(dh[1], own_eph_secret, host_x) == 0 &&
                  x25519_agree(dh[2], own_identity_x_secret, host_eph) == 0;
  if (!ok) secure_zero(dh, 3 * 32);
  return ok ? 0 : -1;
}

int hs_agree_host(uint8_t dh[3][32], const uint8_t own_eph_secret[32], const uint8_t own_identity_x_secret[32],
                  const uint8_t viewer_eph[32], const uint8_t viewer_identity[32]) {
  uint8_t viewer_x[32];
  const bool ok = ed25519_pk_to_x25519(viewer_x, viewer_identity) == 0 &&
                  x25519_agree(dh[0], own_eph_secret, viewer_eph) == 0 &&
                  x25519_agree(dh[1], own_identity_x_secret, viewer_eph) == 0 &&
                  x25519_agree(dh[2], own_eph_secret, viewer_x) == 0;
  if (!ok) secure_zero(dh, 3 * 32);
  return ok ? 0 : -1;
}

int key_schedule(HandshakeKeys* out, const uint8_t hv[kHandshakeValueBytes], const uint8_t isk[64],
                 const uint8_t dh[3][32]) {
  uint8_t ikm[160];
  std::memcpy(ikm, isk, 64);
  std::memcpy(ikm + 64, dh, 96);
  uint8_t prk[32];
  quil::hkdf_sha256_extract(prk, std::span<const uint8_t>(hv, kHandshakeValueBytes), ikm);
  auto expand = [&](void* dst, size_t len, const char* label) {
    return quil::hkdf_sha256_expand(std::span<uint8_t>(static_cast<uint8_t*>(dst), len), prk,
                                    std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(label),
                                                             std::strlen(label)));
  };
  const bool ok = expand(out->viewer_confirm, 32, kViewerConfirmLabel) &&
                  expand(out->host_confirm, 32, kHostConfirmLabel) && expand(out->loss, 32, kLossLabel) &&
                  expand(out->host_ticket, 32, kHostTicketLabel) && expand(out->pair, 32, kPairLabel) &&
                  expand(&out->v2h, sizeof out->v2h, kV2hLabel) && expand(&out->h2v, sizeof out->h2v, kH2vLabel);
  secure_zero(ikm, sizeof ikm);
  secure_zero(prk, sizeof prk);
  if (!ok) secure_zero(out, sizeof *out);
  return ok ? 0 : -1;
}

void hs_confirm_mac(uint8_t out[32], const uint8_t key[32], const uint8_t hv[kHandshakeValueBytes]) {
  hmac_sha256(out, std::span<const uint8_t>(key, 32), std::span<const uint8_t>(hv, kHandshakeValueBytes));
}

void sess_confirm_code(char out[8], const uint8_t loss_key[32], const uint8_t hv[kHandshakeValueBytes]) {
  uint8_t mac[32];
  hs_confirm_mac(mac, loss_key, hv);
  confirm_code_format(((uint32_t{mac[0]} << 16) | (uint32_t{mac[1]} << 8) | mac[2]) % 1'000'000, out);
  secure_zero(mac, sizeof mac);
}

void confirm_code_format(uint32_t n, char out[8]) {
  n %= 1'000'000;
  std::snprintf(out, 8, "%03u %03u", n / 1000, n % 1000);
}

long extra_seal(uint8_t* out, const uint8_t* extra, size_t len, const uint8_t ticket_key[32],
                const uint8_t hv[kHandshakeValueBytes]) {
  if (len < 1 || len > kMaxExtraData) return -1;
  AeadContext ctx = extra_context(ticket_key);
  const long n = aead_seal(ctx, 0, hv, kHandshakeValueBytes, extra, len, out);
  secure_zero(&ctx, sizeof ctx);
  return n;
}

long extra_open(uint8_t out[kMaxExtraData], const uint8_t* sealed, size_t len, const uint8_t ticket_key[32],
                const uint8_t hv[kHandshakeValueBytes]) {
  if (len < 1 + kAeadTagBytes || len > kMaxExtraData + kAeadTagBytes) return -1;
  AeadContext ctx = extra_context(ticket_key);
  const long n = aead_open(ctx, 0, hv, kHandshakeValueBytes, sealed, len, out, kMaxExtraData);
  secure_zero(&ctx, sizeof ctx);
  return n;
}

}  // namespace kvx
