#include "quil/base/clock.h"

#include <time.h>

namespace quil {
namespace {
std::atomic<Clock*> g_override{nullptr};
}

uint64_t system_mono_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t system_wall_us() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t mono_us() {
  Clock* c = g_override.load(std::memory_order_acquire);
  return c ? c->mono_us() : system_mono_us();
}

uint64_t wall_us() {
  Clock* c = g_override.load(std::memory_order_acquire);
  return c ? c->wall_us() : system_wall_us();
}

bool clock_replaced() { return g_override.load(std::memory_order_acquire) != nullptr; }

ScopedClock::ScopedClock(Clock& c) : previous_(g_override.exchange(&c)) {}
ScopedClock::~ScopedClock() { g_override.store(previous_); }

}  // namespace quil
