#include "quil/host/access/device_policy.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "quil/desktop/engine/blocked.h"
#include "quil/desktop/engine/host_ticket.h"
#include "quil/desktop/engine/owner_binding.h"
#include "quil/host/access/state_files.h"
#include "quil/host/commands.h"

namespace quil::host {

namespace {

json::Value offered_entry(const std::string& id, const std::string& name, const std::string& device,
                          const std::string& since) {
  json::Value e = json::Value(json::Object{});
  e.set("id", id);
  e.set("name", name);
  e.set("device", device);
  e.set("since", since);
  e.set("enabled", false);
  e.set("revision", uint64_t{0});
  json::Array perms;
  for (const char* p : {"view", "input", "clipboard", "files"}) perms.emplace_back(p);
  e.set("perms", json::Value(std::move(perms)));
  return e;
}

bool listed(const json::Array& clients, const std::string& id) {
  return std::any_of(clients.begin(), clients.end(), [&](const json::Value& c) {
    const json::Value* v = c.find("id");
    return v && v->if_string() && *v->if_string() == id;
  });
}

size_t data_len(const RequestInfo& r) { return std::min<size_t>(r.extra_len, sizeof r.extra_data); }

}  // namespace

json::Value device_policy_evaluate(bool available, const std::string* owner, const std::string* host_key,
                                   const Grants* grants, const PairList& pairs, const CurrentRequest* request) {
  json::Value view = json::Value(json::Object{});
  if (!available || !owner || !host_key || !grants) {
    view.set("available", false);
    view.set("clients", json::Value(json::Array{}));
    return view;
  }
  json::Array clients;
  device_grant_to_json(grants_host_items(*grants, *owner, *host_key), clients);
  for (const Pair& p : pairs) {
    if (!pairs_parse_key_hex(p.viewer_pk)) continue;
    const std::string id = "g-" + ascii_lower(p.viewer_pk);
    if (!listed(clients, id)) clients.push_back(offered_entry(id, p.name, p.device, p.since));
  }
  if (request) {
    const std::string id = "g-" + hex_encode(request->info.viewer_key, sizeof request->info.viewer_key);
    if (!listed(clients, id))
      clients.push_back(offered_entry(id, request->viewer_name,
                                      c_text(request->info.viewer_name, sizeof request->info.viewer_name),
                                      request->since));
  }
  view.set("available", true);
  view.set("clients", json::Value(std::move(clients)));
  json::Array group;
  group.emplace_back("clipboard");
  group.emplace_back("files");
  json::Array linked;
  linked.emplace_back(json::Value(std::move(group)));
  view.set("linked_perms", json::Value(std::move(linked)));
  return view;
}

std::optional<uint64_t> device_policy_host_id(std::string_view text) { return plus_decimal_u64(text); }

AccountBlocks account_blocks_of(std::vector<Block> list) {
  AccountBlocks b{std::move(list), {}};
  b.viewer_keys = blocked_viewer_keys(b.list);
  return b;
}

ViewerDecision device_policy_check_viewer(const ViewerCheckState& s, const RequestInfo& r) {
  Key32 viewer;
  std::memcpy(viewer.data(), r.viewer_key, viewer.size());
  if (std::find(s.blocked_keys.begin(), s.blocked_keys.end(), viewer) != s.blocked_keys.end()) return ViewerBlocked{};

  const std::optional<uint64_t> host_id = r.dialed ? std::optional(r.dialed) : device_policy_host_id(s.permanent_id);
  std::optional<VerifiedTicket> ticket;
  if (host_id) {
    auto t = ticket_verify_host(std::span(r.extra_data, data_len(r)), s.ticket_keys, *host_id, viewer, s.now);
    if (t) ticket = std::move(*t);
  }

  if (!s.account_blocks) return ViewerUndecided{};
  const std::string key_text = c_text(r.fingerprint, sizeof r.fingerprint);
  if (blocked_matches(s.account_blocks->list, key_text,
                      ticket ? std::optional<std::string_view>(ticket->name) : std::nullopt))
    return ViewerBlocked{};
  const auto& block_keys = s.account_blocks->viewer_keys;
  if (std::find(block_keys.begin(), block_keys.end(), viewer) != block_keys.end()) return ViewerBlocked{};

  if (!s.activated || r.password_login != 0 || !ticket || ticket->agent) return ViewerUndecided{};
  if (!s.owner || !s.host_key || !s.grants) return ViewerUndecided{};
  auto rights = grants_enabled_rights(*s.grants, *s.owner, *s.host_key, hex_encode(viewer));
  if (!rights) return ViewerUndecided{};
  return ViewerGranted{ticket->name, ticket->account_age_days, false, *rights};
}

std::optional<TakenAdmission> device_policy_take_admission(std::optional<AutoAdmission>& slot,
                                                           const RequestInfo* request) {
  std::optional<AutoAdmission> held = std::move(slot);
  slot.reset();
  if (!request || !held) return std::nullopt;
  const RequestInfo& a = held->request;
  const RequestInfo& b = *request;
  const size_t la = data_len(a), lb = data_len(b);
  const bool same = std::memcmp(a.viewer_key, b.viewer_key, sizeof a.viewer_key) == 0 && la == lb &&
                    std::memcmp(a.extra_data, b.extra_data, la) == 0 && a.dialed == b.dialed &&
                    std::memcmp(a.code, b.code, sizeof a.code) == 0 && a.password_login == b.password_login;
  if (!same) return std::nullopt;
  return TakenAdmission{std::move(held->rights), std::move(held->account)};
}

std::vector<TicketKey> device_policy_ticket_keys_load(const std::string& folder) {
  const StateRead read = state_read_text(folder, kTicketKeysFile);
  if (!read.text) return {};
  auto keys = ticket_keys_from_json_text(*read.text);
  if (!keys || !ticket_keys_valid(*keys)) {
    state_keep_damaged(folder, kTicketKeysFile, *read.text);
    return {};
  }
  return std::move(*keys);
}

bool device_policy_ticket_keys_store(const std::string& folder, const std::vector<TicketKey>& keys) {
  return state_write_atomic(folder, kTicketKeysFile, ticket_keys_write_json(keys));
}

tl::expected<std::string, Code> device_policy_blocks_file_name(std::string_view account_id) {
  if (!account_id_valid(account_id)) return tl::unexpected(kInvalidDeviceGrant);
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const uint8_t*>(account_id.data()), account_id.size());
  return "device-blocks-" + hex_encode(digest, sizeof digest) + ".json";
}

std::optional<std::vector<Block>> device_policy_load_account_blocks(const std::string& folder,
                                                                    std::string_view account_id) {
  auto name = device_policy_blocks_file_name(account_id);
  if (!name) return std::nullopt;
  const StateRead read = state_read_text(folder, *name);
  if (!read.text) return std::nullopt;
  auto records = block_records_from_json_text(*read.text);
  const auto damaged = [&] {
    state_keep_damaged(folder, *name, *read.text);
    return std::nullopt;
  };
  if (!records || records->size() > kMaxBlocked) return damaged();
  std::vector<Block> list;
  for (Block& b : *records) {
    if (!pairs_parse_key_hex(b.viewer_pk)) return damaged();
    blocked_upsert(list, std::move(b));
  }
  return list;
}

std::optional<std::vector<Block>> device_policy_store_account_blocks(const std::string& folder,
                                                                     std::string_view account_id,
                                                                     const std::vector<Block>& entries) {
  std::vector<Block> list = blocked_normalize(entries);
  auto name = device_policy_blocks_file_name(account_id);
  if (!name) return std::nullopt;
  if (!state_write_atomic(folder, *name, blocked_list_to_json(list))) return std::nullopt;
  return list;
}

}  // namespace quil::host
