#include "quil/host/pipe_server.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "quil/base/json.h"
#include "quil/host/worker_log.h"
#include "quil/platform/console_session.h"
#include "quil/platform/host_pipe.h"
#include "quil/platform/places.h"

namespace quil::host {
namespace {

constexpr int kConsoleCheckMs = 2000;
constexpr auto kRetryAfterCreate = std::chrono::seconds(1);
constexpr auto kRetryAfterConnect = std::chrono::milliseconds(200);

// Application of one read's lines; false when the client has to go.
bool queue_lines(std::string& pending, CommandQueue& queue, uint64_t gen, bool is_admin) {
  size_t start = 0;
  for (;;) {
    size_t lf = pending.find('\n', start);
    if (lf == std::string::npos) break;
    size_t end = lf;
    if (end > start && pending[end - 1] == '\r') --end;
    std::string line = pending.substr(start, end - start);
    start = lf + 1;
    if (!json::is_valid_utf8(line)) {
      main_log("ignoring a non-UTF-8 command line");
      continue;
    }
    if (line.empty()) continue;
    // Assistance operations would be offered to the assistance runtime here; this build has none,
    // so every line goes to the command thread, whose dispatcher drops them.
    if (queue.try_push(CommandItem{std::move(line), gen, is_admin}) != Offer::taken) {
      main_log("host command queue full; dropping the client");
      return false;
    }
  }
  pending.erase(0, start);
  return true;
}

}  // namespace

void command_thread_run(CommandQueue& queue, WorkerState& w) {
  while (auto item = queue.pop()) {
    if (item->pipe_generation == w.outbox.current_generation())
      bridge_handle_command(w, item->line, item->pipe_generation, item->is_admin);
  }
}

ReadEnd pipe_read_loop(WorkerState&, const local::LocalStream& stream, uint64_t pipe_generation,
                       CommandQueue& queue, bool is_admin) {
  std::string pending;
  char buf[kReadChunk];
  for (;;) {
    auto n = stream.read_some(buf, sizeof buf);
    if (!n || *n == 0) return ReadEnd::closed;
    pending.append(buf, *n);
    if (pending.size() > kPendingLimit) {
      main_log("command stream over the size cap; dropping the client");
      return ReadEnd::over_size_cap;
    }
    if (!queue_lines(pending, queue, pipe_generation, is_admin)) return ReadEnd::queue_full;
  }
}

void pipe_serve(WorkerState& w) {
  static CommandQueue queue;  // lives as long as the command thread that reads it
  try {
    std::thread(command_thread_run, std::ref(queue), std::ref(w)).detach();
  } catch (const std::system_error&) {
    std::_Exit(101);  // no command thread, no worker: the service starts a new one
  }

  const auto pipe = places::host_pipe();
  std::error_code ec;
  std::filesystem::create_directories(pipe.parent_path(), ec);
  console::ConsoleWatch watch;

  for (;;) {
    const std::optional<uid_t> console_uid = console::console_user();
    auto listener = local::HostPipeListener::listen(pipe, console_uid);
    if (!listener) {
      main_log("CreateNamedPipeW failed: " + std::to_string(listener.error().code));
      std::this_thread::sleep_for(kRetryAfterCreate);
      continue;
    }
    std::optional<local::HostPipeClient> client;
    bool remake = false;
    while (!client && !remake) {
      switch (listener->wait(kConsoleCheckMs, watch.fd())) {
        case local::HostPipeListener::Wait::client:
          if (auto c = listener->accept()) client = std::move(*c);
          break;  // a refused client is closed; the pipe waits on
        case local::HostPipeListener::Wait::timeout:
        case local::HostPipeListener::Wait::woken:
          watch.drain();
          if (console::console_user() != listener->console_uid()) {
            main_log("the console user changed; re-making the pipe for them");
            remake = true;
          }
          break;
        case local::HostPipeListener::Wait::failed:
          std::this_thread::sleep_for(kRetryAfterConnect);
          remake = true;
          break;
      }
    }
    // One instance: the socket is gone while a client is served and made anew afterwards.
    listener = tl::unexpected(local::SocketError{});
    if (!client) continue;

    const uint64_t gen = w.outbox.attach(&client->stream);
    pipe_read_loop(w, client->stream, gen, queue, client->peer.is_admin);
    w.outbox.detach();
    bridge_app_presence(w, gen, false);
  }
}

}  // namespace quil::host
