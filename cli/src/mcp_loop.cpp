#include "quil/bridge/mcp_loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>

#include "quil/base/clock.h"
#include "quil/bridge/lines.h"
#include "quil/bridge/proto.h"
#include "quil/bridge/routing.h"
#include "text.h"

namespace quil::bridge {
namespace {

using asio::awaitable;
using asio::use_awaitable;

constexpr std::string_view kMsgWriteFailed = "Quilmar closed the connection; call again";
constexpr std::string_view kMsgNoReader = "quilmar-cli could not start reading Quilmar's answers; call again";
constexpr auto kSignalWait = std::chrono::milliseconds(100);
constexpr size_t kReadChunk = 65536;

// The length of the line that ends at `end` in `buf`, without a carriage return just before its end.
size_t line_length(const std::string& buf, size_t end) { return end > 0 && buf[end - 1] == '\r' ? end - 1 : end; }

class McpLoop {
public:
  McpLoop(const BridgeSettings& settings, const BridgeIo& io)
      : settings_(settings),
        io_(io),
        ctx_{settings.version, agent::tools_catalogue(), std::string(kInstructions)},
        output_(std::make_shared<SharedOutput>(io.out)),
        pending_(std::make_shared<PendingCalls>()) {}

  awaitable<void> run() {
    co_await read_input();
    co_await drain();
  }

private:
  // Standard input, line by line, until its end, a read error or a line that is not UTF-8.
  awaitable<void> read_input() {
    auto ex = co_await asio::this_coro::executor;
    // A descriptor of our own for asio, which makes it non-blocking: that flag belongs to the open
    // file the AI client (or a terminal) shares with us, so it is put back before we go.
    int fd = ::fcntl(io_.in, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) co_return;
    const int saved_flags = ::fcntl(fd, F_GETFL);
    asio::posix::stream_descriptor in(ex);
    asio::error_code ec;
    in.assign(fd, ec);
    if (ec) {
      ::close(fd);
      co_return;
    }
    std::string buf;
    size_t scanned = 0;
    // Within a line longer than a call may be: its bytes are read past, never kept, and the line
    // is answered once its end has come.
    bool too_long = false;
    // The id of the line read past, for its answer: the caller waits for an answer with its id.
    LineIdScanner past;
    auto chunk = std::make_unique<char[]>(kReadChunk);
    bool open = true;
    while (open) {
      auto nl = buf.find('\n', scanned);
      if (nl == std::string::npos) {
        // (One byte more may still be the carriage return of the line's end.)
        if (too_long || buf.size() > agent::kAgentCallLineMaxBytes + 1) {
          too_long = true;
          past.feed(buf);
          buf.clear();
        }
        scanned = buf.size();
        size_t n = co_await in.async_read_some(asio::buffer(chunk.get(), kReadChunk),
                                               asio::redirect_error(use_awaitable, ec));
        if (ec || n == 0) {
          // The end: a last line without a line feed still counts.
          if (too_long || line_length(buf, buf.size()) > agent::kAgentCallLineMaxBytes) {
            past.feed(buf);
            bridge_write_stdout_line(*output_, proto_too_large_response(past.id()));
          } else if (!buf.empty())
            handle_raw_line(buf);
          break;
        }
        buf.append(chunk.get(), n);
        continue;
      }
      if (too_long || line_length(buf, nl) > agent::kAgentCallLineMaxBytes) {
        too_long = false;
        past.feed(std::string_view(buf).substr(0, nl));
        buf.erase(0, nl + 1);
        scanned = 0;
        bridge_write_stdout_line(*output_, proto_too_large_response(past.id()));
        past = LineIdScanner();
        continue;
      }
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      scanned = 0;
      open = handle_raw_line(line);
    }
    if (saved_flags >= 0) ::fcntl(fd, F_SETFL, saved_flags);
    in.close(ec);
  }

  // False when the input ends here.
  bool handle_raw_line(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!json::is_valid_utf8(line)) {
      // One bad byte from the client costs that message, not the bridge with every call it carries.
      LineIdScanner s;
      s.feed(line);
      bridge_write_stdout_line(*output_, proto_not_utf8_response(s.id()));
      return true;
    }
    if (text::is_blank(line)) return true;
    McpOutcome o = proto_handle_line(session_, line, ctx_);
    std::visit([this](auto& x) { carry_out(x); }, o);
    return true;
  }

  void carry_out(outcome::Reply& r) { bridge_write_stdout_line(*output_, r.text); }
  void carry_out(outcome::Nothing&) {}

  void carry_out(outcome::Cancel& c) {
    forget_answered();
    auto it = forwarded_.find(json::compact_text(c.request_id));
    if (it == forwarded_.end() || !connection_) return;
    (void)agent_pipe_write_line(connection_, cancel_line_serialize(it->second));
  }

  void carry_out(outcome::Call& c) {
    if (!connection_) {
      auto r = bridge_connect_or_start(settings_);
      if (auto* refusal = std::get_if<json::Value>(&r)) {
        bridge_write_stdout_line(*output_, proto_result_response(c.id, c.protocol_version, std::move(*refusal),
                                                                 settings_.version));
        return;
      }
      AgentPipe pipe = std::get<AgentPipe>(std::move(r));
      if (!bridge_start_reader(ReaderContext{signal_, settings_.version, output_, pipe, pending_},
                               settings_.start_thread)) {
        // Nobody could read the answers: the connection goes unused and the call is refused like
        // one that could not be sent; the next call tries again.
        pipe.shutdown();
        answer_refused(c, kMsgNoReader);
        return;
      }
      connection_ = std::move(pipe);
    }
    forget_answered();
    const uint64_t n = next_call_++;
    forwarded_[json::compact_text(c.id)] = n;
    {
      std::lock_guard lock(pending_->m);
      pending_->table.emplace(n, PendingCall{c.protocol_version, c.id, c.progress_token});
    }
    agent::CallLine line;
    line.id = n;
    line.call = std::move(c.tool);
    line.args = std::move(c.arguments);
    line.client = agent::ClientLine{std::move(c.client.name), std::move(c.client.version), bridge_client_cwd()};
    line.progress = std::move(c.progress_token);
    if (agent_pipe_write_line(connection_, call_line_serialize(line))) return;
    bool found;
    {
      std::lock_guard lock(pending_->m);
      found = pending_->table.erase(n) > 0;
    }
    if (found) answer_refused(c, kMsgWriteFailed);
    connection_ = AgentPipe();
  }

  void answer_refused(const outcome::Call& c, std::string_view message) {
    bridge_write_stdout_line(*output_, proto_result_response(c.id, c.protocol_version,
                                                             agent::tool_error_result(
                                                                 agent::ToolErrorCode::session_closed, message),
                                                             settings_.version));
  }

  // Drops the ids of calls answered since (a cancel for them would reach nothing), so that the
  // record stays as small as the calls still waiting however long the run.
  void forget_answered() {
    std::lock_guard lock(pending_->m);
    std::erase_if(forwarded_, [&](const auto& entry) { return !pending_->table.contains(entry.second); });
  }

  bool nothing_pending() {
    std::lock_guard lock(pending_->m);
    return pending_->table.empty();
  }

  // Waits for the answers still due, at most 60 seconds after the input ended.
  awaitable<void> drain() {
    const uint64_t deadline = mono_us() + kDrainWaitUs;
    while (!nothing_pending() && mono_us() < deadline) co_await wait_signal();
  }

  // One signal from a reader thread, or 100 ms.
  awaitable<void> wait_signal() {
    if (signal_.try_take()) co_return;
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, kSignalWait);
    signal_.on_post([ex, timer] { asio::post(ex, [timer] { timer->cancel(); }); });
    if (!signal_.try_take()) {
      asio::error_code ec;
      co_await timer->async_wait(asio::redirect_error(use_awaitable, ec));
      signal_.try_take();
    }
    // From here on no reader thread touches the loop's executor.
    signal_.on_post({});
  }

  const BridgeSettings& settings_;
  const BridgeIo io_;
  McpServerContext ctx_;
  McpSession session_;
  std::shared_ptr<SharedOutput> output_;
  std::shared_ptr<PendingCalls> pending_;
  CompletionSignal signal_;
  // Compact JSON of a request id -> its last call number, for the calls not answered yet.
  std::map<std::string, uint64_t> forwarded_;
  AgentPipe connection_;
  uint64_t next_call_ = 1;
};

}  // namespace

int mcp_run(const BridgeSettings& settings, const BridgeIo& io) {
  asio::io_context ioc(1);
  McpLoop loop(settings, io);
  asio::co_spawn(ioc, loop.run(), asio::detached);
  ioc.run();
  return 0;
}

}  // namespace quil::bridge
