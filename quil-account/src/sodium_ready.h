#pragma once
// libsodium picks its fastest code paths in sodium_init; every entry point of this library that uses it
// calls sodium_ready() first. A library that cannot start leaves nothing secret that could be made safely.
#include <sodium.h>

#include <cstdlib>

namespace quil::account::detail {

inline void sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();
}

}  // namespace quil::account::detail
