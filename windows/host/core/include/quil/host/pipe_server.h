#pragma once
// The host pipe server: one client at a time on the host-pipe socket, newline-delimited UTF-8 lines
// in, each queued for the command thread with the connection's pipe generation and administrator
// flag; events go back through the outbox (outbox.h).
//
// Framing of what the app writes: a line ends at a line feed, one carriage return before it is
// dropped; empty lines are skipped; a line that is not UTF-8 is skipped with a log line (ten a
// minute at most, worker_log.h); more than 1,048,576 bytes waiting without a line feed, or a 33rd
// line the command thread has not taken yet, drops the client. Every buffer that held a line is
// wiped before it is freed: a line may carry the permanent password.
//
//   CommandQueue q;                                  // 32 lines
//   std::thread([&] { command_thread_run(q, w); });
//   pipe_read_loop(w, stream, outbox.attach(&stream), q, is_admin);   // until the client is gone
#include <cstdint>
#include <string>

#include "quil/base/secure.h"
#include "quil/host/queue.h"
#include "quil/host/worker_state.h"
#include "quil/platform/local_socket.h"

namespace quil::host {

// The line's bytes are wiped when the item goes: a line may carry the permanent password.
struct CommandItem {
  SecretBytes line;
  uint64_t pipe_generation = 0;
  bool is_admin = false;
};

inline constexpr size_t kCommandQueueCapacity = 32;
inline constexpr size_t kPendingLimit = 1'048'576;
inline constexpr size_t kReadChunk = 4096;

class CommandQueue : public BoundedQueue<CommandItem> {
public:
  CommandQueue() : BoundedQueue<CommandItem>(kCommandQueueCapacity) {}
};

// The command thread's body: runs each queued line of the current pipe generation, in order;
// returns when the queue's sender is closed.
void command_thread_run(CommandQueue& queue, WorkerState& w);

// How one connection's reading ended.
enum class ReadEnd { closed, over_size_cap, queue_full };

// Reads one connection until the client goes, the stream is shut down (the outbox does that to an
// app that stopped reading), or the client misbehaves.
ReadEnd pipe_read_loop(WorkerState& w, const local::LocalStream& stream, uint64_t pipe_generation,
                       CommandQueue& queue, bool is_admin);

// Serves the host pipe (places::host_pipe()) on the calling thread for the life of the process.
// Starts the command thread first. Returns only when it cannot start serving at all.
void pipe_serve(WorkerState& w);

}  // namespace quil::host
