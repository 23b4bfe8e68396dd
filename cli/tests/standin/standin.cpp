#include "standin.h"

#include <unistd.h>

#include <map>

#include "quil/base/atomic_file.h"
#include "quil/bridge/lines.h"
#include "quil/bridge/transport.h"

namespace quil::bridge::testing {

struct DesktopStandin::Conn {
  AgentPipe pipe;
  std::mutex m;  // one writer at a time; guards `cancelled` and `ended`
  std::condition_variable cv;
  std::map<uint64_t, bool> cancelled;
  bool ended = false;
  std::vector<std::thread> held;

  void write(const std::string& line) {
    std::lock_guard lock(m);
    (void)agent_pipe_write_line(pipe, line);
  }
};

namespace {

json::Value default_result(const agent::CallLine& call) {
  json::Value item;
  item.set("type", "text");
  item.set("text", call.call + " " + json::compact_text(call.args));
  json::Value r;
  r.set("content", json::Array{std::move(item)});
  r.set("isError", false);
  return r;
}

std::string result_line(uint64_t id, json::Value result) {
  return json::to_text(agent::ResultLine{id, std::move(result)});
}

bool flag(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  return v && v->is_bool() && v->as_bool();
}

}  // namespace

DesktopStandin::DesktopStandin(StandinOptions options) : options_(std::move(options)) {
  auto l = local::LocalListener::listen(options_.socket);
  if (!l) {
    error_ = "listen " + options_.socket.native() + ": " + l.error().text();
    return;
  }
  listener_ = std::move(*l);
  if (options_.marker) {
    if (auto w = write_file_atomic(options_.marker->native(), std::to_string(::getpid()), 0600); !w) {
      error_ = w.error().message;
      return;
    }
  }
  ok_ = true;
  acceptor_ = std::thread([this] { accept_loop(); });
}

DesktopStandin::~DesktopStandin() { stop(); }

void DesktopStandin::stop() {
  {
    std::lock_guard lock(m_);
    if (stopped_) return;
    stopped_ = true;
  }
  listener_.shutdown();
  if (acceptor_.joinable()) acceptor_.join();
  drop_connections();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(m_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  listener_ = local::LocalListener();
}

void DesktopStandin::drop_connections() {
  std::lock_guard lock(m_);
  for (auto& c : conns_) c->pipe.shutdown();
}

std::vector<std::string> DesktopStandin::received() const {
  std::lock_guard lock(m_);
  return received_;
}

bool DesktopStandin::wait_received(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

void DesktopStandin::accept_loop() {
  for (;;) {
    auto s = listener_.accept();
    if (!s) return;
    auto c = std::make_shared<Conn>();
    c->pipe = AgentPipe(std::move(*s));
    ++accepted_;
    std::lock_guard lock(m_);
    if (stopped_) return;
    conns_.push_back(c);
    threads_.emplace_back([this, c] { serve(c); });
  }
}

void DesktopStandin::serve(std::shared_ptr<Conn> c) {
  if (options_.greet)
    c->write(json::to_text(agent::Hello{options_.protocol, options_.version}));
  PipeLineReader reader(c->pipe, agent::kAgentCallLineMaxBytes);
  for (;;) {
    auto line = reader.next_line();
    if (!line && line.error().kind == PipeError::Kind::too_long) {
      c->write(agent::error_line_text());
      continue;
    }
    if (!line || !*line) break;
    {
      std::lock_guard lock(m_);
      received_.push_back(**line);
    }
    cv_.notify_all();
    auto request = agent::call_line_deserialize(**line);
    if (!request) {
      c->write(agent::error_line_text());
      continue;
    }
    if (auto* cancel = std::get_if<agent::CancelLine>(&*request)) {
      std::lock_guard lock(c->m);
      c->cancelled[cancel->id] = true;
      c->cv.notify_all();
      continue;
    }
    auto call = std::get<agent::CallLine>(std::move(*request));
    const json::Value& args = call.args;
    if (const json::Value* steps = args.find("progress"); steps && steps->is_u64() && call.progress)
      for (uint64_t i = 1; i <= steps->as_u64(); ++i)
        c->write(json::to_text(agent::ProgressLine{*call.progress, i, steps->as_u64(), "step " + std::to_string(i)}));
    if (const json::Value* lines = args.find("lines"); lines && lines->is_array())
      for (const auto& l : lines->as_array())
        if (l.is_string()) c->write(l.as_string());
    if (flag(args, "drop")) {
      c->pipe.shutdown();
      break;
    }
    if (flag(args, "no_result")) continue;
    if (flag(args, "hold")) {
      c->held.emplace_back([c, id = call.id] {
        std::unique_lock lock(c->m);
        c->cv.wait(lock, [&] { return c->cancelled.count(id) > 0 || c->ended; });
        if (c->ended) return;
        json::Value item;
        item.set("type", "text");
        item.set("text", "cancelled");
        json::Value r;
        r.set("content", json::Array{std::move(item)});
        r.set("isError", false);
        (void)agent_pipe_write_line(c->pipe, result_line(id, std::move(r)));
      });
      continue;
    }
    const json::Value* fixed = args.find("result");
    std::string answer = result_line(call.id, fixed ? *fixed : default_result(call));
    if (const json::Value* delay = args.find("delay_ms"); delay && delay->is_u64()) {
      c->held.emplace_back([c, answer = std::move(answer), ms = delay->as_u64()] {
        std::unique_lock lock(c->m);
        if (!c->cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return c->ended; }))
          (void)agent_pipe_write_line(c->pipe, answer);
      });
      continue;
    }
    c->write(answer);
  }
  {
    std::lock_guard lock(c->m);
    c->ended = true;
  }
  c->cv.notify_all();
  for (auto& t : c->held) t.join();
  c->pipe.shutdown();
}

}  // namespace quil::bridge::testing
