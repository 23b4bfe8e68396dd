#include "quil/records/desktop/owner_binding.h"

#include <algorithm>
#include <array>

namespace quil::records {
namespace {

bool digits(std::string_view s, size_t at, size_t n, unsigned& out) {
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

unsigned days_in_month(unsigned year, unsigned month) {
  static constexpr std::array<unsigned, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

bool perms_valid(const std::vector<std::string>& perms) {
  static constexpr std::array<std::string_view, 4> known{"view", "input", "clipboard", "files"};
  if (perms.empty() || perms.size() > known.size()) return false;
  for (size_t i = 0; i < perms.size(); ++i) {
    if (std::find(known.begin(), known.end(), perms[i]) == known.end()) return false;
    if (std::find(perms.begin(), perms.begin() + static_cast<std::ptrdiff_t>(i), perms[i]) !=
        perms.begin() + static_cast<std::ptrdiff_t>(i))
      return false;
  }
  return std::find(perms.begin(), perms.end(), "view") != perms.end();
}

bool revision_valid(uint64_t r) { return r >= 1 && r <= kMaxRevision; }

}  // namespace

bool is_lower_hex64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool grants_valid_utc_stamp(std::string_view s) {
  if (s.size() < 20 || s.size() > 30 || s.back() != 'Z') return false;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return false;
  unsigned year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || !digits(s, 5, 2, month) || !digits(s, 8, 2, day) || !digits(s, 11, 2, hour) ||
      !digits(s, 14, 2, minute) || !digits(s, 17, 2, second))
    return false;
  if (year == 0 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  if (hour > 23 || minute > 59 || second > 59) return false;
  if (s.size() == 20) return true;  // no fraction
  // ".f" up to ".fffffffff" before the Z.
  unsigned ignored;
  return s[19] == '.' && s.size() >= 22 && digits(s, 20, s.size() - 21, ignored);
}

std::optional<AccessFacts> access_facts_parse(const json::Value& v) {
  auto facts = json::from_value<AccessFacts>(v);
  if (!facts) return std::nullopt;
  if (facts->v != 1 || !revision_valid(facts->revision) || facts->grants.size() > kMaxAccessGrants ||
      !grants_valid_utc_stamp(facts->updated_at))
    return std::nullopt;
  for (const auto& [key, grant] : facts->grants)
    if (!is_lower_hex64(key) || !revision_valid(grant.revision) || !perms_valid(grant.perms)) return std::nullopt;
  return std::move(*facts);
}

bool AccessFactsMember::read(json::TextReader& r, AccessFactsSlot& v) {
  json::Value j;
  if (!r.read_value(j)) return false;  // the text itself must still be JSON
  json::ValueReader c;
  return read(c, j, v);
}

bool AccessFactsMember::read(json::ValueReader&, const json::Value& j, AccessFactsSlot& v) {
  if (auto facts = access_facts_parse(j)) {
    v.state = AccessFactsSlot::State::present;
    v.facts = std::move(*facts);
  } else {
    v.state = AccessFactsSlot::State::unusable;
    v.facts = {};
  }
  return true;
}

void AccessFactsMember::write(json::Writer& w, const AccessFactsSlot& v) { w.value(to_value(v)); }

json::Value AccessFactsMember::to_value(const AccessFactsSlot& v) { return access_facts_to_value(v); }

json::Value access_facts_to_value(const AccessFactsSlot& slot) {
  if (slot.state != AccessFactsSlot::State::present) return json::Value();
  return json::to_value(slot.facts);
}

bool access_policy_usable(const AccessPolicy& p) {
  return !p.account_id.empty() && p.account_id.size() <= 128 && is_lower_hex64(p.host_key) &&
         revision_valid(p.revision);
}

std::string access_policy_text(const AccessPolicy& p) { return json::to_text(p); }

}  // namespace quil::records
