#pragma once
// Small helpers shared by the account tests.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quil/base/hex.h"

namespace quil::account::test {

inline std::vector<uint8_t> unhex(std::string_view h) {
  auto v = hex_decode(h);
  return v ? *v : std::vector<uint8_t>{};
}

inline std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

template <size_t N>
std::span<const uint8_t, N> fixed(const std::vector<uint8_t>& v) {
  return std::span<const uint8_t, N>(v.data(), N);
}

}  // namespace quil::account::test
