#pragma once
// Writing a whole text to a standard handle.
#include <string_view>

namespace quil::bridge {

// Writes every byte, waiting for room when the handle is non-blocking (standard input and output
// may share one open file, and the --mcp loop makes its input non-blocking). False on an error; the
// callers drop the message then.
bool write_fully(int fd, std::string_view s);

}  // namespace quil::bridge
