#pragma once
// Reading a log in a test: the first line that holds one of several texts, so that a test can fail at
// once with the reason a program logged (a helper that did not start) instead of waiting out its time.
//
//   ASSERT_EQ(quil::testing::drag_helper_failure(read_file(log)), "");
#include <initializer_list>
#include <string>

namespace quil::testing {

// The whole line holding the earliest of `texts` found first in list order; "" when none is there.
inline std::string line_with(const std::string& log, std::initializer_list<const char*> texts) {
  for (const char* text : texts)
    if (size_t at = log.find(text); at != std::string::npos) {
      const size_t begin = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
      return log.substr(begin, log.find('\n', at) - begin);
    }
  return std::string();
}

// The engine's line for a drag helper it could not start (with the error number), or "".
inline std::string drag_helper_failure(const std::string& log) {
  return line_with(log, {"the drag helper did not start", "no person in this session for the drag helper"});
}

}  // namespace quil::testing
