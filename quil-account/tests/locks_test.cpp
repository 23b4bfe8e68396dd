// The asynchronous one-holder lock: admission in order, a waiter taken out by cancellation, a holder
// abandoned with its coroutine, cancellable waits on a pool of threads.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>

#include "quil/account/locks.h"
#include "short_pools.h"

namespace quil::account {
namespace {

// Takes the lock, notes its turn, keeps it until `hold` is set (polled by yielding to the loop).
asio::awaitable<void> take(AsyncLock& lock, std::vector<int>* order, int me, const bool* hold) {
  AsyncLock::Guard g = co_await lock.lock();
  order->push_back(me);
  auto ex = co_await asio::this_coro::executor;
  while (hold && *hold) co_await asio::post(ex, asio::use_awaitable);
}

TEST(AsyncLock, AdmitsWaitersInTheOrderTheyAsked) {
  asio::io_context io;
  AsyncLock lock;
  std::vector<int> order;
  auto first = lock.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(lock.try_lock());
  for (int i = 0; i < 5; ++i) asio::co_spawn(io, take(lock, &order, i, nullptr), asio::detached);
  io.poll();
  EXPECT_EQ(lock.waiting(), 5u);
  EXPECT_TRUE(order.empty());
  first->release();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(lock.held());
}

TEST(AsyncLock, ACancelledWaiterLeavesTheQueueAndTheNextIsAdmitted) {
  asio::io_context io;
  AsyncLock lock;
  std::vector<int> order;
  auto holder = lock.try_lock();
  asio::cancellation_signal cancel;
  bool aborted = false;
  asio::co_spawn(io, take(lock, &order, 1, nullptr),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { aborted = e != nullptr; }));
  asio::co_spawn(io, take(lock, &order, 2, nullptr), asio::detached);
  io.poll();
  ASSERT_EQ(lock.waiting(), 2u);
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_TRUE(aborted);
  EXPECT_EQ(lock.waiting(), 1u);
  holder->release();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{2}));
  EXPECT_FALSE(lock.held());
}

TEST(AsyncLock, AHolderAbandonedWithItsLoopGivesTheLockBack) {
  AsyncLock lock;
  std::vector<int> order;
  bool hold = true;
  {
    asio::io_context io;
    asio::co_spawn(io, take(lock, &order, 1, &hold), asio::detached);
    for (int i = 0; i < 3; ++i) io.poll_one();
    ASSERT_TRUE(lock.held());
  }  // the loop goes away with the holder's coroutine suspended in it
  EXPECT_FALSE(lock.held());
  EXPECT_TRUE(lock.try_lock());
}

TEST(AsyncLock, AGrantNeverRunBecauseItsLoopStoppedPassesTheLockOn) {
  AsyncLock lock;
  std::vector<int> order;
  auto holder = lock.try_lock();
  asio::io_context other;
  {
    asio::io_context doomed;
    asio::co_spawn(doomed, take(lock, &order, 1, nullptr), asio::detached);
    asio::co_spawn(other, take(lock, &order, 2, nullptr), asio::detached);
    doomed.poll();
    other.poll();
    ASSERT_EQ(lock.waiting(), 2u);
    holder->release();  // the grant to 1 is posted to `doomed`, which never runs it
  }
  other.run();
  EXPECT_EQ(order, (std::vector<int>{2}));
  EXPECT_FALSE(lock.held());
}

// Coroutines on pools of threads take turns at one lock, each wait cancellable: a waiter admitted from
// another thread may resume and end there at once, while the thread that queued it is still in the lock.
TEST(AsyncLock, CancellableWaitsOnAThreadPool) {
  constexpr int kPools = 30, kTasks = 6, kRounds = 1000;
  AsyncLock lock;
  std::atomic<int> admitted{0};
  auto take_once = [&]() -> asio::awaitable<void> {
    AsyncLock::Guard g = co_await lock.lock();
    ++admitted;
  };
  test::run_on_short_pools(kPools, kTasks, [&]() -> asio::awaitable<void> {
    asio::cancellation_signal never;  // connects the slot; never emitted
    auto ex = co_await asio::this_coro::executor;
    for (int r = 0; r < kRounds; ++r)
      co_await asio::co_spawn(ex, take_once(), asio::bind_cancellation_slot(never.slot(), asio::use_awaitable));
  });
  EXPECT_EQ(admitted.load(), kPools * kTasks * kRounds);
  EXPECT_FALSE(lock.held());
}

}  // namespace
}  // namespace quil::account
