#pragma once
// The records of the six host-pipe commands that read or change the worker's access stores, each a
// `Request` in its command's own namespace, and the element kinds they share. A record reader takes
// the line's parsed object ("t" included) and gives the whole record or the reader's error; the
// command parser (commands.h) then applies the checks after reading and turns any failure into an
// unparsable command.
//
//   request_set_device_grant_from_value({"t":"set_device_grant","command_id":"c1",
//       "connection_generation":3,"expected_account":"acc_1","id":"g-<64 lower-case hex>",
//       "revision":0,"enabled":true,"perms":["view","input"]})
//
// Every `Request` has exactly its members, all required (but "access_floors" of owner_binding,
// absent: an empty map; null is refused), and refuses any other member. Kinds: text (a string),
// count (an integer 0..2^64-1, no fraction or exponent), flag, byte (0..255), list of X (an array
// whose every element is an X), count map (an object of counts, names kept as given), ticket key
// ([[8 bytes],[32 bytes]]). A `Block` entry is an object (other members skipped) or an array of its
// seven members in order (six leave `reported` false; fewer, or more than seven, are refused).
// A repeated member never reaches a reader: the parsed line kept its last value.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quil/records/host/pairs.h"
#include "quil/records/host/store_records.h"

namespace quil::host {

// Limits the command parser checks once a record is read.
inline constexpr size_t kMaxIdBytes = 128;          // command_id, account ids, instance, ...
inline constexpr size_t kMaxRequestIdBytes = 512;   // "req" of request_shown
inline constexpr size_t kMaxPerms = 4;
inline constexpr size_t kMaxTicketKeys = 32;
inline constexpr size_t kMaxAccountBlocks = 1024;
inline constexpr size_t kMaxAccessFloors = 4096;

namespace set_device_grant {
struct Request {
  std::string t, command_id;
  uint64_t connection_generation = 0;
  std::string expected_account, id;
  uint64_t revision = 0;
  bool enabled = false;
  std::vector<std::string> perms;
};
constexpr auto json_record(json::Tag<Request>) {
  return json::record<Request>(
      "Request", json::Unknown::refuse, json::field<&Request::t>("t"),
      json::field<&Request::command_id>("command_id"),
      json::field<&Request::connection_generation>("connection_generation"),
      json::field<&Request::expected_account>("expected_account"), json::field<&Request::id>("id"),
      json::field<&Request::revision>("revision"), json::field<&Request::enabled>("enabled"),
      json::field<&Request::perms>("perms"));
}
}  // namespace set_device_grant

namespace device_grants {
struct Request {
  std::string t, command_id;
  uint64_t connection_generation = 0;
  std::string expected_account;
};
constexpr auto json_record(json::Tag<Request>) {
  return json::record<Request>("Request", json::Unknown::refuse, json::field<&Request::t>("t"),
                               json::field<&Request::command_id>("command_id"),
                               json::field<&Request::connection_generation>("connection_generation"),
                               json::field<&Request::expected_account>("expected_account"));
}
}  // namespace device_grants

namespace request_shown {
struct Request {
  std::string t, command_id;
  uint64_t connection_generation = 0;
  std::string req, worker_generation;
  uint64_t received_us = 0;
};
constexpr auto json_record(json::Tag<Request>) {
  return json::record<Request>("Request", json::Unknown::refuse, json::field<&Request::t>("t"),
                               json::field<&Request::command_id>("command_id"),
                               json::field<&Request::connection_generation>("connection_generation"),
                               json::field<&Request::req>("req"),
                               json::field<&Request::worker_generation>("worker_generation"),
                               json::field<&Request::received_us>("received_us"));
}
}  // namespace request_shown

namespace owner_binding {
struct Request {
  std::string t, command_id;
  uint64_t connection_generation = 0;
  std::string account_id;
  std::map<std::string, uint64_t> access_floors;  // host key text -> policy-revision floor
};
constexpr auto json_record(json::Tag<Request>) {
  return json::record<Request>("Request", json::Unknown::refuse, json::field<&Request::t>("t"),
                               json::field<&Request::command_id>("command_id"),
                               json::field<&Request::connection_generation>("connection_generation"),
                               json::field<&Request::account_id>("account_id"),
                               json::field<&Request::access_floors>("access_floors").dflt());
}
}  // namespace owner_binding

namespace set_ticket_keys {
struct Request {
  std::string t;
  std::vector<TicketKey> keys;
};
constexpr auto json_record(json::Tag<Request>) {
  return json::record<Request>("Request", json::Unknown::refuse, json::field<&Request::t>("t"),
                               json::field<&Request::keys>("keys"));
}
}  // namespace set_ticket_keys

namespace set_account_blocks {
struct Request {
  std::string t, expected_account;
  std::vector<Block> entries;
};
constexpr auto json_record(json::Tag<Request>) {
  return json::record<Request>("Request", json::Unknown::refuse, json::field<&Request::t>("t"),
                               json::field<&Request::expected_account>("expected_account"),
                               json::field<&Request::entries>("entries"));
}
}  // namespace set_account_blocks

// Record readers; errors are the codec's messages (no position: read from a value).
tl::expected<set_device_grant::Request, json::Error> request_set_device_grant_from_value(const json::Value& v);
tl::expected<device_grants::Request, json::Error> request_device_grants_from_value(const json::Value& v);
tl::expected<request_shown::Request, json::Error> request_shown_from_value(const json::Value& v);
tl::expected<owner_binding::Request, json::Error> request_owner_binding_from_value(const json::Value& v);
tl::expected<set_ticket_keys::Request, json::Error> request_ticket_keys_from_value(const json::Value& v);
tl::expected<set_account_blocks::Request, json::Error> request_account_blocks_from_value(const json::Value& v);
tl::expected<Block, json::Error> block_from_value(const json::Value& v);

// Element readers over one JSON array.
tl::expected<std::vector<TicketKey>, json::Error> ticket_keys_from_json_array(const json::Value& v);
tl::expected<std::vector<std::string>, json::Error> worker_json_strings_from_array(const json::Value& v);
tl::expected<std::vector<Block>, json::Error> blocked_list_from_json_array(const json::Value& v);

// The checks after reading.
// 1 to 128 bytes, each an ASCII letter, digit, "_" or "-".
bool account_id_valid(std::string_view text);
// A command_id of 1 to 128 bytes and a connection generation other than 0.
bool reply_address_valid(std::string_view command_id, uint64_t connection_generation);
// At most 32 keys, no two with the same key id.
bool ticket_keys_valid(const std::vector<TicketKey>& keys);
// "view", "input", "clipboard" or "files".
bool permission_word_valid(std::string_view word);
// "g-" and a key text of lower-case digits; gives the client key.
std::optional<Key32> grant_id_key(std::string_view id);

// Decimal digits after at most one "+", at least one digit, no overflow; leading zeros allowed (a
// host id in its address text, an epoch).
std::optional<uint64_t> plus_decimal_u64(std::string_view text);

// One grant as the device-policy view lists it.
struct DeviceGrantSummary {
  std::string id;  // "g-" and the client key in lower-case hex
  std::string name, device, since;
  uint64_t revision = 0;
  bool enabled = false;
  Rights rights;
};
// The right names of a grant: "view", then "input" when set, then "clipboard" and "files" together
// when either is set.
std::vector<std::string> device_rights_names(const Rights& rights);
// Appends one object per summary, in order: {"device","enabled","id","name","perms","revision",
// "since"} (a value's members come out in byte order).
void device_grant_to_json(std::vector<DeviceGrantSummary> summaries, json::Array& out);
// The lower-case key text of each pair's viewer key that reads as a key text, in list order;
// other pairs are passed over.
std::vector<std::string> pair_viewer_key_text(const PairList& pairs);

}  // namespace quil::host
