#pragma once
// Random bytes from the system's cryptographic source (libsodium).
#include <cstddef>
#include <cstdint>

namespace quil {

// Starts libsodium, once per process: it picks its fastest code paths there. False when it cannot
// start. Every library of the project starts it through here.
bool sodium_start();
// The same for code that can make nothing safely without it: aborts when it cannot start.
void sodium_require();

void random_bytes(void* out, size_t n);
uint64_t random_u64();
// Uniform in [0, upper) without modulo bias; 0 when upper is 0.
uint32_t random_below(uint32_t upper);

}  // namespace quil
