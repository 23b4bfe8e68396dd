#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>

#include "quil/base/random.h"

using namespace quil;

namespace {

std::array<uint8_t, 48> draw() {
  std::array<uint8_t, 48> b{};
  random_bytes(b.data(), b.size());
  return b;
}

TEST(RandomSeam, AnInstalledSourceMakesEveryDrawRepeatable) {
  std::array<uint8_t, 48> first{}, again{}, other{};
  uint64_t first_u64 = 0, again_u64 = 0;
  uint32_t first_below = 0, again_below = 0;
  {
    DeterministicRandom fixed(7);
    ScopedRandom scoped(fixed);
    first = draw();
    first_u64 = random_u64();
    first_below = random_below(1000);
    EXPECT_EQ(fixed.draws(), 3u);
  }
  {
    DeterministicRandom fixed(7);
    ScopedRandom scoped(fixed);
    again = draw();
    again_u64 = random_u64();
    again_below = random_below(1000);
  }
  {
    DeterministicRandom fixed(8);
    ScopedRandom scoped(fixed);
    other = draw();
  }
  EXPECT_EQ(first, again);
  EXPECT_EQ(first_u64, again_u64);
  EXPECT_EQ(first_below, again_below);
  EXPECT_LT(first_below, 1000u);
  EXPECT_NE(first, other) << "another seed, other bytes";
  // Once the scope ends the draws are the system's again.
  EXPECT_NE(draw(), first);
}

TEST(RandomSeam, DrawsOfOneStreamDifferAndStayInRange) {
  DeterministicRandom fixed(1);
  ScopedRandom scoped(fixed);
  EXPECT_NE(draw(), draw());
  std::set<uint32_t> seen;
  for (int i = 0; i < 200; ++i) {
    const uint32_t v = random_below(3);
    ASSERT_LT(v, 3u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(random_below(0), 0u);
  EXPECT_EQ(random_below(1), 0u);
}

}  // namespace
