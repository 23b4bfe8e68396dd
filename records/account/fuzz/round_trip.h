#pragma once
// What the account reply fuzz targets check of every record that reads: written back, from text and
// from a value, it reads as the same record. A broken check aborts, which libFuzzer reports.
#include <cstdlib>

#include "quil/base/json.h"

namespace quil::account::fuzz {

inline void require(bool ok) {
  if (!ok) std::abort();
}

template <typename T>
void round_trip(const T& v) {
  auto back = json::from_text<T>(json::to_text(v));
  require(back && *back == v);
  auto from_value = json::from_value<T>(json::to_value(v));
  require(from_value && *from_value == v);
}

}  // namespace quil::account::fuzz
