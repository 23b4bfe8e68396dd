#pragma once
// The records of the host's JSON store files, shared by the host worker and the desktop's host
// mode, and their readers. A reader takes the whole text of one file and gives the whole result or
// one error ("<message> at line L column C"); it never gives a part of a file, applies no limit on
// the number of entries and logs nothing: what a failed read means is the caller's.
//
// Member rules, in declaration order (which is also the order of the array form and of writing):
//   Settings  accept_requests (flag, required), known_viewers (texts, default empty),
//             address_mode (optional text, default none; left out when written without one),
//             allow_agents (flag, default true); unknown members skipped.
//   Pair      id, key, viewer_pk, secret, name, device, since: texts, all required; unknown skipped.
//   Block     id, key, viewer_pk (texts), account (optional text, default none), device, since
//             (texts), reported (flag, default false); unknown skipped.
//   Rights    input, clipboard, files: flags, all required; unknown refused.
//   Grant     owner, host_key, client_key (texts), rights (Rights), revision (u64), enabled (flag),
//             all required; name, device, since (texts, default empty); unknown refused.
//   Grants    version (u32), entries (Grants), both required; policy_revision (any value: an
//             integer 0..2^64-1 is kept, anything else is none), policy_updated_at (any value: a
//             string is kept, anything else is empty); unknown refused.
//   Entry     kind ("owner-discovery-v1", as text or {"owner-discovery-v1": null}), account_id,
//             host_key, secret (texts); all required; unknown refused.
//   Bindings  version (u32), entries (Entries), both required; active_by_host (text map, default
//             empty); unknown refused.
//   TicketKey an array of an 8-number key id and a 32-number key; no object form.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "quil/base/json.h"

namespace quil::host {

namespace json = quil::json;

struct Settings {
  bool accept_requests = false;
  std::vector<std::string> known_viewers;
  std::optional<std::string> address_mode;
  bool allow_agents = true;
};

struct Pair {
  std::string id, key, viewer_pk, secret, name, device, since;
};

struct Block {
  std::string id, key, viewer_pk;
  std::optional<std::string> account;
  std::string device, since;
  bool reported = false;
};

struct Rights {
  bool input = false;
  bool clipboard = false;
  bool files = false;
};

struct Grant {
  std::string owner, host_key, client_key;
  Rights rights;
  uint64_t revision = 0;
  bool enabled = false;
  std::string name, device, since;
};

struct Grants {
  uint32_t version = 0;
  std::vector<Grant> entries;
  std::optional<uint64_t> policy_revision;
  std::string policy_updated_at;
};

enum class OwnerDiscoveryKind { v1 };

struct Entry {
  OwnerDiscoveryKind kind = OwnerDiscoveryKind::v1;
  std::string account_id, host_key, secret;
};

struct Bindings {
  uint32_t version = 0;
  std::vector<Entry> entries;
  std::map<std::string, std::string> active_by_host;
};

// An 8-byte key id and a 32-byte Ed25519 public key.
using TicketKey = std::pair<std::array<uint8_t, 8>, std::array<uint8_t, 32>>;

// Any JSON value; an integer from 0 to 2^64-1 gives that number, everything else gives none.
struct LenientU64 {
  static bool read(json::TextReader& r, std::optional<uint64_t>& v);
  static bool read(json::ValueReader& c, const json::Value& j, std::optional<uint64_t>& v);
  static void write(json::Writer& w, const std::optional<uint64_t>& v);
  static json::Value to_value(const std::optional<uint64_t>& v);
};
// Any JSON value; a string gives its text, everything else gives the empty text.
struct LenientText {
  static bool read(json::TextReader& r, std::string& v);
  static bool read(json::ValueReader& c, const json::Value& j, std::string& v);
  static void write(json::Writer& w, const std::string& v);
  static json::Value to_value(const std::string& v);
};

constexpr auto json_record(json::Tag<Settings>) {
  return json::record<Settings>("Settings", json::Unknown::skip,
                                json::field<&Settings::accept_requests>("accept_requests"),
                                json::field<&Settings::known_viewers>("known_viewers").dflt(),
                                json::field<&Settings::address_mode>("address_mode").dflt().omit_none(),
                                json::field<&Settings::allow_agents>("allow_agents").dflt());
}

constexpr auto json_record(json::Tag<Pair>) {
  return json::record<Pair>("Pair", json::Unknown::skip, json::field<&Pair::id>("id"), json::field<&Pair::key>("key"),
                            json::field<&Pair::viewer_pk>("viewer_pk"), json::field<&Pair::secret>("secret"),
                            json::field<&Pair::name>("name"), json::field<&Pair::device>("device"),
                            json::field<&Pair::since>("since"));
}

constexpr auto json_record(json::Tag<Block>) {
  return json::record<Block>("Block", json::Unknown::skip, json::field<&Block::id>("id"),
                             json::field<&Block::key>("key"), json::field<&Block::viewer_pk>("viewer_pk"),
                             json::field<&Block::account>("account").dflt(), json::field<&Block::device>("device"),
                             json::field<&Block::since>("since"), json::field<&Block::reported>("reported").dflt());
}

constexpr auto json_record(json::Tag<Rights>) {
  return json::record<Rights>("Rights", json::Unknown::refuse, json::field<&Rights::input>("input"),
                              json::field<&Rights::clipboard>("clipboard"), json::field<&Rights::files>("files"));
}

constexpr auto json_record(json::Tag<Grant>) {
  return json::record<Grant>(
      "Grant", json::Unknown::refuse, json::field<&Grant::owner>("owner"), json::field<&Grant::host_key>("host_key"),
      json::field<&Grant::client_key>("client_key"), json::field<&Grant::rights>("rights"),
      json::field<&Grant::revision>("revision"), json::field<&Grant::enabled>("enabled"),
      json::field<&Grant::name>("name").dflt(), json::field<&Grant::device>("device").dflt(),
      json::field<&Grant::since>("since").dflt());
}

constexpr auto json_record(json::Tag<Grants>) {
  return json::record<Grants>("Grants", json::Unknown::refuse, json::field<&Grants::version>("version"),
                              json::field<&Grants::entries>("entries"),
                              json::field<&Grants::policy_revision, LenientU64>("policy_revision").dflt(),
                              json::field<&Grants::policy_updated_at, LenientText>("policy_updated_at").dflt());
}

constexpr auto json_enum(json::Tag<OwnerDiscoveryKind>) {
  return json::enumeration<OwnerDiscoveryKind>("owner-discovery-v1");
}

constexpr auto json_record(json::Tag<Entry>) {
  return json::record<Entry>("Entry", json::Unknown::refuse, json::field<&Entry::kind>("kind"),
                             json::field<&Entry::account_id>("account_id"), json::field<&Entry::host_key>("host_key"),
                             json::field<&Entry::secret>("secret"));
}

constexpr auto json_record(json::Tag<Bindings>) {
  return json::record<Bindings>("Bindings", json::Unknown::refuse, json::field<&Bindings::version>("version"),
                                json::field<&Bindings::entries>("entries"),
                                json::field<&Bindings::active_by_host>("active_by_host").dflt());
}

using ReadError = json::Error;

tl::expected<Settings, ReadError> settings_from_json_text(std::string_view text);
// blocked_keys.json: one text per blocked viewer key.
tl::expected<std::vector<std::string>, ReadError> blocked_list_from_json_text(std::string_view text);
tl::expected<std::vector<Pair>, ReadError> pair_records_from_json_text(std::string_view text);
tl::expected<std::vector<Block>, ReadError> block_records_from_json_text(std::string_view text);
tl::expected<Grants, ReadError> grants_from_json_text(std::string_view text);
tl::expected<Bindings, ReadError> bindings_from_json_text(std::string_view text);
tl::expected<std::vector<TicketKey>, ReadError> ticket_keys_from_json_text(std::string_view text);
// One host-pipe line as a generic value.
tl::expected<json::Value, ReadError> worker_json_parse_value(std::string_view line);
// Wipes every string of a value (names and texts) before it goes back to the heap: a host-pipe line
// may carry the permanent password.
void worker_json_wipe(json::Value& v);

// settings.json: members in declaration order, "address_mode" left out when there is none.
std::string settings_to_json_text(const Settings& s);
// ticket-keys.json: [[[8 numbers],[32 numbers]], ...]; an empty list is [].
std::string ticket_keys_write_json(const std::vector<TicketKey>& keys);

}  // namespace quil::host
