#pragma once
// Runs copies of a coroutine on many short pools of threads, one pool after another: a race between
// threads over one object is likeliest while a pool's threads are starting.
#include <functional>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>

namespace quil::account::test {

inline void run_on_short_pools(int pools, int copies, const std::function<asio::awaitable<void>()>& task) {
  for (int p = 0; p < pools; ++p) {
    asio::thread_pool pool(4);
    for (int i = 0; i < copies; ++i) asio::co_spawn(pool, task(), asio::detached);
    pool.join();
  }
}

}  // namespace quil::account::test
