#pragma once
// Reads a record from JSON text, the way its carrier does, and names the outcome: "ok" or the
// reader's exact error text.
#include <string>
#include <string_view>

#include "quil/base/json.h"

namespace json = quil::json;

namespace quil::records::testing {

// Parsed into a value first (host pipe, command arguments).
template <typename T>
std::string value_outcome(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "unparsed: " + v.error().message();
  auto r = json::from_value<T>(*v);
  return r ? "ok" : r.error().message();
}

// Straight from text (stores, the account server's replies).
template <typename T>
std::string text_outcome(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r ? "ok" : r.error().message();
}

// "[first,1,2,...,n-1]": n numbers, the first one chosen (to put a bad one in front).
inline std::string number_array(int n, int first) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(i == 0 ? first : i);
  return s + "]";
}

template <typename T>
T value_read(std::string_view text) {
  return *json::from_value<T>(*json::parse(text));
}

}  // namespace quil::records::testing
