#pragma once
// Which host a host command acts on, and the bodies of the host commands over it.
//
//   switch (auto route = host_route(engine); route.kind) { case HostRouteKind::in_process: ...
//                                                          case HostRouteKind::service_link: ... }
//
// `host_route` is the one place that reads the process's host-service link slot. The slot is filled
// at most once per run, by the first host start, remote-help start or capability question on a
// computer where the host service is installed; the commands here never fill it. Until it is filled a
// command takes the in-process route (the running host in this process or, for the commands that
// allow it, the host folder's files) even where the service hosts; once it is filled they go through
// the link: the setters queue their line for the worker, whose next status line shows the result.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quil/base/json.h"
#include "quil/desktop/engine/access_policy.h"
#include "quil/desktop/engine/host_state.h"
#include "quil/desktop/engine/host_stores.h"

namespace quil::desktop {

class ServiceLink;

enum class HostRouteKind { in_process, service_link };
struct HostRoute {
  HostRouteKind kind = HostRouteKind::in_process;
  ServiceLink* link = nullptr;  // set for service_link
};
HostRoute host_route(Engine& engine);

// "engine_host_start": as `native_host_start`, the link attached (and "activate" sent once until the
// next stop) after the sign-in check where the host service is installed.
tl::expected<json::Value, std::string> host_start(Engine& engine);
// "engine_host_stop"'s host part: the link's activation mark cleared, the in-process host stopped.
void host_stop(Engine& engine);

// The address book's owner check: the owner text the front end holds is the current session's and
// the address-book lock is free. The account id the stored sign-in belongs to, or the error's code
// text ("unauthorized", "busy", "device-pending", ...).
using BookOwnerCheck = std::function<tl::expected<std::string, std::string>(std::string_view owner)>;

// The blocked list is the running host's, or through the link the link's own copy (the link saves
// blocked.json and tells the worker itself).
// "engine_blocked": newest first. "temporary_identity_busy" / "the host is not started".
tl::expected<std::vector<BlockedViewer>, std::string> host_blocked_view(Engine& engine);
// "engine_unblock": the first entry with that id goes; an unknown id changes nothing.
tl::expected<void, std::string> host_unblock(Engine& engine, std::string_view id);
// "engine_blocks_export": the stored list in stored order, from the running host or else the host
// folder's blocked.json (missing or damaged: empty).
tl::expected<std::vector<Block>, std::string> host_blocks_export(Engine& engine, const std::optional<std::string>& owner,
                                                                 const BookOwnerCheck& check);
// "engine_set_blocks": the normalised entries replace the running host's list (saved, pushed, pairs of
// newly blocked viewers removed, "engine-blocked" when it changed), or else are written to the host
// folder's blocked.json.
tl::expected<void, std::string> host_set_blocks(Engine& engine, const std::optional<std::string>& owner,
                                                std::vector<Block> entries, const BookOwnerCheck& check);

// The in-process host's settings from the front end: saved to settings.json (a failure is logged),
// pushed to the native host in the background, and the host status emitted.
enum class HostSwitch { accept_requests, allow_agents };
tl::expected<void, std::string> host_set_switch(Engine& engine, HostSwitch which, bool on);
// "fixed" or "rotating" exactly, else "unknown mode"; the discovery addressing follows.
tl::expected<void, std::string> host_set_address_mode(Engine& engine, std::string_view mode);
// The viewers that may come back: one per stored pair, in the pairs' order; through the link, the
// "returning" list of the worker's last status.
tl::expected<std::vector<ReturningViewer>, std::string> host_returning(Engine& engine);
// The first pair with that id goes (pairs.json saved, discovery addressing applied again); an unknown
// id changes nothing. No host status is emitted.
tl::expected<void, std::string> host_revoke_returning(Engine& engine, std::string_view id);

// The "returning" list of a worker status: elements without a text "id" are skipped, missing texts
// are empty; no status or no list gives none.
std::vector<ReturningViewer> returning_viewers_of_status(const std::optional<json::Value>& status);

// "engine_device_grants": the listing of the in-process host for its owner, or through the link the
// worker's listing for the account it reported as owner (none: not available).
tl::expected<json::Value, std::string> host_device_grants(Engine& engine, const OwnerGuard& guard);
// "engine_set_device_grant": switches one device's grant ("g-" and the device key) on or off with its
// rights, the revision being the one the listing showed; the listing after the change. The host
// cannot stop or change while it runs (the `Engine` host lock is held throughout); a refused change
// leaves the store, device-grants.json and the host untouched.
tl::expected<json::Value, std::string> host_set_device_grant(Engine& engine, std::string_view id, uint64_t revision,
                                                             bool enabled, std::vector<std::string> perms,
                                                             const OwnerGuard& guard);

}  // namespace quil::desktop
