#pragma once
// An asio timer on the process's clock seam (quil::mono_us), so that a test that installs a TestClock
// moves coroutine deadlines by advancing that clock instead of waiting for them.
//
//   co_await seam_sleep_until(mono_us() + 2'000'000);       // two seconds of the seam's time
//   auto r = co_await first_of(step(), seam_sleep_for(kLimitUs));  // a step under a deadline (first_of.h)
//
// With the system clock the timer waits exactly as asio's steady timer does. With a test clock the
// real wait is cut into slices of a millisecond, after each of which the seam's time is read again:
// a jump of the test clock is seen within a slice.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/basic_waitable_timer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quil/base/clock.h"

namespace quil::account {

struct SeamClock {
  using rep = int64_t;
  using period = std::micro;
  using duration = std::chrono::microseconds;
  using time_point = std::chrono::time_point<SeamClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept { return time_point(duration(static_cast<int64_t>(quil::mono_us()))); }
};

struct SeamWaitTraits {
  static SeamClock::duration to_wait_duration(const SeamClock::duration& d) {
    if (!quil::clock_replaced()) return d;
    return std::min<SeamClock::duration>(d, std::chrono::milliseconds(1));
  }
  static SeamClock::duration to_wait_duration(const SeamClock::time_point& t) {
    return to_wait_duration(t - SeamClock::now());
  }
};

using SeamTimer = asio::basic_waitable_timer<SeamClock, SeamWaitTraits>;

// Ends at the seam's monotonic time `deadline_us` (at once when it has passed). A cancelled wait ends
// the same way: the caller that raced it has its answer already.
inline asio::awaitable<void> seam_sleep_until(uint64_t deadline_us) {
  SeamTimer t(co_await asio::this_coro::executor);
  t.expires_at(SeamClock::time_point(SeamClock::duration(static_cast<int64_t>(deadline_us))));
  std::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

inline asio::awaitable<void> seam_sleep_for(uint64_t us) { return seam_sleep_until(quil::mono_us() + us); }

}  // namespace quil::account
