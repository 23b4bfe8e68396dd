#pragma once
// What the live-lane tests share: a loop on its own thread that runs the coroutines under test while
// the test moves a TestClock, and a bounded look for a condition that another thread brings about.
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "quil/base/clock.h"

namespace quil::account::test {

// Runs coroutines on one background thread until it is destroyed.
class Loop {
public:
  Loop() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Loop() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  template <typename T>
  std::future<T> spawn(asio::awaitable<T> aw) {
    return asio::co_spawn(io_, std::move(aw), asio::use_future);
  }
  asio::io_context& io() { return io_; }

private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Whether `ready` comes true within a few seconds of real time (another thread's work, not a timer).
inline bool eventually(const std::function<bool()>& ready) {
  for (int i = 0; i < 1000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ready();
}

template <typename T>
bool finished(std::future<T>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// A test clock whose wall time stays the real one, so proofs of possession keep passing the server.
class LiveClock {
public:
  LiveClock() : clock_(system_mono_us(), system_wall_us()), scoped_(clock_) {}
  void advance_ms(uint64_t ms) {
    clock_.advance_ms(ms);
    clock_.set_wall_us(system_wall_us());
  }

private:
  TestClock clock_;
  ScopedClock scoped_;
};

}  // namespace quil::account::test
