#pragma once
// Time seam. Every timed rule in the project reads the clock through these functions, so tests
// can replace the source with a TestClock and move time forward without sleeping.
#include <atomic>
#include <cstdint>

namespace quil {

class Clock {
public:
  virtual ~Clock() = default;
  virtual uint64_t mono_us() = 0;  // monotonic microseconds, never goes backwards
  virtual uint64_t wall_us() = 0;  // microseconds since 1970-01-01 UTC
};

// The process's current clock (the system clock unless a test installed another one).
uint64_t mono_us();
uint64_t wall_us();
inline uint64_t wall_ms() { return wall_us() / 1000; }

// The real clocks, whatever is installed.
uint64_t system_mono_us();
uint64_t system_wall_us();
// Whether a test installed its own clock (timers that wait in real time then look again often).
bool clock_replaced();

// A settable clock for tests. Thread-safe; time only moves when the test says so.
class TestClock final : public Clock {
public:
  explicit TestClock(uint64_t mono_start_us = 1'000'000'000, uint64_t wall_start_us = 1'765'000'000'000'000)
      : mono_(mono_start_us), wall_(wall_start_us) {}
  uint64_t mono_us() override { return mono_.load(); }
  uint64_t wall_us() override { return wall_.load(); }
  void advance_us(uint64_t d) { mono_ += d; wall_ += d; }
  void advance_ms(uint64_t d) { advance_us(d * 1000); }
  void set_wall_us(uint64_t w) { wall_ = w; }
  void set_mono_us(uint64_t m) { mono_ = m; }

private:
  std::atomic<uint64_t> mono_;
  std::atomic<uint64_t> wall_;
};

// Installs a clock for the whole process while in scope (tests only).
class ScopedClock {
public:
  explicit ScopedClock(Clock& c);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

private:
  Clock* previous_;
};

}  // namespace quil
