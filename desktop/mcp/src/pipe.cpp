// The agent pipe: the listening socket with its accept loop, and the connections it hands over.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <type_traits>
#include <vector>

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

// One connection, shared by the thread that reads it now and by its running calls; the stream
// closes when the last of them lets go. The thread that reads a call runs it itself, so a call waits
// for no other thread before it runs and none before its answer goes out; the reading passes to
// another task only when a call runs long (connection_read). Answers, progress and error lines are
// written straight to the stream under the write lock, each line whole; a client that does not read
// holds up only the writers of its own connection, and nothing piles up in memory.
struct Connection {
  Connection(local::LocalStream s, PeerInfo p, std::shared_ptr<AgentService> svc, uint64_t i)
      : stream(std::move(s)), peer(std::move(p)), service(std::move(svc)), id(i) {}
  ~Connection() { stream.shutdown(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void send(const std::string& line) {
    std::lock_guard lock(write_m);
    if (broken) return;
    if (!write_line(stream, line)) broken = true;  // the client has gone: later lines are dropped
  }

  const local::LocalStream stream;
  const PeerInfo peer;
  const std::shared_ptr<AgentService> service;
  const uint64_t id;
  std::mutex write_m;
  bool broken = false;  // write_m
  RunningCalls running;
  // The reading side: touched only by the thread that reads now, handed over with the reading.
  // Lines go through one 8 KiB buffer; bytes [at, len) are read but not yet taken.
  std::array<char, 8192> buf;
  size_t at = 0, len = 0;
  std::string line;
  bool overlong = false;
  bool ended = false;  // the input has ended
};

void run_call(const std::shared_ptr<Connection>& c, CallerInfo caller, CallLine call, CancelFlag cancel) {
  std::optional<ProgressReporter> progress;
  if (call.progress && !call.progress->is_null()) {
    progress = [c, token = *call.progress](uint64_t done, std::optional<uint64_t> total, std::string message) {
      c->send(json::to_text(ProgressLine{token, done, total, std::move(message)}));
    };
  }
  json::Value result = tools_dispatch(*c->service, caller, call.call, call.args, cancel, progress ? &*progress : nullptr);
  {
    std::lock_guard lock(c->running.m);
    auto it = c->running.calls.find(call.id);
    if (it != c->running.calls.end() && it->second == cancel) c->running.calls.erase(it);
  }
  c->send(json::to_text(ResultLine{call.id, std::move(result)}));
}

// A call taken from a line, registered as running, not yet run.
struct PendingCall {
  CallerInfo caller;
  CallLine call;
  CancelFlag cancel;
};

// One whole line: answered as not a call, a cancel carried out, or a call to run.
std::optional<PendingCall> take_line(Connection& c, std::string_view line) {
  auto request = call_line_deserialize(line);
  if (!request) {
    c.send(error_line_text());
    return std::nullopt;
  }
  if (auto* cancel = std::get_if<CancelLine>(&*request)) {
    std::lock_guard lock(c.running.m);
    if (auto it = c.running.calls.find(cancel->id); it != c.running.calls.end()) it->second->store(true);
    return std::nullopt;
  }
  PendingCall p{{}, std::get<CallLine>(std::move(*request)), std::make_shared<std::atomic<bool>>(false)};
  p.caller.one_shot = p.call.client.name == "quilmar-cli";
  p.caller.name = p.caller.one_shot && c.peer.client ? *c.peer.client : p.call.client.name;
  p.caller.version = p.call.client.version;
  p.caller.path = c.peer.path;
  p.caller.cwd = p.call.client.cwd;
  p.caller.connection = c.id;
  std::lock_guard lock(c.running.m);
  c.running.calls[p.call.id] = p.cancel;
  return p;
}

// Reads lines until one is a call (returned, registered as running) or the input ends (none). A
// line longer than the limit is dropped whole (answered as not a call) and reading goes on after its
// line feed; a line that is not UTF-8 ends the input.
std::optional<PendingCall> read_to_call(Connection& c) {
  std::optional<PendingCall> call;
  // False when the line ends the input.
  auto finish_line = [&]() -> bool {
    if (c.overlong) {
      c.send(error_line_text());
    } else {
      if (!c.line.empty() && c.line.back() == '\r') c.line.pop_back();
      if (!json::is_valid_utf8(c.line)) return false;
      call = take_line(c, c.line);
    }
    c.line.clear();
    c.overlong = false;
    return true;
  };
  for (;;) {
    if (c.at == c.len) {
      auto n = c.stream.read_some(c.buf.data(), c.buf.size());
      if (!n || *n == 0) {
        // The last line, cut short by the end of the input.
        if ((!c.line.empty() || c.overlong) && finish_line() && call) c.ended = true;
        return call;
      }
      c.at = 0;
      c.len = *n;
    }
    const std::string_view chunk(c.buf.data() + c.at, c.len - c.at);
    const size_t nl = chunk.find('\n');
    const std::string_view part = chunk.substr(0, nl);
    // One byte of room for the carriage return before the line feed.
    if (!c.overlong && c.line.size() + part.size() > kMaxAgentLineBytes + 1) {
      c.overlong = true;
      c.line.clear();
      c.line.shrink_to_fit();
    }
    if (!c.overlong) c.line.append(part);
    if (nl == std::string_view::npos) {
      c.at = c.len;
      continue;
    }
    c.at += nl + 1;
    if (!finish_line()) return std::nullopt;
    if (call) return call;
  }
}

void connection_read(std::shared_ptr<Connection> c);

// Hands the reading of a connection on to another task once the call that its reading thread runs
// has taken longer than kHandOverAfter, so a call that waits (for the user, say) never holds up its
// connection's cancels and later calls for longer than that. Quick calls (nearly all) never wake
// another thread: waking one costs more than such a call. The watch ticks while calls come and
// sleeps once they have stopped for a while; the first call after that wakes it.
//
// Lives for the whole process like the task pool, for the same reason.
class ReadingWatch {
public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kHandOverAfter = std::chrono::milliseconds(1);
  static constexpr auto kTickFor = std::chrono::milliseconds(100);  // after the last call

  static ReadingWatch& get() {
    static ReadingWatch* watch = [] {
      auto* w = new ReadingWatch;
      std::thread([w] { w->run(); }).detach();
      return w;
    }();
    return *watch;
  }

  // The reading thread of `c` is about to run a call; the baton goes to whoever reads next.
  void arm(const std::shared_ptr<Connection>& c, const std::shared_ptr<std::atomic<bool>>& baton) {
    bool wake = false;
    {
      std::lock_guard lock(m_);
      last_arm_ = Clock::now();
      entries_.push_back({c, baton, last_arm_});
      wake = asleep_;
    }
    if (wake) cv_.notify_one();
  }
  // The call has ended: the watch leaves the baton alone.
  void disarm(const std::shared_ptr<std::atomic<bool>>& baton) {
    std::lock_guard lock(m_);
    std::erase_if(entries_, [&](const Entry& e) { return e.baton == baton; });
  }

private:
  struct Entry {
    std::shared_ptr<Connection> c;
    std::shared_ptr<std::atomic<bool>> baton;
    Clock::time_point since;
  };

  void run() {
    std::unique_lock lock(m_);
    for (;;) {
      if (entries_.empty() && Clock::now() - last_arm_ > kTickFor) {
        asleep_ = true;
        cv_.wait(lock, [&] { return !entries_.empty(); });
        asleep_ = false;
      }
      cv_.wait_for(lock, kHandOverAfter);
      const auto now = Clock::now();
      std::vector<std::shared_ptr<Connection>> hand_over;
      std::erase_if(entries_, [&](const Entry& e) {
        if (now - e.since < kHandOverAfter) return false;
        if (!e.baton->exchange(true)) hand_over.push_back(e.c);
        return true;
      });
      for (auto& c : hand_over) spawn_task([c = std::move(c)] { connection_read(c); });
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
  Clock::time_point last_arm_{};
  bool asleep_ = false;
};

// The reading of a connection, on whichever task holds it: each call runs on the thread that read
// it, and the reading passes to another task only when the call runs long (see ReadingWatch). The
// baton is kept by the first to take it: the reading thread when its call has ended, or the watch.
void connection_read(std::shared_ptr<Connection> c) {
  for (;;) {
    auto call = read_to_call(*c);
    if (!call) break;
    if (c->ended) {  // the input has ended: nothing more to read while the call runs
      c->service->connection_departed(c->id);
      run_call(c, std::move(call->caller), std::move(call->call), std::move(call->cancel));
      return;
    }
    auto baton = std::make_shared<std::atomic<bool>>(false);
    ReadingWatch::get().arm(c, baton);
    run_call(c, std::move(call->caller), std::move(call->call), std::move(call->cancel));
    ReadingWatch::get().disarm(baton);
    if (baton->exchange(true)) return;  // another task reads now
  }
  c->service->connection_departed(c->id);
}

}  // namespace

std::string hello_serialize(std::string_view version) { return json::to_text(Hello{kAgentProtocol, std::string(version)}); }

void server_tasks_wait_idle() {
  TaskPool& p = task_pool();
  std::unique_lock lock(p.m);
  p.tasks_cv.wait(lock, [&] { return p.tasks == 0; });
}

void server_connection(local::LocalStream s, PeerInfo peer, std::shared_ptr<AgentService> service) {
  const uint64_t id = ++g_connection_ids;
  service->connection_present(id);
  auto c = std::make_shared<Connection>(std::move(s), std::move(peer), std::move(service), id);
  c->send(hello_serialize(c->service->version()));
  connection_read(std::move(c));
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

void web_log(const McpState& state, const std::string& line) { mcp_log(state.log_line, line); }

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
