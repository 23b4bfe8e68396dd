#include "quil/base/random.h"

#include <sodium.h>

#include <cstdlib>

namespace quil {
namespace {
void ensure_sodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();  // no random source: nothing secret can be made safely
}
}  // namespace

void random_bytes(void* out, size_t n) {
  ensure_sodium();
  randombytes_buf(out, n);
}

uint64_t random_u64() {
  uint64_t v = 0;
  random_bytes(&v, sizeof v);
  return v;
}

uint32_t random_below(uint32_t upper) {
  ensure_sodium();
  return upper == 0 ? 0 : randombytes_uniform(upper);
}

}  // namespace quil
