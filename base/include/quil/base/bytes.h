#pragma once
// Small helpers for viewing text as bytes and back.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quil {

inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace quil
