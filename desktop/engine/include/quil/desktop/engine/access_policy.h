#pragma once
// The in-process host's device policy: the revision of "device-grants.json" that the host and its
// owner's account agree on, the access facts built from it, the "Trusted device access" listing,
// and the save of a changed grant under the endpoint lock.
//
//   facts_apply_device_policy(host);                   // own access policy changed: revision + 1
//   auto facts = facts_bind_owner_policy(host, account, account_revision);
//   json::Value listing = device_grants_evaluate(host);
//
// Every writer of a host's device-grants.json (the policy bump, the owner binding, a grant save)
// takes that file's lock around "check, write, swap in": a copy whose revision is not newer than the
// host's current document is never written over it. The file lock is never held while calling the
// endpoint; inside the endpoint lock only the file lock and then the main lock are taken.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "quil/base/json.h"
#include "quil/desktop/engine/grants.h"
#include "quil/desktop/engine/host_state.h"
#include "quil/records/desktop/owner_binding.h"

namespace quil::desktop {

using KeySet = std::set<std::string, std::less<>>;

// The pairs' viewer keys that read as key texts, lower-cased (repeats collapse).
KeySet facts_paired_keys(const std::vector<Pair>& pairs);

struct AcceptedFacts {
  records::AccessFacts facts;
  host::Grants grants;
  bool changed = false;
};
// The account side's revision accepted into `grants`, then the facts built. None when the password
// answer is neither 0 nor 1 or no facts can be built; the acceptance's error code otherwise.
tl::expected<std::optional<AcceptedFacts>, std::string> facts_accept_and_build(
    host::Grants grants, std::string_view owner, std::string_view host_key, int password_answer,
    const KeySet& paired_keys, uint64_t account_revision, std::string_view stamp);

// Bumps the policy revision after the host's own access policy changed, writes the file, swaps the
// document in and emits "engine-access-policy". Success also when there is no owner binding or the
// grants are unavailable (nothing done).
tl::expected<void, std::string> facts_apply_device_policy(HostState& host);
// Accepts the account side's revision for the bound owner (writing only when it rose) and gives the
// facts; none when the host, the binding or the facts are not there.
tl::expected<std::optional<records::AccessFacts>, std::string> facts_bind_owner_policy(HostState& host,
                                                                                      std::string_view account_id,
                                                                                      uint64_t account_revision);
// "engine-access-policy" {"account_id","host_key","revision"} when the host is active.
void facts_emit_access_policy(HostState& host, std::string_view owner, std::string_view host_key, uint64_t revision);
// The body of the thread a saved pair list starts: the policy bump under the gate, failures logged.
void facts_policy_refresh_thread(HostState& host);
void facts_spawn_policy_refresh(HostState& host);
// A grant's facts from a parsed value: an array of the four fields in order, or an object.
tl::expected<records::AccessGrantFacts, json::Error> access_grant_facts_from_value(const json::Value& value);

// ---- Listing

// {"available":false,"clients":[]}, or the owner's grants, the paired devices without a grant and
// the running session's viewer, with "linked_perms":[["clipboard","files"]]. Never an error.
json::Value device_grants_evaluate(HostState& host);
// The listing while grants cannot be managed: exactly {"available":false,"clients":[]}.
json::Value device_grants_unavailable();
// This computer's name with every trailing ".local" removed ("pc.local.local" gives "pc").
std::string device_grants_host_name();
std::string device_grants_name_from(std::string_view raw);
// Rights of a permission list ("view" is implied).
host::Rights grants_perms_flags(const std::vector<std::string>& perms);

// The account session guard for the owner's account (the address book's signed-in checks): success
// when the app is signed in as that account and the session is current; else the error kind.
// The guard runs `body` while it holds the session lock.
using OwnerGuard =
    std::function<tl::expected<void, std::string>(std::string_view account_id, const std::function<void()>& body)>;

// The listing of the in-process host for its owner (the `engine_device_grants` body).
tl::expected<json::Value, std::string> native_device_grants_view(Engine& engine, const OwnerGuard& guard);

// ---- Saving a changed grant

struct PreparedGrant {
  std::optional<host::Grants> document;  // taken out when swapped into the host
  std::string text;                      // its compact JSON
  std::string error;                     // of the apply step
  bool done = false;
  HostState* host = nullptr;  // while the apply step runs
};

tl::expected<PreparedGrant, std::string> device_grants_save(host::Grants changed);
// Writes and swaps the prepared document in under the endpoint lock of `endpoint`. Errors:
// "host-unavailable", "device-grants-save-failed", "device-grant-stale" (the host's document moved
// on to this revision or beyond since the copy was made: nothing written).
tl::expected<void, std::string> device_grants_session_apply(PreparedGrant prepared, HostState& host,
                                                            Endpoint* endpoint);
void device_grants_apply_locked(PreparedGrant& prepared);
tl::expected<void, std::string> device_grants_finish_apply(PreparedGrant& prepared, int endpoint_answer);
// The apply inside the owner's session guard; an empty account id is "unauthorized" at once.
tl::expected<void, std::string> book_session_device_grant(const OwnerGuard& guard, std::string_view account_id,
                                                          PreparedGrant prepared, HostState& host,
                                                          Endpoint* endpoint);

}  // namespace quil::desktop
