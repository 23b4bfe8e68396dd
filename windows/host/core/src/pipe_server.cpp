#include "quil/host/pipe_server.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "quil/base/json.h"
#include "quil/base/secure.h"
#include "quil/host/assistance_bridge.h"
#include "quil/records/host/assistance_wire.h"
#include "quil/records/host/store_records.h"
#include "quil/host/worker_log.h"
#include "quil/platform/console_session.h"
#include "quil/platform/host_pipe.h"
#include "quil/platform/places.h"

namespace quil::host {
namespace {

constexpr int kConsoleCheckMs = 2000;
constexpr auto kRetryAfterCreate = std::chrono::seconds(1);
constexpr auto kRetryAfterConnect = std::chrono::milliseconds(200);
// The stack below the read loop that a line's taking may have used: the read, the queueing, the
// parse of an assistance line, and the registers saved on the way.
constexpr size_t kStackBelowRead = 32 * 1024;

// The bytes read and not yet handed over as lines. Every byte it ever held is wiped before its
// storage goes back or is reused: a line may carry the permanent password.
class PendingBytes {
public:
  PendingBytes() = default;
  PendingBytes(const PendingBytes&) = delete;
  PendingBytes& operator=(const PendingBytes&) = delete;
  ~PendingBytes() { secure_zero(buf_.data(), buf_.size()); }

  std::string_view view() const { return {buf_.data(), used_}; }
  size_t size() const { return used_; }
  void append(const char* p, size_t n) {
    if (used_ + n > buf_.size()) {
      std::vector<char> bigger(std::max(used_ + n, 2 * buf_.size()));
      if (used_) std::memcpy(bigger.data(), buf_.data(), used_);
      secure_zero(buf_.data(), buf_.size());
      buf_.swap(bigger);
    }
    std::memcpy(buf_.data() + used_, p, n);
    used_ += n;
  }
  // Drops the first n bytes; the bytes left behind past the new end are wiped.
  void consume(size_t n) {
    if (n == 0) return;
    std::memmove(buf_.data(), buf_.data() + n, used_ - n);
    secure_zero(buf_.data() + used_ - n, n);
    used_ -= n;
  }

private:
  std::vector<char> buf_;
  size_t used_ = 0;
};

// Application of one read's lines; false when the client has to go.
bool queue_lines(WorkerState& w, PendingBytes& pending, CommandQueue& queue, uint64_t gen, bool is_admin) {
  const std::string_view text = pending.view();
  size_t start = 0;
  for (;;) {
    size_t lf = text.find('\n', start);
    if (lf == std::string::npos) break;
    size_t end = lf;
    if (end > start && text[end - 1] == '\r') --end;
    SecretBytes line(text.data() + start, end - start);
    start = lf + 1;
    if (!json::is_valid_utf8(line.view())) {
      main_log_limited(w.non_utf8_log, "ignoring a non-UTF-8 command line", "non-UTF-8 command lines");
      continue;
    }
    if (line.empty()) continue;
    // Assistance operations first: some are answered here and never queued.
    if (w.assistance_runtime) {
      if (auto parsed = worker_json_parse_value(line.view())) {
        auto op = assistance_wire_parse_value(*parsed);
        worker_json_wipe(*parsed);
        if (op) {
          const AssistanceRoute route = assistance_route_of(*op);
          if (route == AssistanceRoute::pipe_thread) {
            assistance_runtime_dispatch(w.assistance_runtime, *op, gen);
            continue;
          }
          if (route == AssistanceRoute::accept_then_queue &&
              !assistance_runtime_accept(w.assistance_runtime, *op, gen))
            continue;
        }
      }
    }
    if (queue.try_push(CommandItem{std::move(line), gen, is_admin}) != Offer::taken) {
      main_log("host command queue full; dropping the client");
      return false;
    }
  }
  pending.consume(start);
  return true;
}

}  // namespace

void command_thread_run(CommandQueue& queue, WorkerState& w) {
  while (auto item = queue.pop()) {
    if (item->pipe_generation == w.outbox.current_generation())
      bridge_handle_command(w, item->line.view(), item->pipe_generation, item->is_admin);
  }
}

ReadEnd pipe_read_loop(WorkerState& w, const local::LocalStream& stream, uint64_t pipe_generation,
                       CommandQueue& queue, bool is_admin) {
  PendingBytes pending;
  char buf[kReadChunk];
  struct WipeOnReturn {
    char* p;
    size_t n;
    ~WipeOnReturn() { secure_zero(p, n); }
  } wipe_buf{buf, sizeof buf};
  for (;;) {
    auto n = stream.read_some(buf, sizeof buf);
    if (!n || *n == 0) return ReadEnd::closed;
    pending.append(buf, *n);
    // The bytes live on in `pending` alone: a line may carry the permanent password.
    secure_zero(buf, *n);
    if (pending.size() > kPendingLimit) {
      main_log("command stream over the size cap; dropping the client");
      return ReadEnd::over_size_cap;
    }
    const bool queued = queue_lines(w, pending, queue, pipe_generation, is_admin);
    // The lines taken, what copies of them the calls below left on the stack go too.
    secure_stack_zero(kStackBelowRead);
    if (!queued) return ReadEnd::queue_full;
  }
}

void pipe_serve(WorkerState& w) {
  static CommandQueue queue;  // lives as long as the command thread that reads it
  static const std::unique_ptr<AppPresence> presence = app_presence_system();
  bridge_attach_assistance_runtime(w, *presence);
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
    // The pipe's word on the client: its process id and, as its session, the user it runs as.
    assistance_runtime_attach(w.assistance_runtime, gen, static_cast<uint32_t>(client->peer.pid),
                              static_cast<uint32_t>(client->peer.uid));
    pipe_read_loop(w, client->stream, gen, queue, client->peer.is_admin);
    assistance_runtime_detach(w.assistance_runtime, gen);
    w.outbox.detach();
    bridge_app_presence(w, gen, false);
  }
}

}  // namespace quil::host
