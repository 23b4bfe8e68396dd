#pragma once
// Test helper: a reader's outcome as one line, so tables can hold records and errors side by side.
#include <string>
#include <string_view>

#include "quil/base/base64.h"
#include "quil/base/json.h"

namespace records_test {

// One row of a reading table: a body, and "ok: <record described>" or the exact error.
struct Case {
  std::string body;
  std::string result;
};

// "ok: <what describe says>" or the reading error with its position.
template <typename R, typename D>
std::string outcome(const R& r, D describe) {
  if (!r) return r.error().message();
  return "ok: " + describe(*r);
}

inline std::string b64(const std::vector<uint8_t>& v) { return quil::base64_encode(v); }

}  // namespace records_test
