// The agent pipe: the listening socket with its accept loop, and the connections it hands over.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <type_traits>

#include "quil/agent/server.h"
#include "quil/base/clock.h"
#include "quil/bridge/connect.h"
#include "quil/platform/local_socket.h"
#include "quil/platform/private_dir.h"
#include "quil/records/agent/pipe.h"

namespace quil::agent {

namespace fs = std::filesystem;

namespace {

std::atomic<uint64_t> g_connection_ids{0};

// The outgoing lines of one connection. Every call, every progress reporter and the connection's
// reading side hold a Sender; the writer stops once the queue is empty and nobody can add to it.
class LineQueue {
public:
  void push(std::string line) {
    {
      std::lock_guard lock(m_);
      if (writer_gone_) return;
      q_.push_back(std::move(line));
    }
    cv_.notify_one();
  }
  std::optional<std::string> pop() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return !q_.empty() || senders_ == 0; });
    if (q_.empty()) return std::nullopt;
    std::string line = std::move(q_.front());
    q_.pop_front();
    return line;
  }
  void writer_gone() {
    std::lock_guard lock(m_);
    writer_gone_ = true;
    q_.clear();
  }
  void add_sender() {
    std::lock_guard lock(m_);
    ++senders_;
  }
  void drop_sender() {
    {
      std::lock_guard lock(m_);
      --senders_;
    }
    cv_.notify_all();
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  int senders_ = 0;
  bool writer_gone_ = false;
};

class Sender {
public:
  explicit Sender(std::shared_ptr<LineQueue> q) : q_(std::move(q)) { q_->add_sender(); }
  ~Sender() { q_->drop_sender(); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  void send(std::string line) const { q_->push(std::move(line)); }

private:
  std::shared_ptr<LineQueue> q_;
};

struct RunningCalls {
  std::mutex m;
  std::map<uint64_t, CancelFlag> calls;
};

// The tasks of the agent server that nobody joins (connections and calls) run on threads that are
// kept for the next task once idle, so a call does not pay for a new thread; a task never waits for
// a free thread (calls may wait 25 s for the user), a new one is made instead. They are counted so
// that a program can wait for them before it ends.
//
// The pool lives for the whole process and is never destroyed: an idle thread sleeps on its
// condition variable for up to 30 s, and destroying a condition variable that a thread still waits on
// blocks (glibc waits for its waiters), so a program that had served one connection would hang at
// exit until its idle threads let go.
struct TaskPool {
  std::mutex m;
  std::condition_variable tasks_cv;  // a task finished
  std::condition_variable work_cv;   // work for an idle thread
  std::deque<std::function<void()>> work;
  size_t tasks = 0;
  size_t idle = 0;
};

TaskPool& task_pool() {
  static TaskPool* pool = new TaskPool;
  return *pool;
}

void task_thread() {
  TaskPool& p = task_pool();
  std::unique_lock lock(p.m);
  for (;;) {
    ++p.idle;
    // An idle thread lets go after a while without work.
    const bool got = p.work_cv.wait_for(lock, std::chrono::seconds(30), [&] { return !p.work.empty(); });
    --p.idle;
    if (!got) return;
    auto work = std::move(p.work.front());
    p.work.pop_front();
    lock.unlock();
    work();
    work = nullptr;
    lock.lock();
    if (--p.tasks == 0) p.tasks_cv.notify_all();
  }
}

template <class F>
void spawn_task(F&& f) {
  TaskPool& p = task_pool();
  std::lock_guard lock(p.m);
  ++p.tasks;
  p.work.emplace_back([task = std::make_shared<std::decay_t<F>>(std::forward<F>(f))] { (*task)(); });
  if (p.idle >= p.work.size())
    p.work_cv.notify_one();
  else
    std::thread(task_thread).detach();
}

bool write_line(const local::LocalStream& s, const std::string& line) {
  size_t done = 0;
  const std::string_view nl = "\n";
  while (done < line.size() + 1) {
    tl::expected<size_t, local::SocketError> n;
    if (done < line.size())
      n = s.write_two(line.data() + done, line.size() - done, nl.data(), 1);
    else
      n = s.write_some(nl.data(), 1);
    if (!n || *n == 0) return false;
    done += *n;
  }
  return true;
}

void run_call(std::shared_ptr<AgentService> service, CallerInfo caller, CallLine call, CancelFlag cancel,
              std::shared_ptr<RunningCalls> running, std::shared_ptr<Sender> sender) {
  std::optional<ProgressReporter> progress;
  if (call.progress && !call.progress->is_null()) {
    progress = [sender, token = *call.progress](uint64_t done, std::optional<uint64_t> total, std::string message) {
      sender->send(json::to_text(ProgressLine{token, done, total, std::move(message)}));
    };
  }
  json::Value result =
      tools_dispatch(*service, caller, call.call, call.args, cancel, progress ? &*progress : nullptr);
  {
    std::lock_guard lock(running->m);
    auto it = running->calls.find(call.id);
    if (it != running->calls.end() && it->second == cancel) running->calls.erase(it);
  }
  sender->send(json::to_text(ResultLine{call.id, std::move(result)}));
}

}  // namespace

std::string hello_serialize(std::string_view version) { return json::to_text(Hello{kAgentProtocol, std::string(version)}); }

void server_tasks_wait_idle() {
  TaskPool& p = task_pool();
  std::unique_lock lock(p.m);
  p.tasks_cv.wait(lock, [&] { return p.tasks == 0; });
}

void server_connection(local::LocalStream s, PeerInfo peer, std::shared_ptr<AgentService> service) {
  auto stream = std::make_shared<local::LocalStream>(std::move(s));
  const uint64_t id = ++g_connection_ids;
  service->connection_present(id);

  auto queue = std::make_shared<LineQueue>();
  auto own = std::make_shared<Sender>(queue);
  own->send(hello_serialize(service->version()));
  std::thread writer([queue, stream] {
    while (auto line = queue->pop()) {
      if (!write_line(*stream, *line)) {
        queue->writer_gone();
        break;
      }
    }
  });
  auto running = std::make_shared<RunningCalls>();

  auto handle = [&](std::string_view line) {
    auto request = call_line_deserialize(line);
    if (!request) {
      own->send(error_line_text());
      return;
    }
    if (auto* c = std::get_if<CancelLine>(&*request)) {
      std::lock_guard lock(running->m);
      if (auto it = running->calls.find(c->id); it != running->calls.end()) it->second->store(true);
      return;
    }
    auto call = std::get<CallLine>(std::move(*request));
    CallerInfo caller;
    caller.one_shot = call.client.name == "quilmar-cli";
    caller.name = caller.one_shot && peer.client ? *peer.client : call.client.name;
    caller.version = call.client.version;
    caller.path = peer.path;
    caller.cwd = call.client.cwd;
    caller.connection = id;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard lock(running->m);
      running->calls[call.id] = cancel;
    }
    spawn_task([service, caller = std::move(caller), call = std::move(call), cancel, running,
                sender = std::make_shared<Sender>(queue)]() mutable {
      run_call(std::move(service), std::move(caller), std::move(call), std::move(cancel), std::move(running),
               std::move(sender));
    });
  };

  // Lines through one 8 KiB buffer. A line longer than the limit is dropped whole (answered as not
  // a call) and reading goes on after its line feed; a line that is not UTF-8 ends the input.
  std::array<char, 8192> buf;
  std::string line;
  bool overlong = false;
  bool ended = false;
  auto finish_line = [&]() -> bool {
    if (overlong) {
      own->send(error_line_text());
    } else {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!json::is_valid_utf8(line)) return false;
      handle(line);
    }
    line.clear();
    overlong = false;
    return true;
  };
  while (!ended) {
    auto n = stream->read_some(buf.data(), buf.size());
    if (!n || *n == 0) {
      if (!line.empty() || overlong) finish_line();
      break;
    }
    std::string_view chunk(buf.data(), *n);
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      // One byte of room for the carriage return before the line feed.
      if (!overlong && line.size() + part.size() > kMaxAgentLineBytes + 1) {
        overlong = true;
        line.clear();
        line.shrink_to_fit();
      }
      if (!overlong) line.append(part);
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (!finish_line()) {
        ended = true;
        break;
      }
    }
  }

  service->connection_departed(id, mono_us());
  own.reset();
  writer.join();
  stream->shutdown();
}

// --- the listening side ---

class PipeServer {
public:
  PipeServer(local::LocalListener listener, std::shared_ptr<AgentService> service,
             std::function<void(const std::string&)> log)
      : listener_(std::move(listener)), service_(std::move(service)), log_(std::move(log)) {
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~PipeServer() { stop(); }
  void stop() {
    stopping_ = true;
    listener_.shutdown();
    if (thread_.joinable()) thread_.join();
  }
  bool running() const { return !ended_; }

private:
  void accept_loop() {
    for (;;) {
      auto client = listener_.accept();
      if (stopping_) break;
      if (!client) {
        if (client.error().code == EINTR || client.error().code == ECONNABORTED) continue;
        log_("mcp: no next pipe instance: " + client.error().text());
        break;
      }
      auto cred = client->peer();
      std::optional<uid_t> uid;
      pid_t pid = 0;
      if (cred) {
        uid = cred->uid;
        pid = cred->pid;
      }
      auto peer = pipe_identify_client(pid, uid);
      // A refused client is closed without a byte and without a log line.
      if (!peer) continue;
      spawn_task([stream = std::move(*client), peer = std::move(*peer), service = service_]() mutable {
        server_connection(std::move(stream), std::move(peer), std::move(service));
      });
    }
    ended_ = true;
  }

  local::LocalListener listener_;
  std::shared_ptr<AgentService> service_;
  std::function<void(const std::string&)> log_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

namespace {

void web_log(const McpState& state, const std::string& line) {
  if (state.log_line)
    state.log_line(line);
  else
    std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

void pipe_server_start(McpState& state) {
  auto service = state.service();
  if (!service) return;
  std::lock_guard lock(state.server_m_);
  if (state.server_) return;
  const fs::path path = state.pipe_path.empty() ? bridge::pipe_default_name() : state.pipe_path;
  auto fail = [&](const std::string& text, bool taken) {
    state.channel_taken_ = taken;
    web_log(state, "mcp: the channel did not open: " + text);
  };
  if (auto dir = files::ensure_private_dir(path.parent_path()); !dir) {
    fail(local::SocketError{dir.error()}.text(), false);
    return;
  }
  auto listener = local::LocalListener::listen(path);
  if (!listener) {
    if (listener.error().code == EADDRINUSE)
      fail("the channel's name is taken by another program", true);
    else
      fail(listener.error().text(), false);
    return;
  }
  state.server_ = std::make_shared<PipeServer>(std::move(*listener), service,
                                               [&state](const std::string& l) { web_log(state, l); });
  state.channel_taken_ = false;
}

void pipe_server_stop(McpState& state) {
  std::shared_ptr<PipeServer> server;
  {
    std::lock_guard lock(state.server_m_);
    server = std::move(state.server_);
  }
  if (server) server->stop();
}

bool McpState::server_running() const {
  std::lock_guard lock(server_m_);
  return server_ && server_->running();
}

}  // namespace quil::agent
