#pragma once
// The bodies of the viewer commands: the connection ("engine_connect"), the close ("engine_close") and
// the operations on an open view, over the `Engine` and the signed-in account.
//
//   view_commands_register(dispatcher, engine, blocking.get_executor(),
//                          [&] { return account_connect_context(account); });
#include <functional>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>

#include "quil/desktop/engine/connect.h"
#include "quil/desktop/lib/dispatcher.h"

namespace quil::desktop {

// Makes the account side of one connection (the real one over `Account`, or a test's stand-in).
using ConnectAccountSource = std::function<std::shared_ptr<ConnectAccount>()>;

// Told the id of every tab the front end closes ("engine_close"), before the view's close is waited
// for: the agent side ends the session on that tab.
using TabClosed = std::function<void(const std::string& id)>;

// `blocking`: the blocking pool (blocking.h), where "engine_snapshot" waits for the UI thread.
void view_commands_register(Dispatcher& d, Engine& engine, asio::any_io_executor blocking, ConnectAccountSource account,
                            TabClosed tab_closed = {});

}  // namespace quil::desktop
