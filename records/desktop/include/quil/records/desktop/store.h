#pragma once
// The host store's records as the desktop hands them on, and two small records beside them.
//
//   Block           a blocked viewer (the host store's record): as text in "blocked.json" and in
//                   the answer of engine_blocks_export, members in declaration order
//                     {"id":..,"key":..,"viewer_pk":..,"account":null,"device":..,"since":..,"reported":false}
//                   and as a JSON value in the host-pipe command "set_account_blocks", keys sorted:
//                     {"account":null,"device":..,"id":..,"key":..,"reported":false,"since":..,"viewer_pk":..}
//   Rights          a device grant's rights (the host store's record): {"input":..,"clipboard":..,"files":..}
//   Asked           one computer of a presence query; read from a parsed value, never written
//   UpdateProgress  one report of an update download: {"received":N,"total":N}; never read
//
// Block and Asked skip unknown keys; Rights refuses them. Block's `account` and `reported` and
// Asked's `key` and `address` may be left off the end of the array form.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "quil/base/json.h"
#include "quil/records/host/store_records.h"

namespace quil::records {

using host::Block;
using host::Rights;

// One blocked viewer as the host-pipe command carries it.
json::Value block_to_value(const Block& b);
// "blocked.json" and the export answer: a compact array of Block objects ("[]" when empty).
std::string blocks_to_text(const std::vector<Block>& blocks);
// The `entries` of engine_set_blocks: each element a Block in object or array form; the first
// element that does not read fails the whole list.
tl::expected<std::vector<Block>, json::Error> blocks_from_value(const json::Value& entries);

struct Asked {
  std::string id;                      // the address-book computer's id
  std::optional<std::string> key;      // the host key of its stored pairing
  std::optional<std::string> address;  // its stored address
  bool operator==(const Asked&) const = default;
};
constexpr auto json_record(json::Tag<Asked>) {
  return json::record<Asked>("Asked", json::Unknown::skip, json::field<&Asked::id>("id"),
                             json::field<&Asked::key>("key").dflt(), json::field<&Asked::address>("address").dflt());
}

struct UpdateProgress {
  uint64_t received = 0;  // bytes of the package so far
  uint64_t total = 0;     // the announced size, or 0 when none was announced
  bool operator==(const UpdateProgress&) const = default;
};
constexpr auto json_record(json::Tag<UpdateProgress>) {
  return json::record<UpdateProgress>("UpdateProgress", json::Unknown::skip,
                                      json::field<&UpdateProgress::received>("received"),
                                      json::field<&UpdateProgress::total>("total"));
}

}  // namespace quil::records
