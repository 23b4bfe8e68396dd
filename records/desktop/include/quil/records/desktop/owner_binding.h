#pragma once
// How this computer is bound to its owner's account, and which client devices may reach it.
//
//   OwnerBinding     the `binding` of the host worker's "owner_binding_result" reply
//   AccessFacts      a summary of the host's device access policy; only inside an OwnerBinding
//   AccessGrantFacts one granted client of AccessFacts
//   AccessPolicy     the worker's "access_policy" notice; handed on to the front end as text
//   Entry            one entry of "owner-bindings.json": the host store's record, reused as it is
//
// All are read from a parsed value (Entry from the store's text), in object or array form, and
// refuse keys outside their own list.
//
// `access_facts` never fails its OwnerBinding: whatever stands there is judged by
// access_facts_parse, and the binding keeps one of three states:
//   {"account_id":..,"platform":"windows"}            absent    (also an array that ends before it)
//   {..,"access_facts":null} / {"v":2,..}              unusable  (null, unreadable, or a rule broken)
//   {..,"access_facts":{"v":1,"revision":4,..}}         present
//
// Writing: AccessFacts goes into a JSON value (null unless present), so its text lists
// common_password, grants, revision, updated_at, v; AccessPolicy is written directly:
// {"account_id":"a","host_key":"<64 hex>","revision":3}.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quil/base/json.h"
#include "quil/base/secure.h"
#include "quil/records/host/store_records.h"
#include "quil/records/desktop/secret_text.h"

namespace quil::records {

// The largest revision the host worker hands out: 2^53 - 1.
inline constexpr uint64_t kMaxRevision = 9007199254740991u;
inline constexpr size_t kMaxAccessGrants = 80;

struct AccessGrantFacts {
  uint64_t revision = 0;
  bool enabled = false;
  std::vector<std::string> perms;  // "view", "input", "clipboard", "files"
  bool has_pair = false;
  bool operator==(const AccessGrantFacts&) const = default;
};
constexpr auto json_record(json::Tag<AccessGrantFacts>) {
  return json::record<AccessGrantFacts>(
      "AccessGrantFacts", json::Unknown::refuse, json::field<&AccessGrantFacts::revision>("revision"),
      json::field<&AccessGrantFacts::enabled>("enabled"), json::field<&AccessGrantFacts::perms>("perms"),
      json::field<&AccessGrantFacts::has_pair>("has_pair"));
}

struct AccessFacts {
  uint32_t v = 0;
  uint64_t revision = 0;
  std::string updated_at;
  bool common_password = false;
  std::map<std::string, AccessGrantFacts> grants;  // client key (64 lower-case hex) -> grant
  bool operator==(const AccessFacts&) const = default;
};
constexpr auto json_record(json::Tag<AccessFacts>) {
  return json::record<AccessFacts>("AccessFacts", json::Unknown::refuse, json::field<&AccessFacts::v>("v"),
                                   json::field<&AccessFacts::revision>("revision"),
                                   json::field<&AccessFacts::updated_at>("updated_at"),
                                   json::field<&AccessFacts::common_password>("common_password"),
                                   json::field<&AccessFacts::grants>("grants"));
}

// `access_facts` of an OwnerBinding in its three states.
struct AccessFactsSlot {
  enum class State : uint8_t { absent, unusable, present };
  State state = State::absent;
  AccessFacts facts;  // meaningful only when present
  bool operator==(const AccessFactsSlot&) const = default;
};

// The member codec of `access_facts`: takes any value (so the binding never fails on it) and
// keeps the facts only when access_facts_parse accepts them. Written: the facts' object when
// present, null otherwise.
struct AccessFactsMember {
  static bool read(json::TextReader& r, AccessFactsSlot& v);
  static bool read(json::ValueReader& c, const json::Value& j, AccessFactsSlot& v);
  static void write(json::Writer& w, const AccessFactsSlot& v);
  static json::Value to_value(const AccessFactsSlot& v);
};

struct OwnerBinding {
  std::string account_id;
  std::string host_key;  // 64 lower-case hex as the worker sends it; not checked here
  SecretBytes secret;    // the owner-discovery secret's text
  std::string name;
  std::string platform;
  std::optional<std::string> incoming_mode;  // "on-request", "unattended", or none; not checked here
  AccessFactsSlot access_facts;
  bool operator==(const OwnerBinding&) const = default;
};
constexpr auto json_record(json::Tag<OwnerBinding>) {
  return json::record<OwnerBinding>(
      "OwnerBinding", json::Unknown::refuse, json::field<&OwnerBinding::account_id>("account_id"),
      json::field<&OwnerBinding::host_key>("host_key"), json::field<&OwnerBinding::secret, SecretText>("secret"),
      json::field<&OwnerBinding::name>("name"), json::field<&OwnerBinding::platform>("platform"),
      json::field<&OwnerBinding::incoming_mode>("incoming_mode").dflt(),
      json::field<&OwnerBinding::access_facts, AccessFactsMember>("access_facts").dflt());
}

struct AccessPolicy {
  std::string account_id;
  std::string host_key;
  uint64_t revision = 0;
  bool operator==(const AccessPolicy&) const = default;
};
constexpr auto json_record(json::Tag<AccessPolicy>) {
  return json::record<AccessPolicy>("AccessPolicy", json::Unknown::refuse,
                                    json::field<&AccessPolicy::account_id>("account_id"),
                                    json::field<&AccessPolicy::host_key>("host_key"),
                                    json::field<&AccessPolicy::revision>("revision"));
}

// The owner-discovery entry is the host store's own record.
using host::Entry;

// Exactly 64 characters out of 0-9 and a-f.
bool is_lower_hex64(std::string_view s);

// A UTC stamp "YYYY-MM-DDTHH:MM:SS[.f{1,9}]Z" (20 to 30 characters) naming a real moment: year
// not 0000, a Gregorian calendar date, hour 0-23, minute and second 0-59.
bool grants_valid_utc_stamp(std::string_view s);

// Reads `access_facts` as AccessFacts and applies the access-facts check: v 1, revisions 1 to
// 2^53-1, at most 80 grants keyed by 64 lower-case hex digits, each grant's perms 1 to 4 distinct
// entries of "view", "input", "clipboard", "files" including "view", a valid `updated_at`.
// Nothing for null, for anything that does not read, and for a broken rule; it never fails.
std::optional<AccessFacts> access_facts_parse(const json::Value& v);

// The AccessFacts as the front end gets them: null unless present.
json::Value access_facts_to_value(const AccessFactsSlot& slot);

// The event reader's rules for an "access_policy" notice: account_id of 1 to 128 bytes, a
// host_key of 64 lower-case hex digits, a revision of 1 to 2^53-1. A notice that breaks them is
// dropped without a word.
bool access_policy_usable(const AccessPolicy& p);

// The payload of "engine-access-policy": members in declaration order.
std::string access_policy_text(const AccessPolicy& p);

}  // namespace quil::records
