#pragma once
// The host's store files and the agent policy as texts: whole-file readers, the lookups that run over
// what they read, the agent policy with its approved clients, and the agent pipe's request-line keys.
//
// The host files' records (Settings, Pair, Block, Grant, Entry) are the host worker's own
// (quil/records/host/store_records.h); the desktop reads the same files with the same definitions:
//   host_settings_from_json(text)   "settings.json"
//   blocks_from_json(text)          "blocked.json", a JSON array of Block; one bad entry fails the file
//
// Lookups (nothing read is ever partial, so these cannot fail; no match is none):
//   pair_take_by_viewer_key(pairs, key)            first pair whose viewer_pk equals key, ASCII case ignored
//   owner_entries_for_host(entries, host_key)      copies of the entries for this host key, ASCII case ignored
//   owner_discovery_take_matching(entries, id)     first entry whose account_id equals id exactly
//
// "policy.json" (agent_policy_from_json): every member has a default, so {} and [] are the default
// policy (agents off, nothing approved or allowed, masking on). agent_policy_to_json writes it as the
// agent server stores it, indented by two spaces, members in declaration order.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quil/base/json.h"
#include "quil/records/host/store_records.h"
#include "quil/records/account/fields.h"

namespace quil::account {

inline tl::expected<host::Settings, json::Error> host_settings_from_json(std::string_view text) {
  return host::settings_from_json_text(text);
}
inline tl::expected<std::vector<host::Block>, json::Error> blocks_from_json(std::string_view text) {
  return host::block_records_from_json_text(text);
}

std::optional<host::Pair> pair_take_by_viewer_key(std::vector<host::Pair> pairs, std::string_view viewer_pk);
std::vector<host::Entry> owner_entries_for_host(const std::vector<host::Entry>& entries, std::string_view host_key);
std::optional<host::Entry> owner_discovery_take_matching(std::vector<host::Entry> entries, std::string_view account_id);

// One AI client the user approved for good.
struct ClientRecord {
  std::string name;
  std::string path;  // the client program's path
  std::string at;    // local approval time, "2026-12-14 17.05.09"
  bool operator==(const ClientRecord&) const = default;
};
constexpr auto json_record(json::Tag<ClientRecord>) {
  return json::record<ClientRecord>("ClientRecord", json::Unknown::skip, json::field<&ClientRecord::name>("name"),
                                    json::field<&ClientRecord::path>("path"), json::field<&ClientRecord::at>("at"));
}

// The user's access policy for AI agents.
struct Policy {
  bool enabled = false;                  // agents switched on
  std::vector<ClientRecord> clients;     // approved with "always"
  std::vector<std::string> allowed;      // ids of the computers agents may reach
  std::vector<std::string> upload_roots; // folders added to the default upload folders
  std::optional<std::string> download_dir;  // none: the agent server's choice
  bool full_log = false;                 // keep typed and clipboard texts in the journal
  bool operator==(const Policy&) const = default;
};
constexpr auto json_record(json::Tag<Policy>) {
  return json::record<Policy>("Policy", json::Unknown::skip, json::field<&Policy::enabled>("enabled").dflt(),
                              json::field<&Policy::clients>("clients").dflt(),
                              json::field<&Policy::allowed>("allowed").dflt(),
                              json::field<&Policy::upload_roots>("upload_roots").dflt(),
                              json::field<&Policy::download_dir>("download_dir").dflt(),
                              json::field<&Policy::full_log>("full_log").dflt());
}

QUIL_ACCOUNT_BODY_READER(agent_policy_from_json, Policy)
inline std::string agent_policy_to_json(const Policy& p) { return json::to_text(p, json::Style::pretty); }

// The members of the agent pipe's request line, in the line record's order.
enum class CallLineField : uint8_t { id, call, args, client, progress };
// Exactly one of the line's keys, case included; anything else names no field.
std::optional<CallLineField> call_line_field_from_str(std::string_view key);

}  // namespace quil::account
