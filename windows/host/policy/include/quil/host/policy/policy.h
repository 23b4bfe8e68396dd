#pragma once
// The worker's access policy over the host pipe: the device grants, ticket keys and account blocks
// the app hands over, the owner binding with its access facts, the viewer check behind the engine's
// admission callback, and the permanent password.
//
// The policy lives in the bridge state (AccessBridge, bridge lock). Every change of it is a
// PolicyUpdate applied inside the engine's own lock when an engine runs, so the engine's admission
// callback never sees half a policy:
//
//   bridge_set_ticket_keys(w, keys);                    // saves ticket-keys.json, then applies
//   auto snap = bridge_set_device_grant(w, "acct", change);
//   auto facts = bridge_apply_pair_policy(w, "acct", floor);   // none whenever a condition fails
//
// Lock order, outermost first: access lock; settings or lifecycle lock; an engine borrow; the
// engine's own lock; the bridge lock. The host-key lock is taken only for a copy, never with the
// bridge lock. Events go out with no lock of the bridge held.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "korvex/engine.h"
#include "quil/base/json.h"
#include "quil/base/secure.h"
#include "quil/host/access/device_grants.h"
#include "quil/host/access/device_policy.h"
#include "quil/host/access/owner_bindings.h"
#include "quil/host/commands.h"

namespace quil::host {

struct WorkerState;
struct BridgeState;

// The bridge state's part for the access policy (all under the bridge lock).
struct AccessBridge {
  std::optional<std::string> policy_account;  // the owner binding's expected account
  std::optional<Grants> device_policy;        // none: regular device grants disabled
  uint64_t revision_floor = 0;
  std::vector<TicketKey> ticket_keys;
  std::optional<AccountBlocks> account_blocks;
  OwnerBindingCache owner_cache;
  std::optional<std::string> owner_binding_load_error;
};

// The short pair-policy threads still running. A worker state is never freed in the worker; one a
// test frees waits here for them, so none outlives the record it works on.
class PolicyThreads {
public:
  PolicyThreads() = default;
  PolicyThreads(const PolicyThreads&) = delete;
  PolicyThreads& operator=(const PolicyThreads&) = delete;
  ~PolicyThreads() { wait_idle(); }
  void begin();
  void end();
  void wait_idle();

private:
  std::mutex m_;
  std::condition_variable idle_;
  uint64_t running_ = 0;
};

// Starts the detached pair-policy thread (after a pair save).
void bridge_pair_policy_start(WorkerState& w);

// Fills the policy part of a freshly built regular worker state from its folder.
void access_bridge_load(WorkerState& w);

namespace policy {
struct SetPolicy {
  std::optional<Grants> grants;
};
struct TicketKeys {
  std::vector<TicketKey> keys;
};
struct AccountBlocksUpdate {
  std::string account;
  std::vector<Block> list;
};
struct OwnerBindings {
  Bindings document;
  std::string host_key;
  std::optional<std::vector<Block>> blocks;
};
}  // namespace policy
using PolicyUpdate =
    std::variant<policy::SetPolicy, policy::TicketKeys, policy::AccountBlocksUpdate, policy::OwnerBindings>;

// Applies the update (inside the engine's lock when one runs); "device-grants-apply-failed" with the
// device policy then absent when a running engine did not run it.
tl::expected<void, std::string> bridge_device_grants_apply(WorkerState& w, PolicyUpdate update);

tl::expected<json::Value, std::string> bridge_device_grants_get(WorkerState& w, const std::string& expected_account);
tl::expected<json::Value, std::string> bridge_set_device_grant(WorkerState& w, const cmd::SetDeviceGrant& change);
void bridge_set_ticket_keys(WorkerState& w, const std::vector<TicketKey>& keys);
void bridge_set_account_blocks(WorkerState& w, const std::string& expected_account, const std::vector<Block>& list);

// Sent only in the regular state with an engine running and no temporary assistance in force.
void bridge_access_policy_event(WorkerState& w, const std::string& account, const std::string& host_key,
                                uint64_t revision);
std::string bridge_now_text();

// The access-facts evaluation; the caller holds the access lock.
std::optional<records::AccessFacts> bridge_apply_pair_policy(WorkerState& w, const std::string& account,
                                                             uint64_t floor);
// The pair-policy thread's body: evaluates for the policy account with floor 0.
void bridge_pair_policy_run(WorkerState& w);

// The admission callback's viewer check: 0 ask the person, 1 admit (an automatic admission is
// stored and the engine's rights set), -1 refuse.
int bridge_admission_check(WorkerState& w, const RequestInfo& request);

// ---- owner binding
struct OwnerBindingAnswer {
  std::optional<records::OwnerBinding> binding;  // none: answered as null
};
tl::expected<OwnerBindingAnswer, std::string> bridge_owner_binding(WorkerState& w, const std::string& account,
                                                                   const std::map<Key32, uint64_t>& floors);
// At engine start, with the bridge lock held by the caller (`b` is the bridge state under it):
// replaces the owner-binding cache, the policy account and its blocks from the files. An error
// is recorded as the owner-binding load error; a success clears an earlier one.
void bridge_owner_bindings_reload(WorkerState& w, BridgeState& b, const std::optional<std::string>& host_key);
// The address keys for the engine: the pairs' keys, the owner bindings' secrets, then the extra keys.
tl::expected<std::vector<Key32>, std::string> bridge_address_key_list(const BridgeState& b);

// ---- permanent password
struct PasswordResult {
  std::optional<std::string> error;  // none: success
  bool enabled = false;
};
// The rule: at least 12 characters, at most 127 bytes (what the engine takes), no zero byte.
bool password_acceptable(std::string_view text);
PasswordResult bridge_password_apply(WorkerState& w, const std::optional<SecretBytes>& password);
json::Value bridge_password_result_event(WorkerState& w, const ReplyAddress& to, const PasswordResult& r);

}  // namespace quil::host
