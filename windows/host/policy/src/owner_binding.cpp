// The owner binding: the entry (account, host key, secret) in owner-bindings.json, the account's
// policy loaded into the engine, and the answer with the current access facts. Also the reload of
// the bindings at engine start and the address-key list they add to.
#include "quil/base/hex.h"
#include "quil/base/random.h"
#include "quil/desktop/engine/blocked.h"
#include "quil/host/policy/policy.h"
#include "quil/host/worker_log.h"
#include "quil/host/worker_state.h"

namespace quil::host {
namespace {

std::vector<Key32> pair_keys(const BridgeState& b) {
  std::vector<Key32> keys;
  for (const Pair& p : b.pairs)
    if (auto k = pairs_parse_key_hex(p.secret)) keys.push_back(*k);
  return keys;
}

std::string fresh_secret() {
  uint8_t raw[32];
  random_bytes(raw, sizeof raw);
  std::string hex = hex_encode(raw, sizeof raw);
  secure_zero(raw, sizeof raw);
  return hex;
}

size_t entries_for_host(const Bindings& doc, std::string_view host_key) {
  const std::string host = ascii_lower(host_key);
  size_t n = 0;
  for (const Entry& e : doc.entries)
    if (ascii_lower(e.host_key) == host) ++n;
  return n;
}

}  // namespace

tl::expected<std::vector<Key32>, std::string> bridge_address_key_list(const BridgeState& b) {
  auto keys = owner_binding_check_alias(b.owner_cache.entries, pair_keys(b));
  if (!keys) return tl::unexpected(std::string(keys.error()));
  for (const Key32& k : b.extra_address_keys) keys->push_back(k);
  return std::move(*keys);
}

void bridge_owner_bindings_reload(WorkerState& w, BridgeState& b, const std::optional<std::string>& host_key) {
  auto fail = [&](std::string code) {
    main_log("owner discovery unavailable; durable bindings were not replaced");
    b.owner_binding_load_error = std::move(code);
  };
  if (!host_key) return fail(std::string(kOwnerBindingUnavailable));
  const std::string folder = w.state_folder.string();
  auto doc = owner_bindings_load(folder);
  if (!doc) return fail(std::string(doc.error()));
  OwnerBindingCache next = b.owner_cache;
  owner_binding_cache_replace(next, *doc, *host_key);
  if (next.entries.size() + pair_keys(b).size() + b.extra_address_keys.size() > kMaxAddressKeys)
    return fail(std::string(kOwnerBindingAliasCapacity));
  b.owner_cache = std::move(next);
  b.policy_account = b.owner_cache.expected_account;
  b.account_blocks.reset();
  if (b.policy_account)
    if (auto blocks = device_policy_load_account_blocks(folder, *b.policy_account)) {
      b.account_blocked_keys = blocked_viewer_keys(*blocks);
      b.account_blocks = account_blocks_of(std::move(*blocks));
    }
  // The file reads again: an error an earlier start recorded no longer holds.
  b.owner_binding_load_error.reset();
}

tl::expected<OwnerBindingAnswer, std::string> bridge_owner_binding(WorkerState& w, const std::string& account,
                                                                   const std::map<Key32, uint64_t>& floors) {
  using E = tl::unexpected<std::string>;
  std::unique_lock access(w.access_lock);
  if (!w.regular_grants_enabled || w.engine_handle.load() == nullptr) return OwnerBindingAnswer{};
  {
    std::lock_guard g(w.bridge_lock);
    if (!w.bridge.activated) return OwnerBindingAnswer{};
    if (w.bridge.owner_binding_load_error) return E(*w.bridge.owner_binding_load_error);
  }
  std::optional<std::string> host_key;
  {
    std::lock_guard g(w.host_key_lock);
    host_key = w.host_key_hex;
  }
  if (!host_key) return E(std::string(kOwnerBindingUnavailable));
  const std::string folder = w.state_folder.string();
  auto doc = owner_bindings_load(folder);
  if (!doc) return E(std::string(doc.error()));
  std::string secret = fresh_secret();
  auto bound = owner_binding_put(*doc, account, *host_key, secret);
  secure_zero(secret.data(), secret.size());
  if (!bound) return E(std::string(bound.error()));
  size_t reserved_before = 0;
  {
    std::lock_guard g(w.bridge_lock);
    BridgeState& b = w.bridge;
    reserved_before = b.owner_cache.alias_count;
    auto r = owner_binding_reserve(b.owner_cache, entries_for_host(*doc, *host_key), pair_keys(b).size());
    if (!r) return E(std::string(r.error()));
  }
  if (bound->changed) {
    if (auto saved = owner_bindings_save(folder, *doc); !saved) {
      std::lock_guard g(w.bridge_lock);
      w.bridge.owner_cache.alias_count = reserved_before;
      return E(std::string(saved.error()));
    }
  }
  auto blocks = device_policy_load_account_blocks(folder, account);
  if (!bridge_device_grants_apply(w, policy::OwnerBindings{*doc, *host_key, std::move(blocks)}))
    return E(std::string(kDeviceGrantsApplyFailed));
  bridge_push_blocked_keys(w);
  const int mode = bridge_engine_has_password(w);
  access.unlock();
  if (auto pushed = bridge_push_address_keys(w)) return E(*pushed);
  access.lock();
  uint64_t floor = 0;
  if (auto host = parse_lower_key_hex(*host_key))
    if (auto it = floors.find(*host); it != floors.end()) floor = it->second;
  auto facts = bridge_apply_pair_policy(w, account, floor);
  records::OwnerBinding binding;
  binding.account_id = bound->entry.account_id;
  binding.host_key = *host_key;
  binding.secret = SecretBytes(bound->entry.secret.data(), bound->entry.secret.size());
  binding.name = w.computer_name;
  binding.platform = "windows";
  if (mode == 1) binding.incoming_mode = "unattended";
  if (mode == 0) binding.incoming_mode = "on-request";
  if (facts) {
    binding.access_facts.state = records::AccessFactsSlot::State::present;
    binding.access_facts.facts = std::move(*facts);
  }
  return OwnerBindingAnswer{std::move(binding)};
}

}  // namespace quil::host
