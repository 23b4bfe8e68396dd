#include "quil/desktop/engine/access_policy.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>
#include <unordered_set>

#include "quil/base/hex.h"
#include "quil/base/json/lossy.h"
#include "quil/desktop/engine/owner_binding.h"
#include "quil/records/host/access_records.h"

namespace quil::desktop {
namespace {

constexpr std::string_view kGrantsFile = "device-grants.json";

// One lock per device-grants.json, whichever host state writes it.
std::mutex& grants_file_lock(const std::filesystem::path& folder) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(guard);
  auto& m = locks[(folder / kGrantsFile).string()];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

bool host_active(const HostState& h) { return h.live.load() && !h.assistance; }

// A copy may replace the host's document only when it is newer (main lock held).
bool newer_than_current(const MainState& m, const host::Grants& copy) {
  return copy.policy_revision.value_or(0) > m.grants->policy_revision.value_or(0);
}

const std::vector<std::string> kAllPerms{"view", "input", "clipboard", "files"};

json::Value client_value(std::string id, std::string name, std::string device, std::string since) {
  host::DeviceGrantSummary s{std::move(id), std::move(name), std::move(device), std::move(since), 0, false,
                             host::Rights{true, true, true}};
  json::Array out;
  host::device_grant_to_json({std::move(s)}, out);
  return std::move(out.front());
}

}  // namespace

json::Value device_grants_unavailable() {
  json::Object o;
  o.emplace("available", false);
  o.emplace("clients", json::Array{});
  return o;
}

KeySet facts_paired_keys(const std::vector<Pair>& pairs) {
  KeySet keys;
  for (std::string& k : host::pair_viewer_key_text(pairs)) keys.insert(std::move(k));
  return keys;
}

tl::expected<std::optional<AcceptedFacts>, std::string> facts_accept_and_build(
    host::Grants grants, std::string_view owner, std::string_view host_key, int password_answer,
    const KeySet& paired_keys, uint64_t account_revision, std::string_view stamp) {
  if (password_answer != 0 && password_answer != 1) return std::nullopt;
  auto changed = host::grants_accept_policy_revision(grants, account_revision, stamp);
  if (!changed) return tl::unexpected(std::string(changed.error()));
  auto facts = host::grants_build_access_facts(grants, owner, host_key, password_answer == 1, paired_keys);
  if (!facts) return std::nullopt;
  return AcceptedFacts{std::move(*facts), std::move(grants), *changed};
}

tl::expected<void, std::string> facts_apply_device_policy(HostState& host) {
  const auto unavailable = [] { return tl::unexpected(std::string("host-unavailable")); };
  if (!host_active(host) || !host_native(host)) return unavailable();
  // The copy, the write and the swap happen under the file's lock: no other writer can slip a
  // newer document in between.
  std::lock_guard file(grants_file_lock(host.folder));
  struct Copy {
    std::optional<host::Entry> binding;
    std::optional<host::Grants> grants;
    bool owner_mismatch = false;
  };
  const std::optional<std::string> key = host.host_key();
  Copy c = host_with_main(host, [&](MainState& m) {
    Copy out;
    if (!m.owner_binding || !m.grants) return out;
    if (!key || *key != m.owner_binding->host_key) {
      out.owner_mismatch = true;
      return out;
    }
    out.binding = m.owner_binding;
    out.grants = m.grants;
    return out;
  });
  if (c.owner_mismatch) return tl::unexpected(std::string("device-policy-owner"));
  if (!c.binding) return {};
  auto bumped = host::grants_bump_policy_revision(*c.grants, 0, native_now_rfc3339());
  if (!bumped) return tl::unexpected(std::string(bumped.error()));
  if (!host::grants_build_access_facts(*c.grants, c.binding->account_id, c.binding->host_key, false, {}))
    return tl::unexpected(std::string("device-policy-unavailable"));
  auto text = host::grants_save_json(*c.grants);
  if (!text) return tl::unexpected(std::string("invalid-device-grants"));
  if (!facts_write_atomic(host.folder / kGrantsFile, *text)) return tl::unexpected(std::string("device-policy-save-failed"));
  if (!host.live.load()) return unavailable();
  host_with_main(host, [&](MainState& m) { m.grants = std::move(c.grants); });
  facts_emit_access_policy(host, c.binding->account_id, c.binding->host_key, *bumped);
  return {};
}

tl::expected<std::optional<records::AccessFacts>, std::string> facts_bind_owner_policy(HostState& host,
                                                                                      std::string_view account_id,
                                                                                      uint64_t account_revision) {
  std::lock_guard gate(host.gate);
  if (!host_active(host)) return std::nullopt;
  HostEngine* native = host_native(host);
  const std::optional<std::string> key = host.host_key();
  if (!key || !native) return std::nullopt;
  // The endpoint is asked before the file lock is taken (never the other way round).
  const int password = ep_has_password(host_endpoint(native));
  std::lock_guard file(grants_file_lock(host.folder));
  struct Copy {
    host::Grants grants;
    std::vector<Pair> pairs;
  };
  std::optional<Copy> c = host_with_main(host, [&](MainState& m) -> std::optional<Copy> {
    if (!m.owner_binding || !m.grants || m.owner_binding->account_id != account_id ||
        m.owner_binding->host_key != *key)
      return std::nullopt;
    return Copy{*m.grants, m.pairs};
  });
  if (!c) return std::nullopt;
  auto accepted = facts_accept_and_build(std::move(c->grants), account_id, *key, password,
                                         facts_paired_keys(c->pairs), account_revision, native_now_rfc3339());
  if (!accepted) return tl::unexpected(accepted.error());
  if (!*accepted) return std::nullopt;
  AcceptedFacts& a = **accepted;
  if (!host.live.load()) return std::nullopt;
  if (!a.changed) return std::move(a.facts);
  auto text = host::grants_save_json(a.grants);
  if (!text) return tl::unexpected(std::string("invalid-device-grants"));
  if (!facts_write_atomic(host.folder / kGrantsFile, *text)) return tl::unexpected(std::string("device-policy-save-failed"));
  if (!host.live.load()) return std::nullopt;
  host_with_main(host, [&](MainState& m) { m.grants = std::move(a.grants); });
  return std::move(a.facts);
}

void facts_emit_access_policy(HostState& host, std::string_view owner, std::string_view host_key, uint64_t revision) {
  if (!host_active(host)) return;
  json::Object o;
  o.emplace("account_id", std::string(owner));
  o.emplace("host_key", std::string(host_key));
  o.emplace("revision", revision);
  host.app.emit("engine-access-policy", json::to_text(json::Value(std::move(o))));
}

void facts_policy_refresh_thread(HostState& host) {
  std::lock_guard gate(host.gate);
  if (!host.live.load()) return;
  if (auto r = facts_apply_device_policy(host); !r)
    native_log_line("app", "access policy metadata not saved: " + r.error());
}

void facts_spawn_policy_refresh(HostState& host) {
  // The state is never released: the detached thread may outlive the caller.
  std::thread([&host] { facts_policy_refresh_thread(host); }).detach();
}

tl::expected<records::AccessGrantFacts, json::Error> access_grant_facts_from_value(const json::Value& value) {
  return json::from_value<records::AccessGrantFacts>(value);
}

json::Value device_grants_evaluate(HostState& host) {
  if (!host_active(host)) return device_grants_unavailable();
  const std::optional<std::string> key = host.host_key();
  std::lock_guard lock(host.lock);  // the listing queues no event
  const MainState& m = host.main;
  if (!m.owner_binding || !m.grants || !key || *key != m.owner_binding->host_key) return device_grants_unavailable();
  json::Array clients;
  std::vector<host::DeviceGrantSummary> items = host::grants_host_items(*m.grants, m.owner_binding->account_id, *key);
  std::unordered_set<std::string> ids;
  for (const host::DeviceGrantSummary& s : items) ids.insert(s.id);
  clients.reserve(items.size() + m.pairs.size() + 1);
  host::device_grant_to_json(std::move(items), clients);
  const auto add = [&](std::string id, std::string name, std::string device, std::string since) {
    if (!ids.insert(id).second) return;
    clients.push_back(client_value(std::move(id), std::move(name), std::move(device), std::move(since)));
  };
  for (const Pair& p : m.pairs)
    if (auto k = host::pairs_key_from_hex(p.viewer_pk)) add("g-" + hex_encode(*k), p.name, p.device, p.since);
  if (m.session_request) {
    const auto& vk = m.session_request->viewer_key;
    add("g-" + hex_encode(vk, sizeof vk), m.viewer_ticket ? m.viewer_ticket->name : m.viewer_device, m.viewer_device,
        native_now_rfc3339());
  }
  json::Object o;
  o.emplace("available", true);
  o.emplace("clients", std::move(clients));
  // One list inside a list: the inner Value spelled out, since clang reads an Array braced alone
  // inside an Array's braces as a copy of it, not as its one element.
  o.emplace("linked_perms", json::Array{json::Value(json::Array{"clipboard", "files"})});
  return o;
}

std::string device_grants_name_from(std::string_view raw) {
  std::string name = json::lossy_utf8(raw);
  constexpr std::string_view kSuffix = ".local";
  while (name.size() >= kSuffix.size() && name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
    name.resize(name.size() - kSuffix.size());
  return name;
}

std::string device_grants_host_name() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return device_grants_name_from(buf);
}

host::Rights grants_perms_flags(const std::vector<std::string>& perms) {
  const auto has = [&](std::string_view p) { return std::find(perms.begin(), perms.end(), p) != perms.end(); };
  return host::Rights{has("input"), has("clipboard"), has("files")};
}

tl::expected<json::Value, std::string> native_device_grants_view(Engine& engine, const OwnerGuard& guard) {
  if (assistance_in_progress(engine)) return tl::unexpected(std::string("temporary_identity_busy"));
  return engine.host.with([&](std::unique_ptr<RunningHost>& slot) -> tl::expected<json::Value, std::string> {
    if (!slot || !slot->state) return tl::unexpected(std::string("the host is not started"));
    HostState& host = *slot->state;
    if (!host_active(host)) return tl::unexpected(std::string("host-unavailable"));
    std::optional<std::string> owner =
        host_with_main(host, [](MainState& m) -> std::optional<std::string> {
          if (!m.owner_binding) return std::nullopt;
          return m.owner_binding->account_id;
        });
    if (!owner) return device_grants_unavailable();
    json::Value listing;
    auto checked = guard(*owner, [&] { listing = device_grants_evaluate(host); });
    if (!checked) return tl::unexpected(checked.error());
    return listing;
  });
}

tl::expected<PreparedGrant, std::string> device_grants_save(host::Grants changed) {
  auto text = host::grants_save_json(changed);
  if (!text) return tl::unexpected(std::string(text.error()));
  PreparedGrant p;
  p.document = std::move(changed);
  p.text = std::move(*text);
  return p;
}

void device_grants_apply_locked(PreparedGrant& p) {
  if (p.done || !p.error.empty() || !p.host) return;
  HostState& host = *p.host;
  if (!host.live.load()) {
    p.error = "host-unavailable";
    return;
  }
  std::lock_guard file(grants_file_lock(host.folder));
  // Another writer may have saved a newer revision since the command copied the document.
  const bool stale = host_with_main(host, [&](MainState& m) { return m.grants && !newer_than_current(m, *p.document); });
  if (stale) {
    p.error = host::kDeviceGrantStale;
    return;
  }
  if (!facts_write_atomic(host.folder / kGrantsFile, p.text)) {
    p.error = "device-grants-save-failed";
    return;
  }
  host_with_main(host, [&](MainState& m) { m.grants = std::move(p.document); });
  p.document.reset();
  p.done = true;
}

tl::expected<void, std::string> device_grants_finish_apply(PreparedGrant& p, int endpoint_answer) {
  tl::expected<void, std::string> out;
  if (!p.error.empty())
    out = tl::unexpected(p.error);
  else if (!(endpoint_answer == 0 && p.done))
    out = tl::unexpected(std::string("host-unavailable"));
  p.document.reset();
  p.text.clear();
  p.host = nullptr;
  return out;
}

tl::expected<void, std::string> device_grants_session_apply(PreparedGrant prepared, HostState& host,
                                                            Endpoint* endpoint) {
  prepared.host = &host;
  const int answer = endpoint ? ep_with_lock(
                                    endpoint, [](void* arg) { device_grants_apply_locked(*static_cast<PreparedGrant*>(arg)); },
                                    &prepared)
                              : -1;
  return device_grants_finish_apply(prepared, answer);
}

tl::expected<void, std::string> book_session_device_grant(const OwnerGuard& guard, std::string_view account_id,
                                                          PreparedGrant prepared, HostState& host,
                                                          Endpoint* endpoint) {
  if (account_id.empty()) return tl::unexpected(std::string("unauthorized"));
  tl::expected<void, std::string> applied = tl::unexpected(std::string("unauthorized"));
  auto checked = guard(account_id, [&] { applied = device_grants_session_apply(std::move(prepared), host, endpoint); });
  if (!checked) return tl::unexpected(checked.error());
  return applied;
}

}  // namespace quil::desktop
