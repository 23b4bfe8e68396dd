#include <gtest/gtest.h>

#include "pass.h"

using namespace kvx::viewer;

namespace {
constexpr uint64_t kSession = 41;
constexpr uint64_t kSecond = 1'000'000;
}  // namespace

TEST(PassClaim, OnePassAtATimeAndNoneAfterTheFailure) {
  PassClaim c;
  const uint64_t p = pass_claim(c, kSession);
  EXPECT_NE(p, 0u);
  EXPECT_EQ(pass_claim(c, kSession), 0u);  // held
  EXPECT_TRUE(pass_is_current(c, p, kSession));
  EXPECT_FALSE(pass_is_current(c, p, kSession + 1));  // another session is up now
  pass_release(c, p);
  EXPECT_FALSE(pass_is_current(c, p, kSession));
  const uint64_t q = pass_claim(c, 0);
  EXPECT_FALSE(pass_is_current(c, q, 0));  // no session
  pass_release(c, q);
  c.picture_failed = 1;
  EXPECT_EQ(pass_claim(c, kSession), 0u);
}

TEST(PassClaim, CounterSkipsZeroOnWrap) {
  PassClaim c;
  c.counter = UINT64_MAX;
  EXPECT_EQ(pass_claim(c, kSession), 1u);
}

TEST(RecoveryBudget, ClockStartsWithTheFirstFrameNotTheFirstLoop) {
  PassClaim c;
  RecoveryBudget b;
  const uint64_t p = pass_claim(c, kSession);
  // A host slow to send its first picture: loops for 20 s see no frame.
  for (uint64_t t = 0; t <= 20 * kSecond; t += kSecond) EXPECT_EQ(budget_step(c, b, p, kSession, t, kBudgetTick), kBudgetNothing);
  // Its first frame decodes to nothing; the clock starts now.
  EXPECT_EQ(budget_step(c, b, p, kSession, 21 * kSecond, kBudgetNoPicture), kBudgetNothing);
  EXPECT_EQ(budget_step(c, b, p, kSession, 25 * kSecond, kBudgetTick), kBudgetNothing);
  EXPECT_EQ(budget_step(c, b, p, kSession, 26 * kSecond, kBudgetTick), kBudgetSpent);
}

TEST(RecoveryBudget, PictureWithinFiveSecondsKeepsTheSession) {
  PassClaim c;
  RecoveryBudget b;
  const uint64_t p = pass_claim(c, kSession);
  EXPECT_EQ(budget_step(c, b, p, kSession, 0, -1), kBudgetAskKeyFrame);
  EXPECT_EQ(budget_step(c, b, p, kSession, 4 * kSecond, kBudgetPicture), kBudgetGood);
  EXPECT_EQ(budget_step(c, b, p, kSession, 60 * kSecond, kBudgetTick), kBudgetNothing);
  // After a good picture, a frame that gives no picture yet does not start the clock again.
  EXPECT_EQ(budget_step(c, b, p, kSession, 61 * kSecond, kBudgetNoPicture), kBudgetNothing);
  EXPECT_EQ(budget_step(c, b, p, kSession, 70 * kSecond, kBudgetTick), kBudgetNothing);
}

TEST(RecoveryBudget, EightFailuresEndSevenAndAPictureDoNot) {
  PassClaim c;
  RecoveryBudget b;
  const uint64_t p = pass_claim(c, kSession);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(budget_step(c, b, p, kSession, 1000 + i, -1), kBudgetAskKeyFrame);
  EXPECT_EQ(budget_step(c, b, p, kSession, 2000, kBudgetPicture), kBudgetGood);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(budget_step(c, b, p, kSession, 3000 + i, -1), kBudgetAskKeyFrame);
  EXPECT_EQ(budget_step(c, b, p, kSession, 4000, -1), kBudgetSpent);
}

TEST(RecoveryBudget, NewSessionStartsAfreshAndStalePassesAreRefused) {
  PassClaim c;
  RecoveryBudget b;
  uint64_t p = pass_claim(c, kSession);
  for (int i = 0; i < 7; ++i) budget_step(c, b, p, kSession, 0, -1);
  EXPECT_EQ(budget_step(c, b, p + 1, kSession, 0, -1), kBudgetNotCurrent);
  EXPECT_EQ(budget_step(c, b, p, kSession + 1, 0, -1), kBudgetNotCurrent);
  pass_release(c, p);
  p = pass_claim(c, kSession + 1);
  EXPECT_EQ(budget_step(c, b, p, kSession + 1, 0, -1), kBudgetAskKeyFrame);
  EXPECT_EQ(b.failures, 1u);
}
