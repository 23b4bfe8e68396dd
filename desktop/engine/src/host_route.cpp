#include "quil/desktop/engine/host_route.h"

#include <algorithm>

#include "quil/desktop/engine/blocked.h"

namespace quil::desktop {

HostRoute host_route(Engine&) { return HostRoute{HostRouteKind::in_process}; }

namespace {

// The checks before the blocked list is read or replaced for the address book; the account id.
tl::expected<std::string, std::string> book_checks(Engine& engine, const std::optional<std::string>& owner,
                                                   const BookOwnerCheck& check) {
  if (assistance_in_progress(engine)) return tl::unexpected(std::string("temporary_identity_busy"));
  if (!owner || !check) return tl::unexpected(std::string("unauthorized"));
  return check(*owner);
}

}  // namespace

tl::expected<std::vector<BlockedViewer>, std::string> host_blocked_view(Engine& engine) {
  switch (host_route(engine).kind) {
    case HostRouteKind::in_process: {
      auto host = native_running_host(engine);
      if (!host) return tl::unexpected(host.error());
      return host_with_main(**host, [](MainState& m) { return blocked_list_view(m.blocked); });
    }
  }
  return tl::unexpected(std::string("the host is not started"));
}

tl::expected<void, std::string> host_unblock(Engine& engine, std::string_view id) {
  switch (host_route(engine).kind) {
    case HostRouteKind::in_process: {
      auto host = native_running_host(engine);
      if (!host) return tl::unexpected(host.error());
      const bool removed = host_with_main(**host, [&](MainState& m) {
        auto it = std::find_if(m.blocked.begin(), m.blocked.end(), [&](const Block& b) { return b.id == id; });
        if (it == m.blocked.end()) return false;
        m.blocked.erase(it);
        return true;
      });
      if (removed) {
        native_save_blocked(**host);
        native_push_blocked_keys(**host);
      }
      return {};
    }
  }
  return {};
}

tl::expected<std::vector<Block>, std::string> host_blocks_export(Engine& engine, const std::optional<std::string>& owner,
                                                                 const BookOwnerCheck& check) {
  if (auto account = book_checks(engine, owner, check); !account) return tl::unexpected(account.error());
  switch (host_route(engine).kind) {
    case HostRouteKind::in_process: {
      if (auto host = native_running_host(engine))
        return host_with_main(**host, [](MainState& m) { return m.blocked; });
      auto folder = native_data_dir(engine.app, "host");
      if (!folder) return tl::unexpected(folder.error());
      return native_load_blocked(*folder);
    }
  }
  return std::vector<Block>{};
}

tl::expected<void, std::string> host_set_blocks(Engine& engine, const std::optional<std::string>& owner,
                                                std::vector<Block> entries, const BookOwnerCheck& check) {
  if (auto account = book_checks(engine, owner, check); !account) return tl::unexpected(account.error());
  switch (host_route(engine).kind) {
    case HostRouteKind::in_process: {
      if (auto host = native_running_host(engine)) {
        native_set_blocks(**host, std::move(entries));
        return {};
      }
      // No host in this process: the file alone holds the list; the next host start reads it.
      const std::string text = host::blocked_list_to_json(host::blocked_normalize(std::move(entries)));
      auto folder = native_data_dir(engine.app, "host");
      if (!folder) return tl::unexpected(folder.error());
      return facts_write_atomic(*folder / "blocked.json", text);
    }
  }
  return {};
}

}  // namespace quil::desktop
