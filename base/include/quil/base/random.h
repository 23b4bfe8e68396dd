#pragma once
// Random bytes from the system's cryptographic source (libsodium).
#include <cstddef>
#include <cstdint>

namespace quil {

void random_bytes(void* out, size_t n);
uint64_t random_u64();
// Uniform in [0, upper) without modulo bias; 0 when upper is 0.
uint32_t random_below(uint32_t upper);

}  // namespace quil
