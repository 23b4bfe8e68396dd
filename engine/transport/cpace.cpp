#include "cpace.h"

#include <cstring>

#include "crypto.h"

namespace kvx {
namespace {

constexpr char kDsi[] = "CPaceRistretto255";
constexpr char kDsiIsk[] = "CPaceRistretto255_ISK";
static_assert(sizeof kDsi - 1 == 17 && sizeof kDsiIsk - 1 == 21);
constexpr size_t kHashBlock = 128;  // SHA-512's input block: the zero run pads PRS out to it

// Bytes of the LEB128 prefix of a length.
size_t lv_size(size_t len) {
  size_t n = 1;
  while (len >= 0x80) {
    len >>= 7;
    ++n;
  }
  return n;
}

void append_text(LvBuffer& b, const char* text, size_t len) {
  cpace_lv_append(b, reinterpret_cast<const uint8_t*>(text), len);
}

}  // namespace

LvBuffer::~LvBuffer() { secure_zero(data, sizeof data); }

void cpace_lv_append(LvBuffer& b, const uint8_t* bytes, size_t len) {
  if (b.overflow) return;
  uint8_t prefix[10];
  size_t n = 0;
  size_t v = len;
  do {
    uint8_t byte = v & 0x7f;
    v >>= 7;
    if (v) byte |= 0x80;
    prefix[n++] = byte;
  } while (v);
  if (len > kCpaceBuffer || n + len > kCpaceBuffer - b.len) {
    b.overflow = true;
    return;
  }
  std::memcpy(b.data + b.len, prefix, n);
  if (len) std::memcpy(b.data + b.len + n, bytes, len);
  b.len += n + len;
}

int cpace_calculate_generator(uint8_t g[32], const uint8_t* prs, size_t prs_len, const uint8_t* ci, size_t ci_len,
                              const uint8_t* sid, size_t sid_len) {
  LvBuffer b;
  append_text(b, kDsi, sizeof kDsi - 1);
  cpace_lv_append(b, prs, prs_len);
  const size_t used = lv_size(prs_len) + prs_len + lv_size(sizeof kDsi - 1) + (sizeof kDsi - 1);
  static const uint8_t zeros[kHashBlock] = {};
  cpace_lv_append(b, zeros, used < kHashBlock - 1 ? kHashBlock - 1 - used : 0);
  cpace_lv_append(b, ci, ci_len);
  cpace_lv_append(b, sid, sid_len);
  if (b.overflow) return -1;
  uint8_t h[64];
  sha512(h, b.data, b.len);
  const int rc = ristretto_from_hash(g, h);
  secure_zero(h, sizeof h);
  return rc;
}

int cpace_generator_with_scalar(uint8_t state[kCpaceState], const uint8_t scalar[32], const uint8_t* prs,
                                size_t prs_len, const uint8_t* ci, size_t ci_len, const uint8_t* sid, size_t sid_len) {
  uint8_t g[32];
  int rc = cpace_calculate_generator(g, prs, prs_len, ci, ci_len, sid, sid_len);
  if (rc == 0) {
    std::memcpy(state, scalar, 32);
    rc = ristretto_scalarmult(state + 32, state, g);  // -1 for the identity
  }
  if (rc != 0) secure_zero(state, kCpaceState);
  secure_zero(g, sizeof g);
  return rc;
}

int cpace_generator(uint8_t state[kCpaceState], const uint8_t* prs, size_t prs_len, const uint8_t* ci, size_t ci_len,
                    const uint8_t* sid, size_t sid_len) {
  uint8_t scalar[32];
  ristretto_scalar_random(scalar);
  const int rc = cpace_generator_with_scalar(state, scalar, prs, prs_len, ci, ci_len, sid, sid_len);
  secure_zero(scalar, sizeof scalar);
  return rc;
}

int cpace_isk(const uint8_t state[kCpaceState], const uint8_t peer_share[32], const uint8_t* sid, size_t sid_len,
              const uint8_t ya[32], const uint8_t* ada, size_t ada_len, const uint8_t yb[32], const uint8_t* adb,
              size_t adb_len, uint8_t isk[64], uint8_t* k_out) {
  if (!ristretto_is_valid_point(peer_share)) return -1;
  uint8_t k[32];
  if (ristretto_scalarmult(k, state, peer_share) != 0) {  // also refuses the identity
    secure_zero(k, sizeof k);
    return -1;
  }
  LvBuffer b;
  append_text(b, kDsiIsk, sizeof kDsiIsk - 1);
  cpace_lv_append(b, sid, sid_len);
  cpace_lv_append(b, k, sizeof k);
  cpace_lv_append(b, ya, 32);
  cpace_lv_append(b, ada, ada_len);
  cpace_lv_append(b, yb, 32);
  cpace_lv_append(b, adb, adb_len);
  int rc = -1;
  if (!b.overflow) {
    sha512(isk, b.data, b.len);
    if (k_out) std::memcpy(k_out, k, sizeof k);
    rc = 0;
  }
  secure_zero(k, sizeof k);
  return rc;
}

}  // namespace kvx
