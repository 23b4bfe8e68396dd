#include <argon2.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "quil/account/key_stretch.h"
#include "quil/base/event.h"

using namespace quil;
using namespace quil::account;

namespace {
KeyStretching small(uint32_t threads = 1) {
  KeyStretching k;
  k.memory_kib = 256;
  k.passes = 2;
  k.threads = threads;
  return k;
}
}  // namespace

TEST(KeyStretch, Argon2idWithZeroSaltAndFourLanes) {
  std::vector<uint8_t> input(64);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i * 7);
  auto ours = stretch_key(small(), input);
  ASSERT_TRUE(ours);
  ASSERT_EQ(ours->size(), 64u);
  // The library's own one-call form with the same parameters: version 0x13, 16 zero salt bytes, 4 lanes.
  const uint8_t salt[16] = {};
  uint8_t theirs[64];
  ASSERT_EQ(argon2id_hash_raw(2, 256, 4, input.data(), input.size(), salt, sizeof salt, theirs, sizeof theirs),
            ARGON2_OK);
  EXPECT_TRUE(equal_ct(ours->span(), theirs));
  // The number of threads does not change the result; the identity function returns its input.
  EXPECT_TRUE(*stretch_key(small(4), input) == *ours);
  EXPECT_TRUE(equal_ct(stretch_key(KeyStretching::identity(), input)->span(), input));
  // The account's parameters.
  KeyStretching account;
  EXPECT_EQ(account.memory_kib, 65536u);
  EXPECT_EQ(account.passes, 3u);
  EXPECT_EQ(account.lanes, 4u);
}

TEST(KeyStretch, RefusedMemoryIsAnError) {
  std::vector<uint8_t> input(64, 1);
  detail::set_stretch_memory_refused(true);
  auto r = stretch_key(small(), input);
  detail::set_stretch_memory_refused(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StretchError::out_of_memory);
  EXPECT_EQ(stretch_gate().in_use(), 0u);  // the slot came back
  EXPECT_TRUE(stretch_key(small(), input));
}

TEST(StretchGateTest, AdmitsUpToItsLimit) {
  StretchGate gate(2);
  auto a = gate.try_acquire(), b = gate.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(gate.try_acquire());
  EXPECT_EQ(gate.in_use(), 2u);
  // A waiting acquire goes ahead once a slot is returned.
  Event got;
  std::thread waiter([&] {
    auto c = gate.acquire();
    got.set();
  });
  a.reset();
  got.wait();
  waiter.join();
  EXPECT_EQ(gate.in_use(), 1u);
  gate.set_limit(3);
  auto d = gate.try_acquire(), e = gate.try_acquire();
  EXPECT_TRUE(d && e);
  EXPECT_FALSE(gate.try_acquire());
}

TEST(StretchGateTest, ConcurrentStretchingsStayWithinTheLimit) {
  stretch_gate().set_limit(2);
  detail::stretch_peak_concurrent(true);
  std::vector<uint8_t> input(64, 3);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      KeyStretching k = small();
      k.memory_kib = 2048;
      if (stretch_key(k, input)) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_GE(detail::stretch_peak_concurrent(false), 1u);
  EXPECT_LE(detail::stretch_peak_concurrent(false), 2u);
}
