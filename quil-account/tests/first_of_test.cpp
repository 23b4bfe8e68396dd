// Racing two awaitables: the first to end gives the answer, the other is cancelled, and races on a
// pool of threads keep each side's cancellation on one strand.
#include <atomic>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "quil/account/first_of.h"
#include "quil/account/seam_timer.h"
#include "short_pools.h"

namespace quil::account {
namespace {

constexpr uint64_t kFar = 3'600'000'000;  // an hour: never reached, only cancelled

// Waits out `n` timers that are due at once: each wait sets the cancellation slot and its end clears it.
asio::awaitable<int> ticks(int n) {
  for (int i = 0; i < n; ++i) co_await seam_sleep_for(0);
  co_return n;
}

TEST(FirstOf, TheFirstToEndAnswersAndARaceInsideARaceKeepsItsStrand) {
  asio::io_context io;
  asio::any_io_executor outer, inner;
  auto probe = [&]() -> asio::awaitable<int> {
    outer = co_await asio::this_coro::executor;
    auto nested = co_await first_of(seam_sleep_for(kFar), ticks(1));
    inner = co_await asio::this_coro::executor;
    co_return static_cast<int>(nested.index());
  };
  auto f = asio::co_spawn(io, first_of(seam_sleep_for(kFar), first_of(probe(), ticks(5))), asio::use_future);
  io.run();
  const auto r = f.get();
  ASSERT_EQ(r.index(), 1u);
  const auto& won = std::get<1>(r);
  ASSERT_EQ(won.index(), 0u);
  EXPECT_EQ(std::get<0>(won), 1);  // inside, the timers beat the far deadline
  EXPECT_TRUE(outer.target_type() == typeid(asio::strand<asio::any_io_executor>));
  EXPECT_TRUE(inner == outer);
}

// A race that loses is cancelled through to the races inside it: the deadline wins, and both far waits
// inside end at once instead of an hour later.
TEST(FirstOf, TheLoserIsCancelledThroughTheRacesInsideIt) {
  asio::io_context io;
  auto f = asio::co_spawn(io, first_of(first_of(seam_sleep_for(kFar), seam_sleep_for(kFar)), ticks(2)),
                          asio::use_future);
  io.run();
  EXPECT_EQ(f.get().index(), 2u);  // a race on the left is flattened: the two far waits, then the ticks
}

// Two sides that end at about the same time on different threads: the one that ends first cancels the
// other while that one is between its waits.
TEST(FirstOf, SidesEndingTogetherOnAThreadPool) {
  constexpr int kPools = 20, kTasks = 4, kRounds = 500;
  std::atomic<int> ended{0};
  test::run_on_short_pools(kPools, kTasks, [&]() -> asio::awaitable<void> {
    for (int r = 0; r < kRounds; ++r) {
      (void)co_await first_of(ticks(3), ticks(3));
      ++ended;
    }
  });
  EXPECT_EQ(ended.load(), kPools * kTasks * kRounds);
}

}  // namespace
}  // namespace quil::account
