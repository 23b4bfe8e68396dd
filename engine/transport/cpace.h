#pragma once
// CPace over ristretto255 with SHA-512, initiator-responder transcript (the viewer initiates).
// The password value PRS is bound into the generator; each side draws a secret scalar, sends
// scalar × generator as its share, and both hash the shared point with the transcript into ISK.
#include <cstddef>
#include <cstdint>

namespace kvx {

constexpr size_t kCpaceBuffer = 1024;  // every hash input is built here; an overflow fails

// A hash input of length-prefixed fields (unsigned LEB128 lengths). Wiped when it goes out of scope:
// it holds the password value or the shared point.
struct LvBuffer {
  uint8_t data[kCpaceBuffer];
  size_t len = 0;
  bool overflow = false;
  LvBuffer() = default;
  LvBuffer(const LvBuffer&) = delete;
  LvBuffer& operator=(const LvBuffer&) = delete;
  ~LvBuffer();
};

// Appends one field with its length prefix; sets `overflow` (and appends nothing) when it does not fit.
void cpace_lv_append(LvBuffer& buf, const uint8_t* bytes, size_t len);

// The generator state: the secret scalar, then the own share.
constexpr size_t kCpaceState = 64;
inline const uint8_t* cpace_share(const uint8_t state[kCpaceState]) { return state + 32; }

// The generator point mapped from the SHA-512 of the generator string. 0, or -1 on overflow.
int cpace_calculate_generator(uint8_t g[32], const uint8_t* prs, size_t prs_len, const uint8_t* ci, size_t ci_len,
                              const uint8_t* sid, size_t sid_len);

// Draws a random scalar and fills the state. 0, or -1 when the hash input overflows or the share is
// the identity.
int cpace_generator(uint8_t state[kCpaceState], const uint8_t* prs, size_t prs_len, const uint8_t* ci, size_t ci_len,
                    const uint8_t* sid, size_t sid_len);
// The same with a given scalar (tests inject the published scalars).
int cpace_generator_with_scalar(uint8_t state[kCpaceState], const uint8_t scalar[32], const uint8_t* prs,
                                size_t prs_len, const uint8_t* ci, size_t ci_len, const uint8_t* sid, size_t sid_len);

// ISK = SHA-512 over the ISK domain text, sid, K, Ya, ADa, Yb, ADb (each length-prefixed), where K is
// the own scalar times the peer's share. 0, or -1 when the peer's share is not a valid encoding, K is
// the identity or the input overflows. `k_out`, when given, receives K (tests compare it).
int cpace_isk(const uint8_t state[kCpaceState], const uint8_t peer_share[32], const uint8_t* sid, size_t sid_len,
              const uint8_t ya[32], const uint8_t* ada, size_t ada_len, const uint8_t yb[32], const uint8_t* adb,
              size_t adb_len, uint8_t isk[64], uint8_t* k_out = nullptr);

}  // namespace kvx
