#pragma once
// The owner-bindings document ("owner-bindings.json"): which accounts own this computer as a host,
// with the discovery secret of each, and the one active account per host key. Shared by the
// desktop's host mode and the host worker; a value with no lock, file or log of its own.
//
//   auto b = owner_binding_load_json(text);         // or "invalid-owner-bindings"
//   auto bound = owner_binding_put(*b, "acc_1", host_key_text, secret_text);
//   if (bound && bound->changed) write_atomic("owner-bindings.json", *owner_binding_save_json(*b));
//
// Host keys and secrets are held in lower case and compared ignoring ASCII case; account ids are
// kept exactly as given and compared byte for byte. A put checks everything before it changes
// anything.
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "quil/desktop/engine/grants.h"
#include "quil/records/host/store_records.h"

namespace quil::host {

inline constexpr Code kInvalidOwnerBindings = "invalid-owner-bindings";
inline constexpr Code kInvalidOwnerBinding = "invalid-owner-binding";
inline constexpr Code kOwnerBindingUnavailable = "owner-binding-unavailable";
inline constexpr size_t kMaxOwnerBindings = 32;

// Exactly 64 hexadecimal digits, either case.
bool is_hex64(std::string_view s);
// ASCII letters lower-cased, other bytes as they are.
std::string ascii_lower(std::string_view s);

// A store with no file yet: version 1, no entries, no active accounts.
Bindings owner_binding_empty();
tl::expected<Bindings, Code> owner_binding_load_json(std::string_view text);
tl::expected<std::string, Code> owner_binding_save_json(const Bindings& b);
std::string owner_binding_discovery_to_json(const Entry& e);

struct BoundEntry {
  Entry entry;
  bool changed = false;  // the document differs from before and must be written
};
tl::expected<BoundEntry, Code> owner_binding_put(Bindings& b, std::string_view account_id, std::string_view host_key,
                                                 std::string_view secret);
// The active account of the host key (looked up lower-cased), or none.
std::optional<std::string> owner_binding_find(const Bindings& b, std::string_view host_key);

}  // namespace quil::host
