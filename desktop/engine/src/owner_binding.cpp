#include "quil/desktop/engine/owner_binding.h"

#include <set>

namespace quil::host {

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

bool same_host(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_lower(a) == ascii_lower(b); }

bool document_valid(const Bindings& b) {
  if (b.version != 1 || b.entries.size() > kMaxOwnerBindings) return false;
  for (size_t i = 0; i < b.entries.size(); ++i) {
    const Entry& e = b.entries[i];
    if (!account_id_valid(e.account_id) || !is_hex64(e.host_key) || !is_hex64(e.secret)) return false;
    for (size_t j = 0; j < i; ++j)
      if (b.entries[j].account_id == e.account_id && same_host(b.entries[j].host_key, e.host_key)) return false;
  }
  std::set<std::string> seen;
  for (const auto& [name, account] : b.active_by_host) {
    if (!is_hex64(name) || !account_id_valid(account) || !seen.insert(ascii_lower(name)).second) return false;
    bool held = false;
    for (const Entry& e : b.entries) held = held || (e.account_id == account && same_host(e.host_key, name));
    if (!held) return false;
  }
  return true;
}

}  // namespace

Bindings owner_binding_empty() {
  Bindings b;
  b.version = 1;
  return b;
}

tl::expected<Bindings, Code> owner_binding_load_json(std::string_view text) {
  auto read = bindings_from_json_text(text);
  if (!read || !document_valid(*read)) return tl::unexpected(kInvalidOwnerBindings);
  Bindings b = std::move(*read);
  for (Entry& e : b.entries) {
    e.host_key = ascii_lower(e.host_key);
    e.secret = ascii_lower(e.secret);
  }
  std::map<std::string, std::string> active;
  for (auto& [name, account] : b.active_by_host) active.emplace(ascii_lower(name), std::move(account));
  b.active_by_host = std::move(active);
  return b;
}

std::string owner_binding_discovery_to_json(const Entry& e) { return json::to_text(e); }

tl::expected<std::string, Code> owner_binding_save_json(const Bindings& b) {
  std::string out = "{\"version\":" + std::to_string(b.version) + ",\"entries\":[";
  for (size_t i = 0; i < b.entries.size(); ++i) {
    if (i) out += ',';
    out += owner_binding_discovery_to_json(b.entries[i]);
  }
  out += "],\"active_by_host\":" + json::to_text(b.active_by_host) + '}';
  return out;
}

tl::expected<BoundEntry, Code> owner_binding_put(Bindings& b, std::string_view account_id, std::string_view host_key,
                                                 std::string_view secret) {
  if (!account_id_valid(account_id) || !is_hex64(host_key)) return tl::unexpected(kInvalidOwnerBinding);
  const std::string host = ascii_lower(host_key);
  for (const Entry& e : b.entries) {
    if (e.account_id != account_id || !same_host(e.host_key, host)) continue;
    auto it = b.active_by_host.find(host);
    const bool changed = it == b.active_by_host.end() || it->second != account_id;
    b.active_by_host[host] = std::string(account_id);
    return BoundEntry{e, changed};
  }
  if (b.entries.size() >= kMaxOwnerBindings || !is_hex64(secret)) return tl::unexpected(kOwnerBindingUnavailable);
  b.entries.push_back(Entry{OwnerDiscoveryKind::v1, std::string(account_id), host, ascii_lower(secret)});
  b.active_by_host[host] = std::string(account_id);
  return BoundEntry{b.entries.back(), true};
}

std::optional<std::string> owner_binding_find(const Bindings& b, std::string_view host_key) {
  auto it = b.active_by_host.find(ascii_lower(host_key));
  if (it == b.active_by_host.end()) return std::nullopt;
  return it->second;
}

}  // namespace quil::host
