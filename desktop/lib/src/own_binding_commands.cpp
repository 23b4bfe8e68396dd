// book_own_host_binding: this computer as an entry of the signed-in account's own address book.
#include "blocking.h"
#include "engine_commands.h"
#include "quil/desktop/engine/own_host_binding.h"

namespace quil::desktop {

void own_binding_commands_register(Dispatcher& d, Engine& engine, Account& account, asio::any_io_executor blocking) {
  d.set_task("book_own_host_binding", [&engine, &account, blocking](CommandArgs a) -> asio::awaitable<CommandResult> {
    CommandResult out = command_failure("task failed");
    auto client = account_require_client(account);
    auto floors = own_host_access_floors(a.value("access_floors"));
    if (!client) {
      out = command_failure(std::move(client.error()));
    } else if (!floors) {
      out = command_failure(std::move(floors.error()));
    } else {
      // Through the link the reply is waited for up to 15 s: a step of the blocking pool.
      std::function<json::Value()> step = [c = *client, &engine, owner = a.value("owner")->as_string(),
                                           f = std::move(*floors)] { return own_host_binding_run(*c, engine, owner, f); };
      auto answer = co_await blocking_run<json::Value>(blocking, std::move(step));
      if (answer) out = std::move(*answer);
      else out = command_failure(std::move(answer.error()));
    }
    co_return out;
  });
}

}  // namespace quil::desktop
