#pragma once
// The worker's owner bindings: owner-bindings.json in its state folder (the shared document of
// quil/desktop/engine/owner_binding.h), the cache of this host's entries with the expected account,
// the reservation of address-key room, and the address-key list handed to the engine.
//
//   auto b = owner_bindings_load(folder);            // missing file: empty bindings
//   owner_binding_cache_replace(cache, *b, host_key_text);
//   auto keys = owner_binding_check_alias(cache.entries, pair_keys);   // at most 80 keys
//
// The cache is read and changed under the worker state's lock; load and save touch only the file.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quil/desktop/engine/owner_binding.h"
#include "quil/records/host/pairs.h"

namespace quil::host {

inline constexpr Code kOwnerBindingReadFailed = "owner-binding-read-failed";
inline constexpr Code kOwnerBindingWriteFailed = "owner-binding-write-failed";
inline constexpr Code kOwnerBindingAliasCapacity = "owner-binding-alias-capacity";
inline constexpr std::string_view kOwnerBindingsFile = "owner-bindings.json";
// The engine holds at most this many extra address keys: pairs' keys first, then bindings' secrets.
inline constexpr size_t kMaxAddressKeys = 80;

tl::expected<Bindings, Code> owner_bindings_load(const std::string& folder);
tl::expected<void, Code> owner_bindings_save(const std::string& folder, const Bindings& b);

struct OwnerBindingCache {
  std::vector<Entry> entries;                // this host's entries, in file order
  std::optional<std::string> expected_account;
  size_t alias_count = 0;                    // owner-binding secrets the engine holds as address keys
  bool disabled = false;                     // a temporary assistance's state: empty for good
};

void owner_binding_cache_replace(OwnerBindingCache& cache, const Bindings& b, std::string_view host_key);
tl::expected<void, Code> owner_binding_reserve(OwnerBindingCache& cache, size_t new_alias_count,
                                               size_t other_keys);
void owner_binding_cache_disable(OwnerBindingCache& cache);
// The pairs' keys, then each entry's secret.
tl::expected<std::vector<Key32>, Code> owner_binding_check_alias(const std::vector<Entry>& entries,
                                                                 const std::vector<Key32>& pair_keys);

}  // namespace quil::host
