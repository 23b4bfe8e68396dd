// The own-host binding, in process and through the host service's link.
#include "quil/desktop/engine/own_host_binding.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "quil/account/api.h"
#include "quil/account/book_session.h"
#include "quil/account/crypto.h"
#include "quil/base/secure.h"
#include "quil/desktop/engine/access_policy.h"
#include "quil/desktop/engine/host_route.h"
#include "quil/desktop/engine/host_stores.h"
#include "quil/desktop/engine/owner_binding.h"
#include "quil/desktop/engine/service_link.h"
#include "quil/records/host/access_records.h"
#include "quil/records/host/pairs.h"

namespace quil::desktop {

using account::AccountClient;
using account::AccountError;

namespace {

constexpr std::string_view kBindingsFile = "owner-bindings.json";

json::Value answer_binding(json::Value binding) {
  json::Value out;
  out.set("ok", true);
  out.set("binding", std::move(binding));
  return out;
}

json::Value answer_error(const AccountError& e) { return account::account_error_to_json(e); }

json::Value answer_network() { return answer_error(account::account_error_network()); }

// The document of the host folder: none is the empty document; an unreadable file and an invalid one
// are the store's errors.
tl::expected<host::Bindings, std::string> read_bindings(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    if (ec) return tl::unexpected(std::string(host::kOwnerBindingUnavailable));
    return host::owner_binding_empty();
  }
  std::ifstream in(file, std::ios::binary);
  if (!in || std::filesystem::is_directory(file, ec)) return tl::unexpected(std::string(host::kOwnerBindingUnavailable));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return tl::unexpected(std::string(host::kOwnerBindingUnavailable));
  auto doc = host::owner_binding_load_json(text);
  if (!doc) return tl::unexpected(std::string(doc.error()));
  return std::move(*doc);
}

// The binding step, the session lock held by the guard.
tl::expected<host::Entry, std::string> bind_in_folder(HostState& host, const std::string& account_id,
                                                      std::string_view host_key) {
  const size_t pair_keys = host_with_main(host, [](MainState& m) { return host::pairs_discovery_keys(m.pairs).size(); });
  if (pair_keys > kOwnBindingMaxPairKeys) return tl::unexpected(std::string("discovery-capacity"));
  const std::filesystem::path file = host.folder / kBindingsFile;
  auto doc = read_bindings(file);
  if (!doc) return tl::unexpected(doc.error());
  std::string secret = account::crypto_random_hex32();
  auto bound = host::owner_binding_put(*doc, account_id, host_key, secret);
  secure_zero(secret.data(), secret.size());
  if (!bound) return tl::unexpected(std::string(bound.error()));
  if (bound->changed) {
    auto text = host::owner_binding_save_json(*doc);
    if (!text) return tl::unexpected(std::string(text.error()));
    if (auto w = facts_write_atomic(file, *text); !w) return tl::unexpected(std::string(host::kOwnerBindingUnavailable));
  }
  return bound->entry;
}

json::Value in_process(AccountClient& c, Engine& engine, std::string_view owner, const AccessFloors& floors) {
  // The path never waits, so the host lock is never held across a suspension.
  return engine.host.with([&](std::unique_ptr<RunningHost>& slot) -> json::Value {
    HostState* host = slot ? slot->state : nullptr;
    const std::optional<std::string> key = host ? host->host_key() : std::nullopt;
    if (!key) return answer_binding(json::Value());
    auto entry = book_with_lock_owner_binding(c, owner, *host, *key);
    if (!entry) return answer_error(entry.error());
    host_with_main(*host, [&](MainState& m) { m.owner_binding = *entry; });
    if (!native_apply_discovery_keys(*host)) return answer_network();  // the binding stays saved and set
    const auto floor = floors.find(*key);
    auto facts = facts_bind_owner_policy(*host, entry->account_id, floor == floors.end() ? 0 : floor->second);
    json::Value facts_value;
    if (facts && *facts) facts_value = json::to_value(**facts);
    if (auto same = account::book_owner_check(c, owner); !same) return answer_error(same.error());
    const bool unattended = host_with_main(*host, [](MainState& m) { return m.password.has_value(); });
    json::Value b;
    b.set("account_id", entry->account_id);
    b.set("host_key", entry->host_key);
    b.set("secret", entry->secret);
    b.set("name", device_grants_host_name());
    b.set("platform", "windows");
    b.set("incoming_mode", unattended ? "unattended" : "on-request");
    b.set("access_facts", std::move(facts_value));
    return answer_binding(std::move(b));
  });
}

bool announces(const std::optional<json::Value>& status, std::string_view capability) {
  if (!status || !status->is_object()) return false;
  const json::Value* caps = status->find("capabilities");
  const json::Value* c = caps && caps->is_object() ? caps->find(capability) : nullptr;
  return c && c->is_bool() && c->as_bool();
}

json::Value through_link(AccountClient& c, ServiceLink& link, std::string_view owner, const AccessFloors& floors) {
  auto account_id = account::book_with_lock_a(c, owner);
  if (!account_id) return answer_error(account_id.error());
  if (!host::account_id_valid(*account_id)) return answer_network();
  const std::map<std::string, uint64_t> sent(floors.begin(), floors.end());
  auto got = link.owner_binding_call(*account_id, sent);  // the 15 s wait holds no lock
  if (!got) return answer_network();                      // the link's text is dropped
  const bool facts_asked = announces(link.status_snapshot(), "access_facts_v1");
  if (auto same = account::book_with_lock_c(c, owner, *account_id); !same) return answer_error(same.error());
  if (!link.adopt_grant_owner(*account_id)) return answer_error(account::account_error_from_kind("unauthorized"));
  if (!*got) return answer_binding(json::Value());
  const records::OwnerBinding& w = **got;
  json::Value b;
  b.set("account_id", w.account_id);
  b.set("host_key", w.host_key);
  b.set("secret", std::string(w.secret.view()));
  b.set("name", w.name);
  b.set("platform", "windows");
  if (w.incoming_mode) b.set("incoming_mode", *w.incoming_mode);
  if (facts_asked) b.set("access_facts", records::AccessFactsMember::to_value(w.access_facts));
  return answer_binding(std::move(b));
}

}  // namespace

tl::expected<AccessFloors, std::string> own_host_access_floors(const json::Value* value) {
  AccessFloors out;
  if (!value || value->is_null()) return out;
  if (!value->is_object()) return tl::unexpected(std::string("invalid type: expected a map of revisions"));
  for (const auto& [k, v] : value->as_object()) {
    if (!v.is_u64()) return tl::unexpected("invalid value for \"" + k + "\": expected a non-negative integer");
    out[k] = v.as_u64();
  }
  return out;
}

tl::expected<host::Entry, AccountError> book_with_lock_owner_binding(AccountClient& c, std::string_view owner,
                                                                     HostState& host, std::string_view host_key) {
  std::optional<host::Entry> entry;
  auto done = account::book_with_lock_host_step(c, owner, [&](const std::string& account_id) {
    auto bound = bind_in_folder(host, account_id, host_key);
    if (!bound) return tl::expected<void, std::string>(tl::unexpected(std::move(bound.error())));
    entry = std::move(*bound);
    return tl::expected<void, std::string>();
  });
  if (!done) return tl::unexpected(done.error());
  return std::move(*entry);
}

json::Value own_host_binding_run(AccountClient& c, Engine& engine, std::string_view owner, const AccessFloors& floors) {
  // This command never creates the link: it goes through one only where a host start made it.
  const HostRoute route = host_route(engine);
  if (route.kind == HostRouteKind::service_link) return through_link(c, *route.link, owner, floors);
  return in_process(c, engine, owner, floors);
}

}  // namespace quil::desktop
