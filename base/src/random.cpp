#include "quil/base/random.h"

#include <sodium.h>

#include <cstdlib>

namespace quil {
namespace {

std::atomic<RandomSource*> g_source{nullptr};

}  // namespace

bool sodium_start() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

void sodium_require() {
  if (!sodium_start()) std::abort();  // no random source: nothing secret can be made safely
}

void random_bytes(void* out, size_t n) {
  if (RandomSource* source = g_source.load(std::memory_order_acquire)) {
    source->fill(out, n);
    return;
  }
  sodium_require();
  randombytes_buf(out, n);
}

uint64_t random_u64() {
  uint64_t v = 0;
  random_bytes(&v, sizeof v);
  return v;
}

uint32_t random_below(uint32_t upper) {
  if (upper == 0) return 0;
  if (g_source.load(std::memory_order_acquire)) {
    // libsodium's own rule over the installed source: draws below 2^32 mod upper are drawn again, so
    // that every remainder is equally likely.
    const uint32_t least = (1U + ~upper) % upper;
    uint32_t r = 0;
    do {
      random_bytes(&r, sizeof r);
    } while (r < least);
    return r % upper;
  }
  sodium_require();
  return randombytes_uniform(upper);
}

void DeterministicRandom::fill(void* out, size_t n) {
  sodium_require();
  // The draw's own key: the seed and the draw's number, spread by BLAKE2b.
  const uint64_t draw = next_.fetch_add(1);
  uint8_t in[16];
  for (int i = 0; i < 8; ++i) {
    in[i] = static_cast<uint8_t>(seed_ >> (8 * i));
    in[8 + i] = static_cast<uint8_t>(draw >> (8 * i));
  }
  uint8_t key[randombytes_SEEDBYTES];
  crypto_generichash(key, sizeof key, in, sizeof in, nullptr, 0);
  randombytes_buf_deterministic(out, n, key);
  sodium_memzero(key, sizeof key);
}

ScopedRandom::ScopedRandom(RandomSource& source) : previous_(g_source.exchange(&source)) {}
ScopedRandom::~ScopedRandom() { g_source.store(previous_); }

}  // namespace quil
