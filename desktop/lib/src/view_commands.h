#pragma once
// The bodies of the viewer commands: the connection ("engine_connect"), the helper's join by code
// ("engine_assistance_connect"), the close ("engine_close") and the operations on an open view, over the `Engine` and the signed-in account.
//
//   view_commands_register(dispatcher, engine, blocking.get_executor(),
//                          [&] { return account_connect_context(account); });
#include <functional>
#include <memory>
#include <filesystem>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "quil/desktop/engine/connect.h"
#include "quil/desktop/lib/dispatcher.h"

namespace quil::account {
struct AccountClient;
}

namespace quil::desktop {

// Makes the account side of one connection (the real one over `Account`, or a test's stand-in).
using ConnectAccountSource = std::function<std::shared_ptr<ConnectAccount>()>;

// The signed-in account client a helper's join by code runs with; none: signed out ("unauthorized").
using JoinClientSource = std::function<std::shared_ptr<account::AccountClient>()>;

// Told the id of every tab the front end closes ("engine_close"), before the view's close is waited
// for: the agent side ends the session on that tab.
using TabClosed = std::function<void(const std::string& id)>;

// This computer's own wallpaper for the address book: the picture file at most 480 pixels on its long
// side, as a JPEG of at most `capacity` bytes (quality 80, 65 or 50, the first that fits); empty when
// the file is missing, too big (over 64 MiB), not a picture, or fits at no quality.
std::vector<uint8_t> own_wallpaper_jpeg(const std::filesystem::path& file, size_t capacity);
inline constexpr size_t kOwnWallpaperMax = 60'000;

// `blocking`: the blocking pool (blocking.h), where "engine_snapshot" waits for the UI thread.
// "engine_assistance_connect" joins by code with the client of `join_client` (empty: none).
void view_commands_register(Dispatcher& d, Engine& engine, asio::any_io_executor blocking, ConnectAccountSource account,
                            TabClosed tab_closed = {}, JoinClientSource join_client = {});

}  // namespace quil::desktop
