#pragma once
// Polls a condition every 10 ms until it holds or the time is up; its last answer. For tests that wait
// on another thread, process or display, never on a timer a test clock could advance.
//
//   ASSERT_TRUE(quil::testing::eventually([&] { return xclip_read(d) == "hello"; }));
//
// Every deadline stretches by QUIL_TEST_SLOW (a factor: 3 gives each wait three times as long) on a
// machine slower or busier than the ones the deadlines were measured on; unset, they stand as written.
// Waits that check something does NOT happen stretch too (slow_ms), so that what would have happened
// still has time to show.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <thread>

namespace quil::testing {

// Where a wait stands in the test's source, taken as a defaulted argument. clang 14 with this standard
// library has no std::source_location (it lacks the builtin behind it), so there the place comes from
// the builtins it does have.
#if defined(__cpp_lib_source_location)
using WaitPlace = std::source_location;
#else
struct WaitPlace {
  static constexpr WaitPlace current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) noexcept {
    return WaitPlace{file, line};
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }
  const char* file_ = "";
  unsigned line_ = 0;
};
#endif

// QUIL_TEST_SLOW as a factor of at least 1 (1 when unset or not a number); read once.
inline double slow_factor() {
  static const double factor = [] {
    const char* v = std::getenv("QUIL_TEST_SLOW");
    char* end = nullptr;
    const double f = v ? std::strtod(v, &end) : 1;
    return v && end != v && f > 1 && f <= 100 ? f : 1.0;
  }();
  return factor;
}
// A deadline or a wait of `ms` milliseconds, stretched by QUIL_TEST_SLOW.
inline int slow_ms(int ms) { return ms <= 0 ? ms : int(double(ms) * slow_factor()); }
template <class Rep, class Period>
std::chrono::milliseconds slow(std::chrono::duration<Rep, Period> d) {
  return std::chrono::milliseconds(slow_ms(int(std::chrono::duration_cast<std::chrono::milliseconds>(d).count())));
}
// A stated pause that checks something does NOT happen in that time (see the caller's comment for why
// its length is enough), stretched by QUIL_TEST_SLOW.
template <class Rep, class Period>
void quiet_for(std::chrono::duration<Rep, Period> d) {
  std::this_thread::sleep_for(slow(d));
}

// With QUIL_TEST_WAITS naming a file, every wait adds a line to it: where it waits, how long it took
// and its deadline ("file:line 1234 ms of 30000", "... timed out"): how the deadlines were measured on
// a loaded machine (docs/performance.md).
inline void note_wait(const WaitPlace& where, std::chrono::steady_clock::time_point from, int limit_ms,
                      bool held) {
  static const char* file = std::getenv("QUIL_TEST_WAITS");
  if (!file || !*file) return;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
  if (FILE* out = std::fopen(file, "a")) {
    std::fprintf(out, "%s:%u %lld ms of %d%s\n", where.file_name(), unsigned(where.line()), (long long)took.count(),
                 limit_ms, held ? "" : " timed out");
    std::fclose(out);
  }
}

template <class F>
bool eventually(F f, int ms = 8000, WaitPlace where = WaitPlace::current()) {
  const auto from = std::chrono::steady_clock::now();
  const auto until = from + std::chrono::milliseconds(slow_ms(ms));
  while (std::chrono::steady_clock::now() < until) {
    if (f()) {
      note_wait(where, from, slow_ms(ms), true);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool held = f();
  note_wait(where, from, slow_ms(ms), held);
  return held;
}

}  // namespace quil::testing
