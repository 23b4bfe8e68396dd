#include "quil/records/host/access_records.h"

#include <algorithm>
#include <set>

namespace quil::host {

tl::expected<set_device_grant::Request, json::Error> request_set_device_grant_from_value(const json::Value& v) {
  return json::from_value<set_device_grant::Request>(v);
}
tl::expected<device_grants::Request, json::Error> request_device_grants_from_value(const json::Value& v) {
  return json::from_value<device_grants::Request>(v);
}
tl::expected<request_shown::Request, json::Error> request_shown_from_value(const json::Value& v) {
  return json::from_value<request_shown::Request>(v);
}
tl::expected<owner_binding::Request, json::Error> request_owner_binding_from_value(const json::Value& v) {
  return json::from_value<owner_binding::Request>(v);
}
tl::expected<set_ticket_keys::Request, json::Error> request_ticket_keys_from_value(const json::Value& v) {
  return json::from_value<set_ticket_keys::Request>(v);
}
tl::expected<set_account_blocks::Request, json::Error> request_account_blocks_from_value(const json::Value& v) {
  return json::from_value<set_account_blocks::Request>(v);
}
tl::expected<Block, json::Error> block_from_value(const json::Value& v) { return json::from_value<Block>(v); }

tl::expected<std::vector<TicketKey>, json::Error> ticket_keys_from_json_array(const json::Value& v) {
  return json::from_value<std::vector<TicketKey>>(v);
}
tl::expected<std::vector<std::string>, json::Error> worker_json_strings_from_array(const json::Value& v) {
  return json::from_value<std::vector<std::string>>(v);
}
tl::expected<std::vector<Block>, json::Error> blocked_list_from_json_array(const json::Value& v) {
  return json::from_value<std::vector<Block>>(v);
}

bool account_id_valid(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdBytes) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool reply_address_valid(std::string_view command_id, uint64_t connection_generation) {
  return !command_id.empty() && command_id.size() <= kMaxIdBytes && connection_generation != 0;
}

bool ticket_keys_valid(const std::vector<TicketKey>& keys) {
  if (keys.size() > kMaxTicketKeys) return false;
  std::set<std::array<uint8_t, 8>> ids;
  for (const TicketKey& k : keys)
    if (!ids.insert(k.first).second) return false;
  return true;
}

bool permission_word_valid(std::string_view word) {
  return word == "view" || word == "input" || word == "clipboard" || word == "files";
}

std::optional<uint64_t> plus_decimal_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<Key32> grant_id_key(std::string_view id) {
  if (!id.starts_with("g-")) return std::nullopt;
  return parse_lower_key_hex(id.substr(2));
}

std::vector<std::string> device_rights_names(const Rights& rights) {
  std::vector<std::string> names{"view"};
  if (rights.input) names.emplace_back("input");
  if (rights.clipboard || rights.files) {
    names.emplace_back("clipboard");
    names.emplace_back("files");
  }
  return names;
}

void device_grant_to_json(std::vector<DeviceGrantSummary> summaries, json::Array& out) {
  for (DeviceGrantSummary& s : summaries) {
    json::Array perms;
    for (std::string& n : device_rights_names(s.rights)) perms.emplace_back(std::move(n));
    json::Object o;
    o.emplace("id", std::move(s.id));
    o.emplace("name", std::move(s.name));
    o.emplace("device", std::move(s.device));
    o.emplace("since", std::move(s.since));
    o.emplace("enabled", s.enabled);
    o.emplace("revision", s.revision);
    o.emplace("perms", std::move(perms));
    out.emplace_back(std::move(o));
  }
}

std::vector<std::string> pair_viewer_key_text(const PairList& pairs) {
  std::vector<std::string> out;
  for (const Pair& p : pairs)
    if (auto key = pairs_parse_key_hex(p.viewer_pk)) out.push_back(hex_encode(*key));
  return out;
}

}  // namespace quil::host
