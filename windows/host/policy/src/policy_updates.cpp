// The access-policy commands and the policy update that carries each change into the bridge state
// inside the engine's lock.
#include <set>
#include <system_error>
#include <thread>

#include "quil/desktop/engine/blocked.h"
#include "quil/host/hosting/texts.h"
#include "quil/host/policy/policy.h"
#include "quil/host/worker_log.h"
#include "quil/host/worker_state.h"

namespace quil::host {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// The applier: changes the bridge state (bridge lock taken here); false when the update did not apply.
bool policy_update_apply(WorkerState& w, PolicyUpdate& update) {
  std::lock_guard g(w.bridge_lock);
  BridgeState& b = w.bridge;
  return std::visit(
      Overload{
          [&](policy::SetPolicy& u) {
            b.device_policy = std::move(u.grants);
            return true;
          },
          [&](policy::TicketKeys& u) {
            b.ticket_keys = std::move(u.keys);
            return true;
          },
          [&](policy::AccountBlocksUpdate& u) {
            if (!b.policy_account || *b.policy_account != u.account) return false;
            b.account_blocked_keys = blocked_viewer_keys(u.list);
            b.account_blocks = account_blocks_of(std::move(u.list));
            return true;
          },
          [&](policy::OwnerBindings& u) {
            owner_binding_cache_replace(b.owner_cache, u.document, u.host_key);
            b.policy_account = b.owner_cache.expected_account;
            if (u.blocks) {
              b.account_blocked_keys = blocked_viewer_keys(*u.blocks);
              b.account_blocks = account_blocks_of(std::move(*u.blocks));
            } else {
              b.account_blocks.reset();
            }
            return true;
          },
      },
      update);
}

std::optional<std::string> host_key_copy(WorkerState& w) {
  std::lock_guard g(w.host_key_lock);
  return w.host_key_hex;
}

std::optional<CurrentRequest> current_request(const BridgeState& b) {
  if (!b.session_info) return std::nullopt;
  CurrentRequest r;
  r.info = *b.session_info;
  r.viewer_name = c_text(r.info.viewer_name, sizeof r.info.viewer_name);
  return r;
}

tl::expected<json::Value, std::string> snapshot(WorkerState& w, const std::string& expected_account) {
  const auto host_key = host_key_copy(w);
  const bool engine = w.engine_handle.load() != nullptr;
  std::lock_guard g(w.bridge_lock);
  const BridgeState& b = w.bridge;
  if (b.policy_account && *b.policy_account != expected_account) return tl::unexpected(std::string(kDeviceGrantOwnerChanged));
  const auto req = current_request(b);
  const bool available = w.regular_grants_enabled && !w.assistance_in_force.load() && b.activated && engine;
  return device_policy_evaluate(available, b.policy_account ? &*b.policy_account : nullptr,
                                host_key ? &*host_key : nullptr, b.device_policy ? &*b.device_policy : nullptr,
                                b.pairs, req ? &*req : nullptr);
}

}  // namespace

void access_bridge_load(WorkerState& w) {
  const std::string folder = w.state_folder.string();
  w.regular_grants_enabled = !w.temporary;
  std::lock_guard g(w.bridge_lock);
  w.bridge.device_policy = device_grants_load(folder);
  w.bridge.ticket_keys = device_policy_ticket_keys_load(folder);
}

std::string bridge_now_text() { return utc_time_text(wall_now_s()); }

tl::expected<void, std::string> bridge_device_grants_apply(WorkerState& w, PolicyUpdate update) {
  std::unique_lock life(w.lifecycle_lock);
  auto borrow = w.engine_gate.borrow();
  if (!borrow) {
    policy_update_apply(w, update);
    return {};
  }
  life.unlock();
  struct Ctx {
    WorkerState* w;
    PolicyUpdate* update;
    bool applied = false;
  } ctx{&w, &update};
  const EngineOps& ops = *w.engine_ops;
  const int rc = ops.with_lock(
      ops.endpoint(borrow->engine()),
      [](void* p) {
        auto* c = static_cast<Ctx*>(p);
        c->applied = policy_update_apply(*c->w, *c->update);
      },
      &ctx);
  if (rc == 0 && ctx.applied) return {};
  std::lock_guard g(w.bridge_lock);
  w.bridge.device_policy.reset();
  return tl::unexpected(std::string(kDeviceGrantsApplyFailed));
}

void bridge_access_policy_event(WorkerState& w, const std::string& account, const std::string& host_key,
                                uint64_t revision) {
  if (w.temporary || w.assistance_in_force.load() || w.engine_handle.load() == nullptr) return;
  json::Value e;
  e.set("t", "access_policy");
  e.set("account_id", account);
  e.set("host_key", host_key);
  e.set("revision", revision);
  bridge_send_event(w, e);
}

tl::expected<json::Value, std::string> bridge_device_grants_get(WorkerState& w, const std::string& expected_account) {
  std::lock_guard access(w.access_lock);
  return snapshot(w, expected_account);
}

tl::expected<json::Value, std::string> bridge_set_device_grant(WorkerState& w, const cmd::SetDeviceGrant& change) {
  std::lock_guard access(w.access_lock);
  using E = tl::unexpected<std::string>;
  if (!w.regular_grants_enabled || w.engine_handle.load() == nullptr) return E(std::string(kDeviceGrantsUnavailable));
  const auto host_key = host_key_copy(w);
  if (!host_key) return E(std::string(kDeviceGrantsUnavailable));
  Grants next;
  uint64_t floor = 0;
  {
    std::lock_guard g(w.bridge_lock);
    const BridgeState& b = w.bridge;
    if (!b.activated || !b.policy_account) return E(std::string(kDeviceGrantsUnavailable));
    if (*b.policy_account != change.expected_account) return E(std::string(kDeviceGrantOwnerChanged));
    if (!b.device_policy) return E(std::string(kDeviceGrantsUnavailable));
    const auto req = current_request(b);
    auto changed = device_grant_set(*b.device_policy, *b.policy_account, *host_key, change.id, change.revision,
                                    change.enabled, change.perms, b.pairs, req ? &*req : nullptr);
    if (!changed) return E(std::string(changed.error()));
    next = std::move(*changed);
    floor = b.revision_floor;
  }
  auto revision = grants_bump_policy_revision(next, floor, bridge_now_text());
  if (!revision) return E(std::string(revision.error()));
  std::string apply_error;
  auto saved = device_grants_save_apply(w.state_folder.string(), std::move(next), [&](Grants g) {
    auto r = bridge_device_grants_apply(w, policy::SetPolicy{std::move(g)});
    return r.has_value();
  });
  if (!saved) return E(std::string(saved.error()));
  bridge_access_policy_event(w, change.expected_account, *host_key, *revision);
  return snapshot(w, change.expected_account);
}

void bridge_set_ticket_keys(WorkerState& w, const std::vector<TicketKey>& keys) {
  std::lock_guard access(w.access_lock);
  if (device_policy_ticket_keys_store(w.state_folder.string(), keys)) {
    if (!bridge_device_grants_apply(w, policy::TicketKeys{keys})) main_log("ticket key cache not applied");
    return;
  }
  (void)bridge_device_grants_apply(w, policy::SetPolicy{});
  main_log("ticket key cache not saved; regular device grants disabled");
}

void bridge_set_account_blocks(WorkerState& w, const std::string& expected_account, const std::vector<Block>& list) {
  std::lock_guard access(w.access_lock);
  if (!w.regular_grants_enabled) return;
  {
    std::lock_guard g(w.bridge_lock);
    if (!w.bridge.policy_account || *w.bridge.policy_account != expected_account) return;
  }
  if (!device_policy_blocks_file_name(expected_account)) return;  // an id that cannot name a file
  auto stored = device_policy_store_account_blocks(w.state_folder.string(), expected_account, list);
  if (!stored) {
    (void)bridge_device_grants_apply(w, policy::SetPolicy{});
    main_log("account blocks not saved; regular device grants disabled");
    return;
  }
  blocked_keys_save(w.state_folder, blocked_viewer_keys(*stored));
  if (bridge_device_grants_apply(w, policy::AccountBlocksUpdate{expected_account, std::move(*stored)}))
    bridge_push_blocked_keys(w);
  else
    main_log("account blocks not applied");
}

std::optional<records::AccessFacts> bridge_apply_pair_policy(WorkerState& w, const std::string& account,
                                                             uint64_t floor) {
  if (floor >= kPolicyRevisionLimit || w.temporary || w.assistance_in_force.load() || !w.regular_grants_enabled)
    return std::nullopt;
  auto borrow = w.engine_gate.borrow();
  if (!borrow) return std::nullopt;
  HostEngine* engine = borrow->engine();
  const auto host_key = host_key_copy(w);
  if (!host_key) return std::nullopt;
  const int mode = w.engine_ops->has_password(w.engine_ops->endpoint(engine));
  if (mode != 0 && mode != 1) return std::nullopt;
  Grants copy;
  std::set<std::string, std::less<>> paired;
  bool dirty = false;
  {
    std::lock_guard g(w.bridge_lock);
    BridgeState& b = w.bridge;
    if (!b.activated || !b.policy_account || *b.policy_account != account || b.unsaved_pair_changes != 0 ||
        b.access_metadata_unknown || !b.device_policy)
      return std::nullopt;
    b.revision_floor = std::max(b.revision_floor, floor);
    floor = b.revision_floor;
    copy = *b.device_policy;
    for (const Pair& p : b.pairs) paired.insert(p.viewer_pk);
    dirty = b.policy_dirty;
    b.policy_dirty = false;
  }
  auto redirty = [&] {
    std::lock_guard g(w.bridge_lock);
    w.bridge.policy_dirty = true;
  };
  PolicyChange change = device_grants_policy_change(std::move(copy), account, *host_key, static_cast<uint32_t>(mode),
                                                    paired, dirty, floor, bridge_now_text());
  auto* done = std::get_if<PolicyChanged>(&change);
  if (!done) {
    redirty();
    return std::nullopt;
  }
  const bool changed = done->stored_set_changed;
  if (changed && !device_grants_store(w.state_folder.string(), done->grants)) {
    redirty();
    return std::nullopt;
  }
  bool valid = false;
  const uint64_t revision = done->grants.policy_revision.value_or(0);
  {
    std::lock_guard g(w.bridge_lock);
    BridgeState& b = w.bridge;
    if (!b.policy_account || *b.policy_account != account) return std::nullopt;
    if (changed) b.device_policy = done->grants;
    valid = b.unsaved_pair_changes == 0 && !b.access_metadata_unknown && !b.policy_dirty &&
            w.engine_handle.load() == engine && !w.assistance_in_force.load();
  }
  if (changed) bridge_access_policy_event(w, account, *host_key, revision);
  if (!valid) return std::nullopt;
  return std::move(done->facts);
}

void bridge_pair_policy_run(WorkerState& w) {
  std::lock_guard access(w.access_lock);
  std::optional<std::string> account;
  {
    std::lock_guard g(w.bridge_lock);
    account = w.bridge.policy_account;
  }
  if (account) (void)bridge_apply_pair_policy(w, *account, 0);
}

}  // namespace quil::host

namespace quil::host {

void PolicyThreads::begin() {
  std::lock_guard g(m_);
  ++running_;
}
void PolicyThreads::end() {
  std::lock_guard g(m_);
  if (--running_ == 0) idle_.notify_all();
}
void PolicyThreads::wait_idle() {
  std::unique_lock g(m_);
  idle_.wait(g, [&] { return running_ == 0; });
}

void bridge_pair_policy_start(WorkerState& w) {
  w.policy_threads.begin();
  try {
    std::thread([&w] {
      bridge_pair_policy_run(w);
      w.policy_threads.end();
    }).detach();
  } catch (const std::system_error&) {
    w.policy_threads.end();
    main_log("failed to spawn thread");
    std::abort();
  }
}

}  // namespace quil::host
