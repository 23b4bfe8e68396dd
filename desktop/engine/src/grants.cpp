#include "quil/desktop/engine/grants.h"

#include <algorithm>
#include <limits>

namespace quil::host {

namespace {

using records::is_lower_hex64;

bool same(const Grant& e, std::string_view owner, std::string_view host_key, std::string_view client_key) {
  return e.owner == owner && e.host_key == host_key && e.client_key == client_key;
}

const Grant* find(const Grants& g, std::string_view owner, std::string_view host_key, std::string_view client_key) {
  for (const Grant& e : g.entries)
    if (same(e, owner, host_key, client_key)) return &e;
  return nullptr;
}

Grant* find(Grants& g, std::string_view owner, std::string_view host_key, std::string_view client_key) {
  return const_cast<Grant*>(find(std::as_const(g), owner, host_key, client_key));
}

bool document_valid(const Grants& g) {
  if (g.version != 1 || g.entries.size() > kMaxGrants) return false;
  for (size_t i = 0; i < g.entries.size(); ++i) {
    const Grant& e = g.entries[i];
    if (!account_id_valid(e.owner) || !is_lower_hex64(e.host_key) || !is_lower_hex64(e.client_key) || e.revision == 0)
      return false;
    for (size_t j = 0; j < i; ++j)
      if (same(g.entries[j], e.owner, e.host_key, e.client_key)) return false;
  }
  return true;
}

}  // namespace

Grants grants_empty() {
  Grants g;
  g.version = 1;
  return g;
}

tl::expected<Grants, Code> grants_load_json(std::string_view text) {
  auto g = grants_from_json_text(text);
  if (!g || !document_valid(*g)) return tl::unexpected(kInvalidDeviceGrants);
  return std::move(*g);
}

std::string grants_rights_to_json(const Rights& r) { return json::to_text(r); }

std::string grants_grant_to_json(const Grant& g) { return json::to_text(g); }

tl::expected<std::string, Code> grants_save_json(const Grants& g) {
  std::string out = "{\"version\":" + std::to_string(g.version) + ",\"entries\":[";
  for (size_t i = 0; i < g.entries.size(); ++i) {
    if (i) out += ',';
    out += grants_grant_to_json(g.entries[i]);
  }
  out += ']';
  if (g.policy_revision) out += ",\"policy_revision\":" + std::to_string(*g.policy_revision);
  if (!g.policy_updated_at.empty()) out += ",\"policy_updated_at\":" + json::to_text(g.policy_updated_at);
  out += '}';
  return out;
}

tl::expected<uint64_t, Code> grants_set_grant(Grants& g, std::string_view owner, std::string_view host_key,
                                              std::string_view client_key, uint64_t expected_revision, bool enabled,
                                              Rights rights) {
  if (!account_id_valid(owner) || !is_lower_hex64(host_key) || !is_lower_hex64(client_key))
    return tl::unexpected(kInvalidDeviceGrant);
  if (Grant* e = find(g, owner, host_key, client_key)) {
    if (expected_revision != e->revision) return tl::unexpected(kDeviceGrantStale);
    if (e->revision == std::numeric_limits<uint64_t>::max()) return tl::unexpected(kDeviceGrantRevision);
    e->rights = rights;
    e->enabled = enabled;
    return ++e->revision;
  }
  if (expected_revision != 0) return tl::unexpected(kDeviceGrantStale);
  if (g.entries.size() >= kMaxGrants) return tl::unexpected(kDeviceGrantCapacity);
  g.entries.push_back(Grant{std::string(owner), std::string(host_key), std::string(client_key), rights, 1, enabled,
                            {}, {}, {}});
  return 1;
}

std::string text_truncate_chars(std::string_view text, size_t max_chars) {
  size_t i = 0;
  for (size_t n = 0; i < text.size() && n < max_chars; ++n) {
    ++i;
    while (i < text.size() && (static_cast<uint8_t>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

void grants_set_labels(Grants& g, std::string_view owner, std::string_view host_key, std::string_view client_key,
                       std::string_view name, std::string_view device, std::string_view since) {
  Grant* e = find(g, owner, host_key, client_key);
  if (!e) return;
  e->name = text_truncate_chars(name, 256);
  e->device = text_truncate_chars(device, 256);
  e->since = text_truncate_chars(since, 64);
}

uint64_t grants_entry_revision(const Grants& g, std::string_view owner, std::string_view host_key,
                               std::string_view client_key) {
  const Grant* e = find(g, owner, host_key, client_key);
  return e ? e->revision : 0;
}

std::optional<Rights> grants_enabled_rights(const Grants& g, std::string_view owner, std::string_view host_key,
                                            std::string_view client_key) {
  const Grant* e = find(g, owner, host_key, client_key);
  if (!e || !e->enabled) return std::nullopt;
  return e->rights;
}

std::vector<DeviceGrantSummary> grants_host_items(const Grants& g, std::string_view owner,
                                                  std::string_view host_key) {
  std::vector<DeviceGrantSummary> items;
  for (const Grant& e : g.entries)
    if (e.owner == owner && e.host_key == host_key)
      items.push_back({"g-" + e.client_key, e.name, e.device, e.since, e.revision, e.enabled, e.rights});
  return items;
}

tl::expected<uint64_t, Code> grants_bump_policy_revision(Grants& g, uint64_t given, std::string_view stamp) {
  const uint64_t current = g.policy_revision.value_or(0);
  if (given >= kPolicyRevisionLimit || current >= kPolicyRevisionLimit) return tl::unexpected(kDevicePolicyRevision);
  if (!grants_valid_utc_stamp(stamp)) return tl::unexpected(kDevicePolicyStamp);
  const uint64_t m = std::max(given, current);
  if (m >= kPolicyRevisionLimit - 1) return tl::unexpected(kDevicePolicyRevision);
  g.policy_revision = m + 1;
  g.policy_updated_at = std::string(stamp);
  return m + 1;
}

tl::expected<bool, Code> grants_accept_policy_revision(Grants& g, uint64_t given, std::string_view stamp) {
  if (given >= kPolicyRevisionLimit) return tl::unexpected(kDevicePolicyRevision);
  const auto& r = g.policy_revision;
  if (r && *r >= 1 && *r < kPolicyRevisionLimit && grants_valid_utc_stamp(g.policy_updated_at) && *r >= given)
    return false;
  auto bumped = grants_bump_policy_revision(g, given, stamp);
  if (!bumped) return tl::unexpected(bumped.error());
  return true;
}

std::optional<records::AccessFacts> grants_build_access_facts(const Grants& g, std::string_view owner,
                                                              std::string_view host_key, bool common_password,
                                                              const std::set<std::string, std::less<>>& paired_keys) {
  if (g.version != 1 || g.entries.size() > kMaxGrants) return std::nullopt;
  if (!account_id_valid(owner) || !is_lower_hex64(host_key)) return std::nullopt;
  const auto& r = g.policy_revision;
  if (!r || *r < 1 || *r >= kPolicyRevisionLimit || !grants_valid_utc_stamp(g.policy_updated_at)) return std::nullopt;
  records::AccessFacts facts{1, *r, g.policy_updated_at, common_password, {}};
  for (const Grant& e : g.entries) {
    if (e.owner != owner || e.host_key != host_key) continue;
    if (!is_lower_hex64(e.client_key) || e.revision < 1 || e.revision >= kPolicyRevisionLimit) return std::nullopt;
    records::AccessGrantFacts f{e.revision, e.enabled, device_rights_names(e.rights),
                                paired_keys.find(e.client_key) != paired_keys.end()};
    if (!facts.grants.emplace(e.client_key, std::move(f)).second) return std::nullopt;
  }
  return facts;
}

}  // namespace quil::host
