#pragma once
// Polls a condition every 10 ms until it holds or the time is up; its last answer. For tests that wait
// on another thread, process or display, never on a timer a test clock could advance.
//
//   ASSERT_TRUE(quil::testing::eventually([&] { return xclip_read(d) == "hello"; }));
#include <chrono>
#include <thread>

namespace quil::testing {

template <class F>
bool eventually(F f, int ms = 8000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

}  // namespace quil::testing
