#pragma once
// Text from outside (a path, a process's command line) made fit for a JSON string: every byte that
// is not part of a valid UTF-8 character becomes U+FFFD.
#include <string>
#include <string_view>

namespace quil::json {

std::string lossy_utf8(std::string_view s);

}  // namespace quil::json
