#include "quil/desktop/engine/host_route.h"

#include <algorithm>

#include "quil/base/clock.h"
#include "quil/desktop/engine/blocked.h"
#include "quil/desktop/engine/grants.h"
#include "quil/desktop/engine/host.h"
#include "quil/desktop/engine/incoming.h"
#include "quil/desktop/engine/service_commands.h"
#include "quil/desktop/engine/service_link.h"
#include "quil/records/account/activity.h"

namespace quil::desktop {

HostRoute host_route(Engine&) {
  if (ServiceLink* link = service_link_get()) return HostRoute{HostRouteKind::service_link, link};
  return HostRoute{HostRouteKind::in_process};
}

tl::expected<json::Value, std::string> host_start(Engine& engine) {
  return native_host_start(engine, [&]() -> std::optional<tl::expected<json::Value, std::string>> {
    // Where the host service is installed the worker hosts and this process never does; the link is
    // made only once someone signed in asks for hosting.
    if (ServiceLink* link = service_link_attach(engine.app)) return link->host_start();
    return std::nullopt;
  });
}

void host_stop(Engine& engine) {
  // The worker goes on hosting for the computer; only this app's wish that it host is withdrawn.
  if (ServiceLink* link = service_link_get()) link->host_stop();
  native_host_stop(engine);
}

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
  switch (const HostRoute route = host_route(engine); route.kind) {
    case HostRouteKind::service_link: return blocked_list_view(route.link->blocked_copy());
    case HostRouteKind::in_process: {
      auto host = native_running_host(engine);
      if (!host) return tl::unexpected(host.error());
      return host_with_main(**host, [](MainState& m) { return blocked_list_view(m.blocked); });
    }
  }
  return tl::unexpected(std::string("the host is not started"));
}

tl::expected<void, std::string> host_unblock(Engine& engine, std::string_view id) {
  switch (const HostRoute route = host_route(engine); route.kind) {
    case HostRouteKind::service_link:
      route.link->unblock(id);
      return {};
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
  switch (const HostRoute route = host_route(engine); route.kind) {
    case HostRouteKind::service_link: return route.link->blocked_copy();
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
  auto account = book_checks(engine, owner, check);
  if (!account) return tl::unexpected(account.error());
  switch (const HostRoute route = host_route(engine); route.kind) {
    case HostRouteKind::service_link: {
      if (auto set = route.link->set_blocks(*account, std::move(entries)); !set) return set;
      // The session may have changed while the list was applied: the caller must hear of it.
      if (auto again = check(*owner); !again) return tl::unexpected(again.error());
      return {};
    }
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

namespace {

// settings.json after a change: not for a remote-help session's temporary host; a failed write is
// logged and the change stands.
void save_settings(HostState& host) {
  if (host.assistance) return;
  if (auto saved = host_settings_save(host); !saved) native_log_line("app", "settings not saved: " + saved.error());
}

void apply_discovery(HostState& host) {
  if (!native_apply_discovery_keys(host)) native_log_line("app", "discovery addressing could not be applied");
}

}  // namespace

tl::expected<void, std::string> host_set_switch(Engine& engine, HostSwitch which, bool on) {
  switch (const HostRoute route = host_route(engine); route.kind) {
    // The worker applies it; its next status line carries the result to the front end.
    case HostRouteKind::service_link:
      return route.link->send_line(which == HostSwitch::accept_requests ? link_cmd_set_accept(on)
                                                                        : link_cmd_set_allow_agents(on));
    case HostRouteKind::in_process: {
      auto host = native_running_host(engine);
      if (!host) return tl::unexpected(host.error());
      host_with_main(**host, [&](MainState& m) {
        (which == HostSwitch::accept_requests ? m.accept_requests : m.allow_agents) = on;
      });
      save_settings(**host);
      native_switches_push(**host);
      native_emit_host(**host);
      return {};
    }
  }
  return {};
}

tl::expected<void, std::string> host_set_address_mode(Engine& engine, std::string_view mode) {
  if (mode != "fixed" && mode != "rotating") return tl::unexpected(std::string("unknown mode"));
  switch (const HostRoute route = host_route(engine); route.kind) {
    case HostRouteKind::service_link: return route.link->send_line(link_cmd_set_address_mode(mode));
    case HostRouteKind::in_process: {
      auto host = native_running_host(engine);
      if (!host) return tl::unexpected(host.error());
      host_with_main(**host, [&](MainState& m) {
        m.rotating = mode == "rotating";
        m.address_mode_set = true;
        m.reported_mode = 2;  // what the engine said of the old mode no longer holds
      });
      save_settings(**host);
      apply_discovery(**host);
      native_emit_host(**host);
      return {};
    }
  }
  return {};
}

std::vector<ReturningViewer> returning_viewers_of_status(const std::optional<json::Value>& status) {
  if (!status) return {};
  return account::returning_viewers_from_status(*status);
}

tl::expected<std::vector<ReturningViewer>, std::string> host_returning(Engine& engine) {
  switch (const HostRoute route = host_route(engine); route.kind) {
    case HostRouteKind::service_link: return returning_viewers_of_status(route.link->status_snapshot());
    case HostRouteKind::in_process: {
      auto host = native_running_host(engine);
      if (!host) return tl::unexpected(host.error());
      return host_with_main(**host, [](MainState& m) { return pairs_returning_view(m.pairs); });
    }
  }
  return std::vector<ReturningViewer>{};
}

tl::expected<void, std::string> host_revoke_returning(Engine& engine, std::string_view id) {
  switch (const HostRoute route = host_route(engine); route.kind) {
    case HostRouteKind::service_link: return route.link->send_line(link_cmd_revoke_returning(id));
    case HostRouteKind::in_process: {
      auto host = native_running_host(engine);
      if (!host) return tl::unexpected(host.error());
      const bool removed = host_with_main(**host, [&](MainState& m) {
        auto it = std::find_if(m.pairs.begin(), m.pairs.end(), [&](const Pair& p) { return p.id == id; });
        if (it == m.pairs.end()) return false;
        m.pairs.erase(it);
        return true;
      });
      if (removed) {
        native_save_pairs(**host);
        apply_discovery(**host);
      }
      return {};
    }
  }
  return {};
}

namespace {

// "g-" and 64 lower-case hexadecimal digits: the client key, else none.
std::optional<std::string_view> grant_client_key(std::string_view id) {
  if (id.size() != 66 || id.substr(0, 2) != "g-") return std::nullopt;
  const std::string_view key = id.substr(2);
  for (char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return key;
}

bool same_key_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// A grant call through the link for the account the worker reported as owner: the signed-in session
// must be that account's before the call and still be after it (no session lock is held while the
// worker is waited for).
tl::expected<json::Value, std::string> grants_through_link(ServiceLink& link, const std::string& account,
                                                           const std::optional<GrantSet>& set,
                                                           const OwnerGuard& guard) {
  if (!guard) return tl::unexpected(std::string("unauthorized"));
  if (auto signed_in = guard(account, [] {}); !signed_in) return tl::unexpected(signed_in.error());
  if (set) {
    // The worker is sent only what it takes: a device key id and at most four known permission names.
    const bool perms_ok = set->perms.size() <= 4 && std::all_of(set->perms.begin(), set->perms.end(),
                                                                [](const std::string& p) { return perm_known(p); });
    if (!grant_id_valid(set->id) || !perms_ok) return tl::unexpected(std::string(host::kInvalidDeviceGrant));
  }
  auto listing = link.device_grants_call(account, set);
  if (!listing) return tl::unexpected(listing.error());
  if (auto still = guard(account, [] {}); !still) return tl::unexpected(still.error());
  return listing;
}

tl::expected<json::Value, std::string> set_grant_in_process(std::unique_ptr<RunningHost>& slot, std::string_view id,
                                                            uint64_t revision, bool enabled,
                                                            std::vector<std::string> perms, const OwnerGuard& guard) {
  if (!slot || !slot->state) return tl::unexpected(std::string("host-unavailable"));
  HostState& host = *slot->state;
  if (!host.live.load() || host.assistance) return tl::unexpected(std::string("host-unavailable"));
  Endpoint* endpoint = nullptr;
  {
    std::lock_guard l(host.native_lock);
    if (host.native) endpoint = host_endpoint(host.native);
  }
  if (!endpoint) return tl::unexpected(std::string("host-unavailable"));
  const auto client = grant_client_key(id);
  if (!client) return tl::unexpected(std::string(host::kInvalidDeviceGrant));
  const std::optional<std::string> own_key = host.host_key();

  struct Seen {
    std::string owner, host_key;
    std::optional<Pair> pair;
    host::Grants copy;
  };
  auto seen = host_with_main(host, [&](MainState& m) -> tl::expected<Seen, std::string> {
    if (!m.owner_binding || !m.grants || !own_key || m.owner_binding->host_key != *own_key)
      return tl::unexpected(std::string("device-grants-unavailable"));
    Seen s{m.owner_binding->account_id, *own_key, std::nullopt, *m.grants};
    for (const Pair& p : m.pairs)
      if (same_key_ignoring_case(p.viewer_pk, *client)) {
        s.pair = p;
        break;
      }
    // Switching a grant on needs a device this computer knows: paired, or granted before.
    if (enabled && !s.pair && host::grants_entry_revision(*m.grants, s.owner, s.host_key, *client) == 0)
      return tl::unexpected(std::string("device-not-paired"));
    return s;
  });
  if (!seen) return tl::unexpected(seen.error());

  const host::Rights rights = grants_perms_flags(native_perms_link_clipboard_files(std::move(perms)));
  host::Grants& copy = seen->copy;
  auto set = host::grants_set_grant(copy, seen->owner, seen->host_key, *client, revision, enabled, rights);
  if (!set) return tl::unexpected(std::string(set.error()));
  if (seen->pair)
    host::grants_set_labels(copy, seen->owner, seen->host_key, *client, seen->pair->name, seen->pair->device,
                            seen->pair->since);
  auto policy = host::grants_bump_policy_revision(copy, copy.policy_revision.value_or(0), native_now_rfc3339());
  if (!policy) return tl::unexpected(std::string(policy.error()));
  auto prepared = device_grants_save(std::move(copy));
  if (!prepared) return tl::unexpected(prepared.error());
  auto applied = book_session_device_grant(guard, seen->owner, std::move(*prepared), host, endpoint);
  if (!applied) return tl::unexpected(applied.error());
  facts_emit_access_policy(host, seen->owner, seen->host_key, *policy);
  return device_grants_evaluate(host);
}

}  // namespace

tl::expected<json::Value, std::string> host_device_grants(Engine& engine, const OwnerGuard& guard) {
  switch (const HostRoute route = host_route(engine); route.kind) {
    case HostRouteKind::service_link: {
      if (assistance_in_progress(engine)) return tl::unexpected(std::string("temporary_identity_busy"));
      const std::optional<std::string> owner = route.link->bound_account();
      if (!owner) return device_grants_unavailable();
      return grants_through_link(*route.link, *owner, std::nullopt, guard);
    }
    case HostRouteKind::in_process: return native_device_grants_view(engine, guard);
  }
  return tl::unexpected(std::string("the host is not started"));
}

tl::expected<json::Value, std::string> host_set_device_grant(Engine& engine, std::string_view id, uint64_t revision,
                                                             bool enabled, std::vector<std::string> perms,
                                                             const OwnerGuard& guard) {
  if (assistance_in_progress(engine)) return tl::unexpected(std::string("temporary_identity_busy"));
  switch (const HostRoute route = host_route(engine); route.kind) {
    case HostRouteKind::service_link: {
      const std::optional<std::string> owner = route.link->bound_account();
      if (!owner) return tl::unexpected(std::string("device-grants-unavailable"));
      return grants_through_link(*route.link, *owner, GrantSet{std::string(id), revision, enabled, std::move(perms)},
                                 guard);
    }
    case HostRouteKind::in_process:
      // The host lock for the whole change: the host cannot be stopped or replaced meanwhile.
      return engine.host.with([&](std::unique_ptr<RunningHost>& slot) {
        return set_grant_in_process(slot, id, revision, enabled, std::move(perms), guard);
      });
  }
  return tl::unexpected(std::string("host-unavailable"));
}

}  // namespace quil::desktop
