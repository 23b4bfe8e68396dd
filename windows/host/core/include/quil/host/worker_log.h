#pragma once
// The host worker's log lines: tag "host", written by the engine's printer (the log file with the
// date, standard error without). Tests may listen in on what the worker logs.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace quil::host {

// One line; NUL characters are removed first. Never fails.
void main_log(std::string_view text);

// Every line main_log writes is also handed to `tap` while one is set (tests). Not thread-safe to
// change while other threads log; set it before they start.
void main_log_tap(std::function<void(const std::string&)> tap);

// Holds back a line that a client can make the worker repeat without end: at most `per_window` of
// them are written per window of the clock seam; the next one written after lines were held back
// is followed by a line that counts them. Thread-safe.
//
//   LogLimiter limiter(60'000'000, 10);
//   main_log_limited(limiter, "ignoring a non-UTF-8 command line", "non-UTF-8 command lines");
//   // ... "1234 more non-UTF-8 command lines were not logged"
class LogLimiter {
public:
  LogLimiter(uint64_t window_us, unsigned per_window) : window_us_(window_us), per_window_(per_window) {}
  // Whether a line may be written at `now_us`; `held` is set to the lines held back before it.
  bool admit(uint64_t now_us, uint64_t& held);

private:
  std::mutex m_;
  const uint64_t window_us_;
  const unsigned per_window_;
  bool started_ = false;
  uint64_t window_start_ = 0;
  unsigned written_ = 0;
  uint64_t held_ = 0;
};

inline constexpr uint64_t kRepeatedLogWindowUs = 60'000'000;
inline constexpr unsigned kRepeatedLogPerWindow = 10;

void main_log_limited(LogLimiter& limiter, std::string_view text, std::string_view what);

}  // namespace quil::host
