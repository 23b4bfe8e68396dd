#include "quil/records/account/host_files.h"

#include <algorithm>

#include "quil/records/agent/pipe.h"

namespace quil::account {

namespace {
bool equal_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}
}  // namespace

std::optional<host::Pair> pair_take_by_viewer_key(std::vector<host::Pair> pairs, std::string_view viewer_pk) {
  for (host::Pair& p : pairs)
    if (equal_ascii_case(p.viewer_pk, viewer_pk)) return std::move(p);
  return std::nullopt;
}

std::vector<host::Entry> owner_entries_for_host(const std::vector<host::Entry>& entries, std::string_view host_key) {
  std::vector<host::Entry> out;
  for (const host::Entry& e : entries)
    if (equal_ascii_case(e.host_key, host_key)) out.push_back(e);
  return out;
}

std::optional<host::Entry> owner_discovery_take_matching(std::vector<host::Entry> entries, std::string_view account_id) {
  for (host::Entry& e : entries)
    if (e.account_id == account_id) return std::move(e);
  return std::nullopt;
}

std::optional<CallLineField> call_line_field_from_str(std::string_view key) {
  // The line record's own member table names the keys.
  const auto& fields = json::Codec<agent::CallLine>::def().fields;
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].key == key) return static_cast<CallLineField>(i);
  return std::nullopt;
}

}  // namespace quil::account
