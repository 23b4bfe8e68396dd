#include "quil/base/random.h"

#include <sodium.h>

#include <cstdlib>

namespace quil {

bool sodium_start() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

void sodium_require() {
  if (!sodium_start()) std::abort();  // no random source: nothing secret can be made safely
}

void random_bytes(void* out, size_t n) {
  sodium_require();
  randombytes_buf(out, n);
}

uint64_t random_u64() {
  uint64_t v = 0;
  random_bytes(&v, sizeof v);
  return v;
}

uint32_t random_below(uint32_t upper) {
  sodium_require();
  return upper == 0 ? 0 : randombytes_uniform(upper);
}

}  // namespace quil
