#pragma once
// The device-grants document ("device-grants.json") and the pure rules that change and query it,
// shared by the desktop's in-process host and the host worker. No file, no lock, no log: callers
// hold their own lock, write the text atomically and put the changed copy back.
//
//   auto g = grants_load_json(file_text);                 // or "invalid-device-grants"
//   auto rev = grants_set_grant(*g, owner, host, client, 0, true, Rights{true, true, true});  // 1
//   write_atomic("device-grants.json", *grants_save_json(*g));
//
// Keys here are 64 lower-case hexadecimal digits (A-F is refused); owners are account ids (1 to 128
// ASCII letters, digits, "-", "_"). Lookups compare owner, host key and client key as exact texts
// and take the first match. Every operation that fails leaves the document as it was.
//
// Policy revisions stay below 2^53: bump with a given revision of 0 when the host's own access
// policy changes, accept the account side's revision when the owner is bound.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quil/records/host/access_records.h"
#include "quil/records/host/store_records.h"
#include "quil/records/desktop/owner_binding.h"

namespace quil::host {

// Error codes are the short texts the command results carry unchanged.
using Code = std::string_view;
inline constexpr Code kInvalidDeviceGrants = "invalid-device-grants";
inline constexpr Code kInvalidDeviceGrant = "invalid-device-grant";
inline constexpr Code kDeviceGrantStale = "device-grant-stale";
inline constexpr Code kDeviceGrantRevision = "device-grant-revision";
inline constexpr Code kDeviceGrantCapacity = "device-grant-capacity";
inline constexpr Code kDevicePolicyRevision = "device-policy-revision";
inline constexpr Code kDevicePolicyStamp = "device-policy-stamp";

inline constexpr size_t kMaxGrants = 80;
inline constexpr uint64_t kPolicyRevisionLimit = uint64_t{1} << 53;  // revisions stay below this

using records::grants_valid_utc_stamp;

// A document with no file yet: version 1, nothing else.
Grants grants_empty();

tl::expected<Grants, Code> grants_load_json(std::string_view text);
// Compact text: version, entries, policy_revision when present, policy_updated_at when not empty.
tl::expected<std::string, Code> grants_save_json(const Grants& g);
std::string grants_grant_to_json(const Grant& g);
std::string grants_rights_to_json(const Rights& r);

// The grant's new revision, or kInvalidDeviceGrant / kDeviceGrantStale / kDeviceGrantRevision /
// kDeviceGrantCapacity. A changed grant keeps its place and its labels.
tl::expected<uint64_t, Code> grants_set_grant(Grants& g, std::string_view owner, std::string_view host_key,
                                              std::string_view client_key, uint64_t expected_revision, bool enabled,
                                              Rights rights);
// Labels cut to 256, 256 and 64 characters; nothing happens without a matching grant.
void grants_set_labels(Grants& g, std::string_view owner, std::string_view host_key, std::string_view client_key,
                       std::string_view name, std::string_view device, std::string_view since);
// 0 when there is no such grant.
uint64_t grants_entry_revision(const Grants& g, std::string_view owner, std::string_view host_key,
                               std::string_view client_key);
// Only an enabled grant has rights.
std::optional<Rights> grants_enabled_rights(const Grants& g, std::string_view owner, std::string_view host_key,
                                            std::string_view client_key);
// The grants of one owner and host as listing items, in document order.
std::vector<DeviceGrantSummary> grants_host_items(const Grants& g, std::string_view owner, std::string_view host_key);

tl::expected<uint64_t, Code> grants_bump_policy_revision(Grants& g, uint64_t given, std::string_view stamp);
// true when the revision was raised.
tl::expected<bool, Code> grants_accept_policy_revision(Grants& g, uint64_t given, std::string_view stamp);

// The access facts of one owner and host, or none when the document, the owner, the host key, the
// policy revision or one of that host's grants breaks its rule. `paired_keys` are lower-case key texts.
std::optional<records::AccessFacts> grants_build_access_facts(const Grants& g, std::string_view owner,
                                                              std::string_view host_key, bool common_password,
                                                              const std::set<std::string, std::less<>>& paired_keys);

// The first `max_chars` UTF-8 characters of `text` (bytes that start no character count as one).
std::string text_truncate_chars(std::string_view text, size_t max_chars);

}  // namespace quil::host
