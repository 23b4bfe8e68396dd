#pragma once
// A scripted stand-in for the desktop program's agent server, for the bridge's tests and benchmark:
// it serves the agent pipe on a Unix-domain socket, greets every connection, and answers each call
// line as the call's arguments (an object) say:
//
//   "progress": n        n progress lines first (done 1..n, total n, "step i"), when the call has a token
//   "hold": true         no answer until a cancel line names the call; then the text "cancelled"
//   "drop": true         ends the connection instead of answering
//   "lines": ["..."]     these lines, written as they stand, before the answer
//   "no_result": true    no answer at all
//   "result": value      this value as the answer
//   "delay_ms": n        the answer n milliseconds later (other calls are served meanwhile)
//
// Otherwise the answer is {"content":[{"text":"<tool> <args as compact JSON>","type":"text"}],"isError":false}.
// A line that is neither a call nor a cancel line is answered with {"error":"not a call"}.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quil/platform/local_socket.h"

namespace quil::bridge::testing {

struct StandinOptions {
  std::filesystem::path socket;
  // Written with this process's id once the socket is served.
  std::optional<std::filesystem::path> marker;
  uint32_t protocol = 1;  // the greeting's protocol number
  bool greet = true;
  std::string version = "1.0.59";
};

class DesktopStandin {
public:
  explicit DesktopStandin(StandinOptions options);
  ~DesktopStandin();
  DesktopStandin(const DesktopStandin&) = delete;
  DesktopStandin& operator=(const DesktopStandin&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  // Every line read, from every connection, in the order read.
  std::vector<std::string> received() const;
  // Waits until at least n lines have been read; false after `timeout`.
  bool wait_received(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  size_t connections() const { return accepted_.load(); }
  // Ends every open connection, as when the desktop program quits.
  void drop_connections();
  // Stops serving and ends every connection; the socket file goes.
  void stop();

private:
  struct Conn;
  void accept_loop();
  void serve(std::shared_ptr<Conn> c);

  StandinOptions options_;
  bool ok_ = false;
  std::string error_;
  local::LocalListener listener_;
  std::thread acceptor_;
  std::atomic<size_t> accepted_{0};
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<std::string> received_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace quil::bridge::testing
