#include "fec.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "media_state.h"
#include "wire.h"

namespace kvx {

uint32_t fec_group_count(uint32_t count, double share) {
  if (!(share > 0) || count == 0) return 0;
  const double wanted = std::ceil(static_cast<double>(count) * share);
  const uint32_t cap = std::min(count, kMaxParityGroups);
  if (!(wanted < cap)) return cap;  // also an infinite share
  return std::max<uint32_t>(1, static_cast<uint32_t>(wanted));
}

void fec_xor(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, dst + i, 8);
    std::memcpy(&b, src + i, 8);
    a ^= b;
    std::memcpy(dst + i, &a, 8);
  }
  for (; i < n; ++i) dst[i] ^= src[i];
}

void fec_build_parity(const uint8_t* frame, uint64_t size, uint32_t count, uint32_t groups, uint32_t g,
                      uint8_t out[]) {
  std::memset(out, 0, kParityBytes);
  uint16_t lengths = 0;
  for (uint32_t i = g; i < count; i += groups) {
    const uint64_t start = uint64_t{i} * kFragmentData;
    const auto len = static_cast<size_t>(std::min<uint64_t>(kFragmentData, size - start));
    lengths ^= static_cast<uint16_t>(len);
    fec_xor(out + 2, frame + start, len);
  }
  put_u16(out, lengths);
}

}  // namespace kvx
