#pragma once
// The worker's device grants: device-grants.json in its state folder, the set_device_grant change
// and the policy step of the pair-policy reconciliation. The document and its rules are the shared
// host-mode code (quil/desktop/engine/grants.h); this is the worker's own layer around them.
//
//   std::optional<Grants> slot = device_grants_load(folder);   // none: unavailable
//   auto next = device_grant_set(*slot, owner, host_key, "g-<hex>", 0, true, {"view", "input"},
//                                pairs, current_request);
//   // then bump the policy revision over the floor, device_grants_store, apply
//
// Nothing here locks or logs; the bridge holds its locks around these calls. The current set is
// never changed: every change works on a copy, so a refusal needs no undo.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "korvex/engine.h"
#include "quil/desktop/engine/grants.h"
#include "quil/records/host/pairs.h"

namespace quil::host {

inline constexpr Code kDeviceGrantsUnavailable = "device-grants-unavailable";
inline constexpr Code kDeviceGrantOwnerChanged = "device-grant-owner-changed";
inline constexpr Code kDeviceNotPaired = "device-not-paired";
inline constexpr Code kDeviceGrantsSaveFailed = "device-grants-save-failed";
inline constexpr Code kDeviceGrantsApplyFailed = "device-grants-apply-failed";

inline constexpr std::string_view kDeviceGrantsFile = "device-grants.json";

// The request the engine reported last, with the request record's texts.
struct CurrentRequest {
  RequestInfo info{};
  std::string viewer_name;
  std::string since;
};

// The text of a fixed-size C text field up to its first zero byte.
std::string c_text(const char* field, size_t size);

// A missing file is an empty set; anything unreadable or refused is none (unavailable).
std::optional<Grants> device_grants_load(const std::string& folder);
// Compact text through a temporary file and a rename; kInvalidDeviceGrants or kDeviceGrantsSaveFailed.
tl::expected<void, Code> device_grants_store(const std::string& folder, const Grants& grants);

// Stores the set, then hands it to `apply` (the bridge's step that makes it the worker's grants
// through the engine's call gate; false when the gate refused). A failed store drops the set; a
// failed apply gives kDeviceGrantsApplyFailed, with the file already holding the new set.
tl::expected<void, Code> device_grants_save_apply(const std::string& folder, Grants grants,
                                                  const std::function<bool(Grants)>& apply);

// Steps of set_device_grant that work on the set: the client id, the pair or current request that
// vouches for switching a client on, the rights from `perms`, the grant and its labels. The result
// is a changed copy.
tl::expected<Grants, Code> device_grant_set(const Grants& current, std::string_view owner,
                                            std::string_view host_key, std::string_view client_id, uint64_t revision,
                                            bool enabled, const std::vector<std::string>& perms,
                                            const PairList& pairs, const CurrentRequest* request);

// Rights from right names: "input" sets input; "clipboard" or "files" set both linked rights.
Rights device_rights_from_names(const std::vector<std::string>& perms);

struct PolicyChanged {
  Grants grants;
  records::AccessFacts facts;
  bool stored_set_changed = false;
};
struct PolicyUnchanged {};
using PolicyChange = std::variant<PolicyUnchanged, Code, PolicyChanged>;

// `mode`: 1 when the engine holds a permanent password, 0 when not, anything else when it cannot tell.
PolicyChange device_grants_policy_change(Grants grants, std::string_view owner, std::string_view host_key,
                                         uint32_t mode, const std::set<std::string, std::less<>>& paired_keys,
                                         bool bump, uint64_t floor, std::string_view stamp);

// The access facts of the owner and host (the same rules as grants_build_access_facts).
std::optional<records::AccessFacts> grants_apply_policy(const Grants& g, std::string_view owner,
                                                        std::string_view host_key, bool common_password,
                                                        const std::set<std::string, std::less<>>& paired_keys);

}  // namespace quil::host
