#pragma once
// The --mcp run: quilmar-cli (or the desktop program started with --mcp) serves the Model Context
// Protocol to the AI client that started it, on its standard input and output.
//
// The loop's thread reads standard input line by line, hands each line to the protocol layer and
// carries out what it decides: it writes replies, forwards tool calls to the desktop program as call
// lines (connecting to it, or starting it, at the first call and again after the connection was
// lost), and turns cancellations into cancel lines. One reader thread per connection answers the
// forwarded calls. When standard input ends, the loop waits up to 60 seconds for the answers still
// due and ends with exit code 0.
#include "quil/bridge/connect.h"

namespace quil::bridge {

// The standard handles a bridge mode reads and writes (the process's own, or a test's pipes).
struct BridgeIo {
  int in = 0;
  int out = 1;
  int err = 2;
};

inline constexpr uint64_t kDrainWaitUs = 60'000'000;

int mcp_run(const BridgeSettings& settings, const BridgeIo& io);

}  // namespace quil::bridge
