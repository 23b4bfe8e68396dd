#pragma once
// Reply routing in --mcp mode: the table of forwarded calls, the shared standard output, the
// completion signal and the reader thread that turns the desktop program's lines into answers.
//
// The --mcp loop puts a PendingCall in the table before it writes the call's line; the reader
// thread of that connection answers it when the ResultLine comes, or at the end of the connection
// with a refusal. Whoever takes an entry out of the table answers that call and nobody else does,
// so every forwarded request gets exactly one answer. Locks are taken in the order PendingCalls,
// then SharedOutput.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quil/bridge/agent.h"
#include "quil/bridge/transport.h"

namespace quil::bridge {

inline constexpr std::string_view kMsgConnectionEnded =
    "Quilmar closed the connection (it quit, was updated or AI agents were turned off); call again, or ask the "
    "user to restart the AI client";

// Standard output behind one lock: every message is written whole, as one line, and flushed.
class SharedOutput {
public:
  explicit SharedOutput(int fd) : fd_(fd) {}
  // The text and one line feed, under the lock. Write errors are dropped.
  void write_line(std::string_view text);

private:
  std::mutex m_;
  int fd_;
};

// bridge_write_stdout_line(output, text)
inline void bridge_write_stdout_line(SharedOutput& out, std::string_view text) { out.write_line(text); }

struct PendingCall {
  std::string protocol_version;
  json::Value id;
  std::optional<json::Value> progress_token;
};

struct PendingCalls {
  std::mutex m;
  std::unordered_map<uint64_t, PendingCall> table;
};

// A queue of empty signals: reader threads post, the --mcp loop waits. Posting never blocks and is
// no error once the waiting side has gone.
class CompletionSignal {
public:
  CompletionSignal() : s_(std::make_shared<State>()) {}

  void post() const;
  // Takes one signal if there is one.
  bool try_take() const;
  // Calls `wake` (under the signal's lock, so it must only hand work on) at the next post; empty
  // to stop.
  void on_post(std::function<void()> wake) const;

private:
  struct State {
    std::mutex m;
    uint64_t count = 0;
    std::function<void()> wake;
  };
  std::shared_ptr<State> s_;
};

// What a reader thread owns: the signal, the version it reports, the output, its connection and
// the table of pending calls.
struct ReaderContext {
  CompletionSignal signal;
  std::string version;
  std::shared_ptr<SharedOutput> output;
  AgentPipe connection;
  std::shared_ptr<PendingCalls> pending;
};

// The body of a reader thread: reads the connection until it ends (or the desktop program greets
// with another protocol number), answers results, relays progress, then answers every call still
// waiting with `session_closed` and ends the connection for the sending side too, so that its next
// call line fails at once instead of waiting for an answer nobody will read.
void bridge_reader_loop(ReaderContext ctx);

// Starts bridge_reader_loop on a thread of its own that nobody joins, through `start_thread` (a
// std::thread when empty). False when no thread could be started: the context is let go then, and
// the caller answers for the connection.
bool bridge_start_reader(ReaderContext ctx, const std::function<bool(std::function<void()>)>& start_thread = {});
// How many reader threads have not ended yet (tests wait for 0 before they go).
size_t bridge_readers_running();

}  // namespace quil::bridge
