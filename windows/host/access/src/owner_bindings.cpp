#include "quil/host/access/owner_bindings.h"

#include "quil/host/access/state_files.h"

namespace quil::host {

tl::expected<Bindings, Code> owner_bindings_load(const std::string& folder) {
  const StateRead read = state_read_text(folder, kOwnerBindingsFile);
  if (read.missing) return owner_binding_empty();
  if (!read.text) return tl::unexpected(kOwnerBindingReadFailed);
  auto b = owner_binding_load_json(*read.text);
  if (!b) state_keep_damaged(folder, kOwnerBindingsFile, *read.text);
  return b;
}

tl::expected<void, Code> owner_bindings_save(const std::string& folder, const Bindings& b) {
  auto text = owner_binding_save_json(b);
  if (!text) return tl::unexpected(text.error());
  if (!state_write_atomic(folder, kOwnerBindingsFile, *text)) return tl::unexpected(kOwnerBindingWriteFailed);
  return {};
}

void owner_binding_cache_replace(OwnerBindingCache& cache, const Bindings& b, std::string_view host_key) {
  if (cache.disabled) return;
  const std::string host = ascii_lower(host_key);
  cache.entries.clear();
  for (const Entry& e : b.entries)
    if (ascii_lower(e.host_key) == host) cache.entries.push_back(e);
  cache.expected_account = owner_binding_find(b, host);
  cache.alias_count = cache.entries.size();
}

tl::expected<void, Code> owner_binding_reserve(OwnerBindingCache& cache, size_t new_alias_count,
                                               size_t other_keys) {
  const size_t room = other_keys >= kMaxAddressKeys ? 0 : kMaxAddressKeys - other_keys;
  if (cache.disabled || new_alias_count > room) return tl::unexpected(kOwnerBindingUnavailable);
  cache.alias_count = new_alias_count;
  return {};
}

void owner_binding_cache_disable(OwnerBindingCache& cache) {
  cache.disabled = true;
  cache.entries.clear();
  cache.expected_account.reset();
  cache.alias_count = 0;
}

tl::expected<std::vector<Key32>, Code> owner_binding_check_alias(const std::vector<Entry>& entries,
                                                                 const std::vector<Key32>& pair_keys) {
  if (pair_keys.size() + entries.size() > kMaxAddressKeys) return tl::unexpected(kOwnerBindingAliasCapacity);
  std::vector<Key32> keys = pair_keys;
  for (const Entry& e : entries) {
    auto k = pairs_parse_key_hex(e.secret);
    if (!k) return tl::unexpected(kInvalidOwnerBindings);
    keys.push_back(*k);
  }
  return keys;
}

}  // namespace quil::host
