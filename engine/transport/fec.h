#pragma once
// XOR parity over the fragments of a video frame. A frame of `count` data fragments gets G parity
// fragments; parity group g covers the data fragments g, g + G, g + 2G, ... below count, so that a
// burst of up to G lost packets costs each group at most one fragment, which its parity rebuilds.
#include <cstddef>
#include <cstdint>

namespace kvx {

// G for a frame of `count` data fragments at parity share `share`: ceil(count x share), at least 1,
// at most count and 255; 0 when the share is not above 0.
uint32_t fec_group_count(uint32_t count, double share);

// dst ^= src over n bytes, in wide words.
void fec_xor(uint8_t* dst, const uint8_t* src, size_t n);

// The parity fragment of group g (1141 bytes: the XOR of the covered fragments' lengths, then the
// XOR of their data zero-padded to 1139) of a frame of `size` bytes cut into `count` fragments.
void fec_build_parity(const uint8_t* frame, uint64_t size, uint32_t count, uint32_t groups, uint32_t g,
                      uint8_t out[]);

}  // namespace kvx
