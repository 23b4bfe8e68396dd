#pragma once
// The event outbox: every line the worker sends to the app goes through one bounded queue (256
// lines) and one writer thread, so no producer ever waits for the app. The outbox also numbers the
// connections (pipe generations 1, 2, ...; 0 is none): a line pushed for a generation that is no
// longer attached is dropped, never written to a later connection.
//
//   uint64_t g = outbox.attach(&stream);       // pipe server, when a client connected
//   outbox.push(g, line);                       // any thread; the line ends in "\n"
//   outbox.detach();                            // pipe server, when the client is gone
//   outbox.writer_run();                        // the writer thread's body
//
// Locks: one, over the attached stream; the writer holds it for the whole write of one line (up to
// 5 s), so attach and detach wait for a write in progress. push takes no lock of the outbox's.
// A line that cannot be written within 5 s, or a broken stream, drops the app: the stream is shut
// down, which also ends the pipe server's read of it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "quil/host/queue.h"
#include "quil/platform/local_socket.h"

namespace quil::host {

enum class PushResult { Queued, FullNewly, FullAgain, NotQueued };

inline constexpr size_t kOutboxCapacity = 256;
inline constexpr uint64_t kWriteLimitUs = 5'000'000;

class Outbox {
public:
  // Waits until `fd` can take bytes or `timeout_us` passes; false on time-out or error. The default
  // polls the descriptor; tests put in one that moves a test clock instead of sleeping.
  using WaitWritable = std::function<bool(int fd, uint64_t timeout_us)>;

  Outbox();

  PushResult push(uint64_t generation, std::string line);
  uint64_t attach(const local::LocalStream* stream);
  void detach();
  uint64_t current_generation() const { return current_generation_.load(); }

  // The writer thread's body; returns when the queue's sending side is closed.
  void writer_run();
  // Ends the writer: no more lines are taken (for tests and a clean end).
  void close() { queue_.close_sender(); }

  void set_wait_writable(WaitWritable w) { wait_writable_ = std::move(w); }

private:
  bool write_all(const local::LocalStream& s, const std::string& bytes);

  BoundedQueue<std::pair<uint64_t, std::string>> queue_{kOutboxCapacity};
  std::atomic<uint64_t> current_generation_{0};
  std::atomic<uint64_t> counter_{0};
  std::atomic<bool> not_reading_{false};
  std::mutex slot_lock_;
  const local::LocalStream* slot_stream_ = nullptr;
  uint64_t slot_generation_ = 0;
  WaitWritable wait_writable_;
};

}  // namespace quil::host
