#pragma once
// `app_invoke_handler`: the one door of the front end's commands. It finds the command (exactly, by
// name), reads its arguments (command_table.h) and runs its body: inline and sync commands at once on
// the calling thread (the main thread), task commands as a task on the asynchronous runtime. Each
// call is answered exactly once through its Responder; a Responder dropped unanswered answers
// "the command ended without an answer", so no promise of the page waits for ever.
//
//   Dispatcher d(pool.get_executor());
//   d.set_body("debug_log", [](const CommandArgs& a) -> CommandResult { ...; return nullptr; });
//   d.invoke(std::move(invocation), Responder(reply));   // false: no such command (answered so)
//
// A command whose body this build does not have answers "<name> is not built yet" after its
// arguments and its calling window have been checked. The dispatcher holds no lock.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "quil/base/json.h"
#include "quil/desktop/lib/command_table.h"

namespace quil::desktop {

// A command's answer: its JSON value, or its error value (for most commands a text).
using CommandResult = tl::expected<json::Value, json::Value>;
inline CommandResult command_failure(std::string text) { return tl::unexpected(json::Value(std::move(text))); }

class Responder {
public:
  explicit Responder(std::function<void(CommandResult)> fn) : fn_(std::move(fn)) {}
  Responder(Responder&& o) noexcept : fn_(std::exchange(o.fn_, nullptr)) {}
  Responder& operator=(Responder&&) = delete;
  Responder(const Responder&) = delete;
  ~Responder();
  // Answers the call; later answers are dropped.
  void answer(CommandResult r);

private:
  std::function<void(CommandResult)> fn_;
};

// Where channel messages go: the calling window, the channel's id, the message's number, and the
// message (none: the end mark).
using ChannelSink =
    std::function<void(const std::string& window, uint64_t id, uint64_t index, std::optional<json::Value> message)>;

// One channel argument of a call: messages numbered from 0 in the order sent, then at most one end
// mark; nothing is sent after the end. Copies share the numbering; any thread may send.
class Channel {
public:
  Channel(ChannelSink sink, std::string window, uint64_t id);
  void send(json::Value message);
  void end();

private:
  struct State {
    std::mutex m;
    uint64_t next = 0;
    bool ended = false;
  };
  ChannelSink sink_;
  std::string window_;
  uint64_t id_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

using Body = std::function<CommandResult(const CommandArgs&)>;
using TaskBody = std::function<asio::awaitable<CommandResult>(CommandArgs)>;

class Dispatcher {
public:
  explicit Dispatcher(asio::any_io_executor runtime) : runtime_(std::move(runtime)) {}
  // The body of a command of the table (inline, sync, or a task body that needs no awaiting); false
  // when no command has that name.
  bool set_body(std::string_view name, Body body);
  // The body of a task command that awaits.
  bool set_task(std::string_view name, TaskBody body);
  // Where the channels of the calls go (the shell's channel messages).
  void set_channel_sink(ChannelSink sink) { sink_ = std::move(sink); }
  // The channel a call's argument `key` refers to; none when the call has no such channel.
  std::optional<Channel> channel(const CommandArgs& args, std::string_view key) const;
  // Answers "Command <name> not found" and gives false when no command has the name.
  bool invoke(Invocation inv, Responder r);

private:
  asio::any_io_executor runtime_;
  ChannelSink sink_;
  std::map<std::string, Body, std::less<>> bodies_;
  std::map<std::string, TaskBody, std::less<>> tasks_;
};

}  // namespace quil::desktop
