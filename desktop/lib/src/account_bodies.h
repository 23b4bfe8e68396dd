#pragma once
// The account commands' bodies (sign-in, registration, two-factor, reset, deletion), run as tasks on
// the runtime. Sign-out stops hosting first; a deletion stops it once the server has deleted the
// account. The program and the screen tests' bridge program both register them through here.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <tl/expected.hpp>

#include "quil/desktop/account/account.h"
#include "quil/desktop/lib/dispatcher.h"

namespace quil::desktop {

void account_commands_register(Dispatcher& d, Account& account, asio::any_io_executor runtime,
                               std::function<void()> host_stop,
                               std::function<tl::expected<std::filesystem::path, std::string>()> cache_dir,
                               std::function<void()> storage_opened = {});
// The address book's key commands.
void book_commands_register(Dispatcher& d, Account& account);

// The address book's sync commands: the event stream (its task on `runtime`, its events through
// `emit`), pictures, presence (the UDP question on `blocking`) and live sessions.
struct BookSyncPorts {
  asio::any_io_executor runtime;
  asio::any_io_executor blocking;
  std::function<void(std::string_view, const json::Value&)> emit;
};
// The answer ends the event streams started since; call it before the runtime is joined.
std::function<void()> book_sync_commands_register(Dispatcher& d, Account& account, BookSyncPorts ports);

}  // namespace quil::desktop
