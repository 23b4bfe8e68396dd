#include "quil/host/access/device_grants.h"

#include <cerrno>
#include <cstring>

#include "quil/base/atomic_file.h"
#include "quil/base/json/read.h"
#include "quil/desktop/engine/owner_binding.h"
#include "quil/host/access/state_files.h"

namespace quil::host {

std::string c_text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

std::optional<Grants> device_grants_load(const std::string& folder) {
  const StateRead read = state_read_text(folder, kDeviceGrantsFile);
  if (read.missing) return grants_empty();
  if (!read.text) return std::nullopt;
  auto g = grants_load_json(*read.text);
  if (!g) {
    state_keep_damaged(folder, kDeviceGrantsFile, *read.text);
    return std::nullopt;
  }
  return std::move(*g);
}

tl::expected<void, Code> device_grants_store(const std::string& folder, const Grants& grants) {
  auto text = grants_save_json(grants);
  if (!text) return tl::unexpected(text.error());
  if (!state_write_atomic(folder, kDeviceGrantsFile, *text)) return tl::unexpected(kDeviceGrantsSaveFailed);
  return {};
}

tl::expected<void, Code> device_grants_save_apply(const std::string& folder, Grants grants,
                                                  const std::function<bool(Grants)>& apply) {
  if (auto stored = device_grants_store(folder, grants); !stored) return stored;
  if (!apply(std::move(grants))) return tl::unexpected(kDeviceGrantsApplyFailed);
  return {};
}

Rights device_rights_from_names(const std::vector<std::string>& perms) {
  Rights r;
  for (const std::string& p : perms) {
    if (p == "input") r.input = true;
    if (p == "clipboard" || p == "files") r.clipboard = r.files = true;
  }
  return r;
}

tl::expected<Grants, Code> device_grant_set(const Grants& current, std::string_view owner,
                                            std::string_view host_key, std::string_view client_id, uint64_t revision,
                                            bool enabled, const std::vector<std::string>& perms,
                                            const PairList& pairs, const CurrentRequest* request) {
  if (client_id.size() < 2 || client_id.substr(0, 2) != "g-") return tl::unexpected(kInvalidDeviceGrant);
  const std::string_view client_key = client_id.substr(2);
  if (!pairs_parse_key_hex(client_key) || ascii_lower(client_key) != client_key)
    return tl::unexpected(kInvalidDeviceGrant);

  const Pair* pair = nullptr;
  for (const Pair& p : pairs)
    if (p.viewer_pk.size() == client_key.size() && ascii_lower(p.viewer_pk) == client_key) {
      pair = &p;
      break;
    }
  const bool current_viewer =
      request && hex_encode(request->info.viewer_key, sizeof request->info.viewer_key) == client_key;
  if (enabled && !pair && !current_viewer && grants_entry_revision(current, owner, host_key, client_key) == 0)
    return tl::unexpected(kDeviceNotPaired);

  Grants next = current;
  auto set = grants_set_grant(next, owner, host_key, client_key, revision, enabled, device_rights_from_names(perms));
  if (!set) return tl::unexpected(set.error());
  if (pair)
    grants_set_labels(next, owner, host_key, client_key, pair->name, pair->device, pair->since);
  else if (current_viewer)
    grants_set_labels(next, owner, host_key, client_key, request->viewer_name,
                      c_text(request->info.viewer_name, sizeof request->info.viewer_name), request->since);
  return next;
}

std::optional<records::AccessFacts> grants_apply_policy(const Grants& g, std::string_view owner,
                                                        std::string_view host_key, bool common_password,
                                                        const std::set<std::string, std::less<>>& paired_keys) {
  return grants_build_access_facts(g, owner, host_key, common_password, paired_keys);
}

PolicyChange device_grants_policy_change(Grants grants, std::string_view owner, std::string_view host_key,
                                         uint32_t mode, const std::set<std::string, std::less<>>& paired_keys,
                                         bool bump, uint64_t floor, std::string_view stamp) {
  if (mode > 1) return PolicyUnchanged{};
  bool changed = true;
  if (bump) {
    auto r = grants_bump_policy_revision(grants, floor, stamp);
    if (!r) return r.error();
  } else {
    auto r = grants_accept_policy_revision(grants, floor, stamp);
    if (!r) return r.error();
    changed = *r;
  }
  auto facts = grants_apply_policy(grants, owner, host_key, mode == 1, paired_keys);
  if (!facts) return PolicyUnchanged{};
  return PolicyChanged{std::move(grants), std::move(*facts), changed};
}

}  // namespace quil::host
