#include "quil/bridge/routing.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <variant>

#include "quil/bridge/lines.h"
#include "quil/bridge/proto.h"
#include "fd_write.h"

namespace quil::bridge {
namespace {

std::atomic<size_t> g_readers{0};

void answer_result(ReaderContext& ctx, const agent::ResultLine& line) {
  std::lock_guard lock(ctx.pending->m);
  auto it = ctx.pending->table.find(line.id);
  if (it == ctx.pending->table.end()) return;  // answered already, or never sent in this run
  PendingCall call = std::move(it->second);
  ctx.pending->table.erase(it);
  bridge_write_stdout_line(*ctx.output, proto_result_response(call.id, call.protocol_version, line.result, ctx.version));
  ctx.signal.post();
}

void relay_progress(ReaderContext& ctx, const agent::ProgressLine& line) {
  std::lock_guard lock(ctx.pending->m);
  for (const auto& [number, call] : ctx.pending->table) {
    if (call.progress_token && *call.progress_token == line.progress) {
      bridge_write_stdout_line(*ctx.output,
                               proto_progress_notification(*call.progress_token, line.done, line.total, line.message));
      return;  // one notification, however many calls share the token
    }
  }
}

void sweep(ReaderContext& ctx) {
  // Ended before the table is emptied: a call line written after this fails, and its writer
  // answers it; every call inserted before is answered here.
  ctx.connection.shutdown();
  ctx.connection = AgentPipe();
  {
    std::lock_guard lock(ctx.pending->m);
    auto calls = std::move(ctx.pending->table);
    ctx.pending->table.clear();
    const json::Value refusal = agent::tool_error_result(agent::ToolErrorCode::session_closed, kMsgConnectionEnded);
    for (auto& [number, call] : calls)
      bridge_write_stdout_line(*ctx.output, proto_result_response(call.id, call.protocol_version, refusal, ctx.version));
  }
  ctx.signal.post();
}

}  // namespace

void SharedOutput::write_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::lock_guard lock(m_);
  (void)write_fully(fd_, line);  // a failed write loses the message; the caller goes on
}

bool write_fully(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t w = ::write(fd, s.data(), s.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
        continue;
      }
      return false;
    }
    s.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

void CompletionSignal::post() const {
  std::lock_guard lock(s_->m);
  ++s_->count;
  if (s_->wake) s_->wake();
}

bool CompletionSignal::try_take() const {
  std::lock_guard lock(s_->m);
  if (s_->count == 0) return false;
  --s_->count;
  return true;
}

void CompletionSignal::on_post(std::function<void()> wake) const {
  std::lock_guard lock(s_->m);
  s_->wake = std::move(wake);
}

void bridge_reader_loop(ReaderContext ctx) {
  {
    PipeLineReader reader(ctx.connection);
    for (;;) {
      auto line = reader.next_line();
      // A line too long to keep is skipped like any line that cannot be read.
      if (!line && line.error().kind == PipeError::Kind::too_long) continue;
      if (!line || !*line) break;
      auto record = reply_line_deserialize(**line);
      if (!record) continue;
      if (auto* hello = std::get_if<agent::Hello>(&*record)) {
        if (hello->quilmar != agent::kAgentProtocol) break;
      } else if (auto* result = std::get_if<agent::ResultLine>(&*record)) {
        answer_result(ctx, *result);
      } else if (auto* progress = std::get_if<agent::ProgressLine>(&*record)) {
        relay_progress(ctx, *progress);
      }
    }
  }
  sweep(ctx);
}

bool bridge_start_reader(ReaderContext ctx, const std::function<bool(std::function<void()>)>& start_thread) {
  ++g_readers;
  // std::function needs a copyable body: the context travels in a shared holder.
  auto held = std::make_shared<ReaderContext>(std::move(ctx));
  std::function<void()> body = [held] {
    bridge_reader_loop(std::move(*held));
    --g_readers;
  };
  bool started = false;
  if (start_thread) {
    started = start_thread(std::move(body));
  } else {
    try {
      std::thread(std::move(body)).detach();
      started = true;
    } catch (const std::system_error&) {
      // No thread to be had (the process's limit, memory): the caller answers the call.
    }
  }
  if (!started) --g_readers;
  return started;
}

size_t bridge_readers_running() { return g_readers.load(); }

}  // namespace quil::bridge
