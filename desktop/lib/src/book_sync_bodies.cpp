// The address book's sync commands: the event stream's start, the computers' pictures, presence and
// live sessions. The presence question goes to the rendezvous server over UDP on the blocking pool.
#include <string_view>

#include "account_bodies.h"
#include "blocking.h"
#include "quil/desktop/account/commands.h"
#include "quil/desktop/account/picture_commands.h"
#include "quil/desktop/engine/presence.h"
#include "quil/desktop/engine/relay.h"
#include "quil/records/desktop/store.h"

namespace quil::desktop {

namespace {

// The targets of the asked entries that have one (a 64-digit key, else a nine-digit address), with
// their ids in the same order.
struct Targets {
  std::vector<std::string> ids;
  std::vector<PresenceTarget> targets;
};
Targets presence_targets(const std::vector<records::Asked>& asked) {
  Targets t;
  for (const records::Asked& a : asked) {
    auto target = presence_target_parse(a.key.value_or(""), a.address.value_or(""));
    if (!target) continue;
    t.ids.push_back(a.id);
    t.targets.push_back(*target);
  }
  return t;
}

PresenceAsk presence_ask(asio::any_io_executor blocking, std::vector<PresenceTarget> targets) {
  return [blocking, targets = std::move(targets)](
             std::vector<uint8_t> ticket) -> asio::awaitable<tl::expected<std::vector<PresenceSeen>, std::string>> {
    using Out = tl::expected<std::vector<PresenceSeen>, std::string>;
    const ServerEndpoint rv = native_relay_address();
    // The step is a named local: g++ 12 destroys a lambda temporary of a co_await expression twice.
    auto step = [rv, ticket, targets]() -> Out {
      auto found = presence_lookup(rv.host, rv.port, ticket, targets, std::chrono::milliseconds(800));
      if (!found) return tl::unexpected(found.error());
      std::vector<PresenceSeen> seen;
      for (const PresenceResult& p : *found) seen.push_back(PresenceSeen{p.online, p.rtt_ms});
      return seen;
    };
    tl::expected<Out, std::string> r = co_await blocking_run<Out>(blocking, std::move(step));
    Out out = r ? std::move(*r) : Out(tl::unexpected(std::string("network")));  // the worker failed
    co_return out;
  };
}

}  // namespace

std::function<void()> book_sync_commands_register(Dispatcher& d, Account& account, BookSyncPorts ports) {
  auto streams = std::make_shared<EventStreamStop>();
  auto answer = [](AccountAnswer r) -> CommandResult {
    if (!r) return command_failure(std::move(r.error()));
    return std::move(*r);
  };
  auto text = [](const CommandArgs& a, std::string_view key) { return a.value(key)->as_string(); };
  d.set_task("book_watch", [=, &account](CommandArgs a) -> asio::awaitable<CommandResult> {
    EventStreamSeams seams = streams->seams([&account] { return account_ready_client(account); }, ports.emit);
    co_return answer(account_book_watch(account, text(a, "owner"), ports.runtime, std::move(seams)));
  });
  d.set_task("book_picture_get", [=, &account](CommandArgs a) -> asio::awaitable<CommandResult> {
    co_return answer(co_await book_picture_get(account, text(a, "owner"), text(a, "computerId"), text(a, "hash")));
  });
  d.set_task("book_picture_put", [=, &account](CommandArgs a) -> asio::awaitable<CommandResult> {
    co_return answer(co_await book_picture_put(account, text(a, "owner"), text(a, "computerId"), text(a, "jpeg")));
  });
  d.set_task("book_picture_delete", [=, &account](CommandArgs a) -> asio::awaitable<CommandResult> {
    co_return answer(co_await book_picture_delete(account, text(a, "owner"), text(a, "computerId")));
  });
  d.set_task("presence_query", [=, &account](CommandArgs a) -> asio::awaitable<CommandResult> {
    auto asked = json::from_value<std::vector<records::Asked>>(*a.value("computers"), json::NullName::unit_value);
    Targets t = presence_targets(asked ? *asked : std::vector<records::Asked>{});
    co_return answer(co_await presence_query(account, std::move(t.ids), presence_ask(ports.blocking, std::move(t.targets))));
  });
  d.set_task("live_list", [=, &account](CommandArgs a) -> asio::awaitable<CommandResult> {
    auto ids = json::from_value<std::vector<std::string>>(*a.value("computers"), json::NullName::unit_value);
    // Named before the co_await, for the same reason: the conditional's temporary was freed twice.
    std::vector<std::string> computers = ids ? std::move(*ids) : std::vector<std::string>{};
    co_return answer(co_await live_list(account, std::move(computers)));
  });
  return [streams] { streams->stop(); };
}

}  // namespace quil::desktop
