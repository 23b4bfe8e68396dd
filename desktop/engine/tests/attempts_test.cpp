// The attempt registry: id form, reuse, tombstones, capacity, binding and the two guards, and the
// waits that the connection command and the cancel command run on them.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "quil/base/clock.h"
#include "quil/desktop/engine/attempts.h"

namespace quil::desktop {
namespace {

std::string id_of(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", n, n);
  return buf;
}

TEST(AttemptId, FormTable) {
  const std::string good = "0123abcd-ef01-4abc-89AB-CDEF01234567";
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {good, true},
      {good.substr(0, 35), false},
      {good + "0", false},
      {"0123abcd0ef01-4abc-89AB-CDEF01234567", false},  // '-' missing at 8
      {"0123abcd-ef0104abc-89AB-CDEF01234567", false},  // at 13
      {"0123abcd-ef01-4abc089AB-CDEF01234567", false},  // at 18
      {"0123abcd-ef01-4abc-89AB0CDEF01234567", false},  // at 23
      {"0123abcd-ef01-4abc-89AB-CDEF0123456g", false},
      {std::string("0123abcd-ef01-4abc-89AB-CDEF0123456\0", 36), false},
  };
  AttemptRegistry r;
  for (const auto& c : cases) {
    EXPECT_EQ(attempt_id_valid(c.id), c.valid) << c.id;
    auto a = attempt_register(r, c.id);
    if (!c.valid) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error(), "assistance-attempt-invalid");
      EXPECT_EQ(attempt_cancel(r, c.id).error(), "assistance-attempt-invalid");
    }
  }
}

struct Registry : ::testing::Test {
  TestClock clock;
  ScopedClock scoped{clock};
  AttemptRegistry r;
};

TEST_F(Registry, ReusedUntilForgottenAndCancelBeforeRegistrationLeavesATombstone) {
  auto a = attempt_register(r, id_of(1));
  ASSERT_TRUE(a);
  EXPECT_EQ(attempt_register(r, id_of(1)).error(), "assistance-attempt-reused");
  attempt_finish(**a);
  clock.advance_us(kAttemptForgetUs - 1);
  EXPECT_EQ(attempt_register(r, id_of(1)).error(), "assistance-attempt-reused");
  clock.advance_us(1);
  EXPECT_TRUE(attempt_register(r, id_of(1)));  // forgotten, registered afresh

  auto t = attempt_cancel(r, id_of(2));
  ASSERT_TRUE(t);
  EXPECT_TRUE(attempt_cancelled(**t));
  EXPECT_EQ(attempt_register(r, id_of(2)).error(), "assistance-attempt-reused");
  // The same id in capitals is another id: ids are compared byte by byte.
  std::string upper = id_of(0xab);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(attempt_register(r, id_of(0xab)));
  EXPECT_TRUE(attempt_register(r, upper));
}

TEST_F(Registry, CapacityAndABoundViewIsNeverPurged) {
  std::vector<AttemptPtr> held;
  for (int i = 0; i < int(kAttemptCapacity); ++i) held.push_back(*attempt_register(r, id_of(i)));
  EXPECT_EQ(attempt_register(r, id_of(999)).error(), "assistance-attempt-capacity");
  EXPECT_EQ(attempt_cancel(r, id_of(999)).error(), "assistance-attempt-capacity");
  // One bound with a view, one plainly finished: only the unbound one frees its slot after 1200 s.
  ASSERT_TRUE(attempt_bind_view(*held[0], "view-0"));
  attempt_finish(*held[0]);
  attempt_finish(*held[1]);
  clock.advance_us(kAttemptForgetUs);
  EXPECT_TRUE(attempt_register(r, id_of(999)));
  EXPECT_EQ(attempt_register(r, id_of(1000)).error(), "assistance-attempt-capacity");
  EXPECT_EQ(attempt_register(r, id_of(0)).error(), "assistance-attempt-reused");
}

TEST_F(Registry, BindingAndGuards) {
  auto a = *attempt_register(r, id_of(1));
  int ran = 0;
  AttemptStep yes = [&] { ++ran; return tl::expected<bool, std::string>(true); };
  ASSERT_TRUE(attempt_bind_view(*a, "v1"));
  EXPECT_EQ(attempt_bind_view(*a, "v2").error(), "assistance-cancelled");  // already bound
  EXPECT_EQ(attempt_view_id(*a), "v1");
  EXPECT_EQ(attempt_guard_register_view(*a, yes, "v1"), true);
  // Finished while a view is stored: the command ended, the view lives on; the check still runs.
  attempt_finish(*a);
  EXPECT_EQ(attempt_guard_register_view(*a, yes, "v1"), true);
  EXPECT_EQ(attempt_guard_native_proof(*a, yes), true);
  EXPECT_EQ(ran, 3);
  // An error of the step is the guard's result.
  AttemptStep in_use = [] { return tl::expected<bool, std::string>(tl::unexpected(std::string("native-session-id-in-use"))); };
  EXPECT_EQ(attempt_guard_register_view(*a, in_use, "v1").error(), "native-session-id-in-use");
  attempt_end_unbound(*a);
  EXPECT_EQ(attempt_view_id(*a), std::nullopt);
  EXPECT_EQ(attempt_guard_register_view(*a, yes, "v1").error(), "assistance-cancelled");
  EXPECT_EQ(attempt_guard_native_proof(*a, yes).error(), "assistance-cancelled");
  EXPECT_EQ(ran, 3);

  // Finished without a view: refused, and nothing runs.
  auto b = *attempt_register(r, id_of(2));
  attempt_finish(*b);
  EXPECT_EQ(attempt_guard_register_view(*b, yes, "x").error(), "assistance-cancelled");
  EXPECT_EQ(attempt_bind_view(*b, "x").error(), "assistance-cancelled");
  auto c = *attempt_register(r, id_of(3));
  (void)attempt_cancel(r, id_of(3));
  EXPECT_EQ(attempt_bind_view(*c, "x").error(), "assistance-cancelled");
  EXPECT_EQ(ran, 3);
}

TEST(AttemptWaits, SettledAndCancelledWakeTheirWaiters) {
  AttemptRegistry r;
  auto a = *attempt_register(r, id_of(7));
  ASSERT_TRUE(attempt_bind_view(*a, "v"));
  asio::io_context io;
  bool settled = false, cancelled = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await attempt_wait_settled(a); settled = true; }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await attempt_wait_cancelled(a); cancelled = true; }, asio::detached);
  io.restart();
  io.poll();
  EXPECT_FALSE(settled);
  EXPECT_FALSE(cancelled);
  attempt_finish(*a);  // a wake-up that changes neither condition
  io.restart();
  io.poll();
  EXPECT_FALSE(settled);
  attempt_end_unbound(*a);  // from another thread, as the close does
  std::thread([&] { attempt_end_unbound(*a); }).join();
  io.restart();
  io.poll();
  EXPECT_TRUE(settled);
  EXPECT_TRUE(cancelled);
  // On an unbound attempt the wait ends at once.
  bool again = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await attempt_wait_settled(a); again = true; }, asio::detached);
  io.restart();
  io.poll();
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace quil::desktop
