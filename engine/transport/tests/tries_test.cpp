// Password lock-outs per viewer key, the shared pool of tries for new viewers, known viewers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "harness.h"
#include "tries.h"

namespace {

constexpr uint64_t kSec = 1'000'000;

struct Key {
  uint8_t b[32];
  explicit Key(uint8_t n) { std::memset(b, n, sizeof b); }
};

class Tries : public ::testing::Test {
protected:
  kvx::PasswordGuard g{};
  uint64_t now = 1'000 * kSec;
  const kvx::Addr from = kvxtest::addr("198.51.100.7", 5000);
  void SetUp() override { kvx::guard_reset(g, now); }
  void wrong(const Key& k, bool took_try = true) { kvx::auth_wrong_password(g, k.b, took_try, from, now); }
};

TEST_F(Tries, LocksDoubleUpToAnHour) {
  Key k(1);
  for (int i = 0; i < 4; ++i) {
    wrong(k);
    now += 10 * kSec;
  }
  EXPECT_EQ(kvx::lockout_seconds(g, k.b, from, now), 0u);  // four lock nothing
  wrong(k);
  EXPECT_EQ(kvx::lockout_seconds(g, k.b, from, now), 31u);  // 30 s; "+1" rounds up the part second
  const uint64_t expected[] = {60, 120, 240, 480, 960, 1920, 3600, 3600};
  for (uint64_t len : expected) {
    now += 4000 * kSec;  // the last lock has run out
    ASSERT_EQ(kvx::lockout_seconds(g, k.b, from, now), 0u);
    for (int i = 0; i < 5; ++i) wrong(k);
    EXPECT_EQ(g.lockouts[0].last_lock_len, len * kSec);
    EXPECT_EQ(kvx::lockout_seconds(g, k.b, from, now), len + 1);
  }
}

TEST_F(Tries, OnlyFiveWithinFiveMinutesLock) {
  Key k(2);
  for (int i = 0; i < 12; ++i) {  // one every 80 s: never five within 300 s
    wrong(k);
    EXPECT_EQ(kvx::lockout_seconds(g, k.b, from, now), 0u) << i;
    now += 80 * kSec;
  }
  // The fifth counts from the earliest of the five: 4 × 74 s = 296 s locks.
  Key j(3);
  for (int i = 0; i < 5; ++i) {
    wrong(j);
    if (i < 4) now += 74 * kSec;
  }
  EXPECT_GT(kvx::lockout_seconds(g, j.b, from, now), 0u);
}

TEST_F(Tries, ACorrectPasswordResetsTheNextLock) {
  Key k(4);
  for (int i = 0; i < 5; ++i) wrong(k);
  now += 100 * kSec;
  for (int i = 0; i < 5; ++i) wrong(k);
  EXPECT_EQ(g.lockouts[0].last_lock_len, 60 * kSec);
  now += 100 * kSec;
  kvx::auth_correct_password(g, k.b, now);
  EXPECT_TRUE(kvx::known_viewer(g, k.b));
  EXPECT_EQ(kvx::lockout_seconds(g, k.b, from, now), 0u);
  for (int i = 0; i < 5; ++i) wrong(k);
  EXPECT_EQ(kvx::lockout_seconds(g, k.b, from, now), 31u);
}

// Wrong passwords are booked per address the sender used (its port aside): a key locked at one
// address still logs in from another, and a correct password clears the key's records everywhere.
TEST_F(Tries, LocksHoldPerSourceAddress) {
  Key k(8);
  const kvx::Addr other_port = kvxtest::addr("198.51.100.7", 6000);
  const kvx::Addr elsewhere = kvxtest::addr("203.0.113.50", 5000);
  for (int i = 0; i < 3; ++i) wrong(k);
  for (int i = 0; i < 2; ++i) kvx::auth_wrong_password(g, k.b, true, other_port, now);
  EXPECT_EQ(kvx::lockout_seconds(g, k.b, from, now), 31u) << "another port is the same address";
  EXPECT_EQ(kvx::lockout_seconds(g, k.b, other_port, now), 31u);
  EXPECT_EQ(kvx::lockout_seconds(g, k.b, elsewhere, now), 0u);
  EXPECT_EQ(kvx::password_hello_wait(g, k.b, elsewhere, now), 0u);
  for (int i = 0; i < 4; ++i) kvx::auth_wrong_password(g, k.b, true, elsewhere, now);
  EXPECT_EQ(kvx::lockout_seconds(g, k.b, elsewhere, now), 0u);

  kvx::auth_correct_password(g, k.b, now);
  EXPECT_EQ(kvx::lockout_seconds(g, k.b, from, now), 0u);
  kvx::auth_wrong_password(g, k.b, true, elsewhere, now);
  EXPECT_EQ(kvx::lockout_seconds(g, k.b, elsewhere, now), 0u) << "its four earlier ones were cleared too";
}

TEST_F(Tries, WaitsAreRoundedUp) {
  Key a(5), b(7);
  for (int i = 0; i < 5; ++i) wrong(a);
  EXPECT_EQ(kvx::password_hello_wait(g, a.b, from, now + 17'500'000), 13u);  // 12.5 s of 30 s left

  for (int i = 0; i < 5; ++i) wrong(b);
  now += 31 * kSec;
  for (int i = 0; i < 5; ++i) wrong(b);  // the second lock: 60 s
  EXPECT_EQ(kvx::password_hello_wait(g, b.b, from, now + 14'700'000), 46u);  // 45.3 s left

  g.tries = 0.25;  // an unknown key with a quarter try left waits for the rest of the minute
  g.last_refill = now;
  EXPECT_EQ(kvx::password_hello_wait(g, Key(6).b, from, now), 45u);
}

TEST_F(Tries, TheNewViewerPoolIsSharedAndRefills) {
  // Ten unknown keys take the ten tries at their hellos and give wrong passwords.
  for (uint8_t i = 0; i < 10; ++i) {
    Key k(static_cast<uint8_t>(10 + i));
    ASSERT_EQ(kvx::password_hello_wait(g, k.b, from, now), 0u);
    ASSERT_EQ(kvx::tries_take(g, now), 1);
    wrong(k, true);
  }
  EXPECT_EQ(kvx::tries_take(g, now), 0);
  EXPECT_EQ(g.tries, 0);
  now += 30 * kSec;
  EXPECT_EQ(kvx::password_hello_wait(g, Key(99).b, from, now), 30u);
  Key known(50);
  kvx::auth_correct_password(g, known.b, now);
  EXPECT_EQ(kvx::password_hello_wait(g, known.b, from, now), 0u);  // known keys do not draw on the pool
  now += 30 * kSec;
  EXPECT_EQ(kvx::password_hello_wait(g, Key(99).b, from, now), 0u);

  // A wrong password from an unknown key that took no try at its hello pays one now; a known one never.
  kvx::guard_reset(g, now);
  wrong(Key(60), false);
  EXPECT_DOUBLE_EQ(g.tries, 9);
  kvx::auth_correct_password(g, known.b, now);
  wrong(known, false);
  EXPECT_DOUBLE_EQ(g.tries, 9);
}

TEST_F(Tries, GivingBackNeverOverfills) {
  ASSERT_EQ(kvx::tries_take(g, now), 1);
  kvx::tries_give_back(g);
  kvx::tries_give_back(g);
  EXPECT_DOUBLE_EQ(g.tries, 10);
}

TEST_F(Tries, FullTablesRecycleTheOldest) {
  for (int i = 0; i < kvx::kLockoutRecords + 1; ++i) {
    Key k(static_cast<uint8_t>(i));
    wrong(k);
    now += kSec;
  }
  // Key 0 had the oldest wrong password and made room for the 65th key.
  int in_use = 0;
  bool zero_left = true;
  for (const auto& r : g.lockouts) {
    in_use += r.in_use;
    if (r.in_use && r.key[0] == 0) zero_left = false;
  }
  EXPECT_EQ(in_use, kvx::kLockoutRecords);
  EXPECT_TRUE(zero_left);

  for (int i = 0; i < kvx::kKnownViewers + 1; ++i) {
    kvx::auth_correct_password(g, Key(static_cast<uint8_t>(100 + i)).b, now);
    now += kSec;
  }
  EXPECT_FALSE(kvx::known_viewer(g, Key(100).b));
  EXPECT_TRUE(kvx::known_viewer(g, Key(101).b));
  EXPECT_TRUE(kvx::known_viewer(g, Key(132).b));
}

}  // namespace
