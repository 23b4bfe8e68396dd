// The dispatcher: the loop that carries out what the command table decides.
#include "quil/desktop/lib/dispatcher.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace quil::desktop {

Responder::~Responder() {
  if (fn_) fn_(command_failure("the command ended without an answer"));
}

void Responder::answer(CommandResult r) {
  if (auto f = std::exchange(fn_, nullptr)) f(std::move(r));
}

Channel::Channel(ChannelSink sink, std::string window, uint64_t id)
    : sink_(std::move(sink)), window_(std::move(window)), id_(id) {}

void Channel::send(json::Value message) {
  // The number is taken and the message handed on under the lock, so numbers reach the sink in order.
  std::lock_guard<std::mutex> l(state_->m);
  if (state_->ended) return;
  if (sink_) sink_(window_, id_, state_->next, std::move(message));
  ++state_->next;
}

void Channel::end() {
  std::lock_guard<std::mutex> l(state_->m);
  if (state_->ended) return;
  state_->ended = true;
  if (sink_) sink_(window_, id_, state_->next, std::nullopt);
}

std::optional<Channel> Dispatcher::channel(const CommandArgs& args, std::string_view key) const {
  auto id = args.channel(key);
  if (!id) return std::nullopt;
  return Channel(sink_, args.caller(), *id);
}

bool Dispatcher::set_body(std::string_view name, Body body) {
  const CommandSpec* c = command_find(name);
  if (!c) return false;
  bodies_[std::string(c->name)] = std::move(body);
  return true;
}

bool Dispatcher::set_task(std::string_view name, TaskBody body) {
  const CommandSpec* c = command_find(name);
  if (!c || c->runs != RunMode::task) return false;
  tasks_[std::string(c->name)] = std::move(body);
  return true;
}

namespace {

// Reads the arguments, checks the caller and runs a body that needs no awaiting.
CommandResult run_plain(const CommandSpec& spec, const Invocation& inv, const Body* body, CommandArgs* out) {
  auto args = command_read_args(spec, inv);
  if (!args) return command_failure(std::move(args.error()));
  if (auto refusal = command_window_refusal(spec, inv.window)) return command_failure(std::move(*refusal));
  if (out) {
    *out = std::move(*args);
    return json::Value();
  }
  if (!body) return command_failure(command_not_built_text(spec.name));
  return (*body)(*args);
}

}  // namespace

bool Dispatcher::invoke(Invocation inv, Responder r) {
  const CommandSpec* spec = command_find(inv.name);
  if (!spec) {
    r.answer(command_failure(command_not_found_text(inv.name)));
    return false;
  }
  auto b = bodies_.find(spec->name);
  const Body* body = b == bodies_.end() ? nullptr : &b->second;
  // A call that carries a secret is wiped once its arguments were read and its body ran.
  struct WipeAfter {
    Invocation& inv;
    bool on;
    ~WipeAfter() {
      if (on) invocation_wipe(inv);
    }
  };
  if (spec->runs != RunMode::task) {
    WipeAfter wipe{inv, command_carries_secret(*spec)};
    r.answer(run_plain(*spec, inv, body, nullptr));
    return true;
  }
  auto t = tasks_.find(spec->name);
  const TaskBody* task = t == tasks_.end() ? nullptr : &t->second;
  // The task owns the invocation and the responder; the bodies live as long as the dispatcher,
  // which outlives the runtime's tasks.
  asio::co_spawn(
      runtime_,
      [spec, body, task, inv = std::move(inv), r = std::move(r)]() mutable -> asio::awaitable<void> {
        WipeAfter wipe{inv, command_carries_secret(*spec)};
        if (!task) {
          r.answer(run_plain(*spec, inv, body, nullptr));
          co_return;
        }
        CommandArgs args;
        CommandResult read = run_plain(*spec, inv, nullptr, &args);
        if (!read) {
          r.answer(std::move(read));
          co_return;
        }
        r.answer(co_await (*task)(std::move(args)));
      },
      asio::detached);
  return true;
}

}  // namespace quil::desktop
