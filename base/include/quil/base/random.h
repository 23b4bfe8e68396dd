#pragma once
// Random bytes from the system's cryptographic source (libsodium), through a seam: every draw in the
// project goes through random_bytes (or the two helpers below it), so a test can install a
// DeterministicRandom and get the same bytes on every run, the way a TestClock replaces the clock.
//
//   quil::DeterministicRandom fixed(7);     // a seed
//   quil::ScopedRandom scoped(fixed);       // every draw in the process, until `scoped` ends
//   uint64_t a = quil::random_u64();        // the same value on every run with seed 7
//
// Product code never installs a source: without one, the draws are libsodium's, unchanged.
#include <atomic>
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

class RandomSource {
public:
  virtual ~RandomSource() = default;
  virtual void fill(void* out, size_t n) = 0;
};

// A reproducible stream for tests: the bytes of the n-th draw follow from the seed and n alone.
// Thread-safe (each draw takes its own number).
class DeterministicRandom final : public RandomSource {
public:
  explicit DeterministicRandom(uint64_t seed) : seed_(seed) {}
  void fill(void* out, size_t n) override;
  // Draws taken so far.
  uint64_t draws() const { return next_.load(); }

private:
  uint64_t seed_;
  std::atomic<uint64_t> next_{0};
};

// Installs a source for the whole process while in scope (tests only).
class ScopedRandom {
public:
  explicit ScopedRandom(RandomSource& source);
  ~ScopedRandom();
  ScopedRandom(const ScopedRandom&) = delete;
  ScopedRandom& operator=(const ScopedRandom&) = delete;

private:
  RandomSource* previous_;
};

}  // namespace quil
