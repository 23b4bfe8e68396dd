#pragma once
// Small helpers the benchmark programs share: a percentile of samples, the time of one call, and 64
// hex digits made from a number (distinct keys for fixtures).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace quil::bench {

// The value at fraction `p` (0..1) of the sorted samples; `v` must not be empty.
inline double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// Milliseconds one call of `f` takes on the steady clock.
template <typename F>
double ms_of(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

inline std::string hex_of(unsigned seed) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064x", seed);
  return buf;
}

}  // namespace quil::bench
