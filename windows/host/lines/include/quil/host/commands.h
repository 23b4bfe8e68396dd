#pragma once
// The host pipe's command vocabulary: one line in, one `HostCommand` out. Pure: no state, no log.
// Assistance operation lines are taken first (assistance_wire.h); every other line comes here.
//
//   loose    {"t":"set_accept","on":true}            members the command reads; others ignored
//            {"t":"answer","req":"win-ab-3","accept":true,"perms":["input"],"remember":false,
//             "command_id":"c9","connection_generation":2}    (reply address optional, both or none)
//   strict   {"t":"device_grants","command_id":"c4","connection_generation":2,"expected_account":"a1"}
//            exactly the record's members (access_records.h), all present, right types
//
//   HostCommand c = bridge_parse_command(line);
//   if (std::holds_alternative<cmd::Unparsable>(c)) log(unparsable_command_log(line.size()));
//
// Every limit is checked here (128-byte ids, 512-byte "req", 4 permissions, 32 ticket keys, 1,024
// block entries, 4,096 access floors): a line over one is unparsable, never cut. There is one
// failure, `Unparsable`, and no partial command. A repeated member keeps its last value.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quil/base/secure.h"
#include "quil/records/host/access_records.h"

namespace quil::host {

// The app's own identifiers for a command, copied unchanged into its result events.
struct ReplyAddress {
  std::string command_id;              // 1 to 128 bytes
  uint64_t connection_generation = 0;  // 1 to 2^64-1
  bool operator==(const ReplyAddress&) const = default;
};

namespace cmd {
struct Unparsable {};
struct Hello {
  bool shows_requests = false;  // "request_shown_v1" present and the JSON true
};
struct Activate {};
struct EndSession {};
struct SetAccept {
  bool on = false;
};
struct SetAllowAgents {
  bool on = false;
};
struct SetAddressMode {
  bool rotating = false;  // "rotating"; "fixed" is false
};
struct SetBlocked {
  std::vector<Key32> keys;  // the elements that were key texts, in order
};
struct RevokeReturning {
  std::string id;
};
struct EndSessionIfCurrent {
  std::string instance;
  uint64_t epoch = 0;  // 1..2^64-1
};
struct Answer {
  std::optional<ReplyAddress> reply;
  std::string req;
  bool accept = false;
  std::vector<std::string> perms;
  std::optional<bool> remember;
  std::optional<std::string> viewer_name;  // never empty
};
struct SetUnattended {
  std::optional<ReplyAddress> reply;
  SecretBytes password;
};
struct ClearUnattended {
  std::optional<ReplyAddress> reply;
};
struct RequestShown {
  ReplyAddress reply;
  std::string req, worker_generation;
  uint64_t received_us = 0;
};
struct DeviceGrants {
  ReplyAddress reply;
  std::string expected_account;
};
struct SetDeviceGrant {
  ReplyAddress reply;
  std::string expected_account;
  std::string id;     // "g-" and the client key in lower-case hex
  Key32 client_key{};  // the same key as bytes
  uint64_t revision = 0;
  bool enabled = false;
  std::vector<std::string> perms;
};
struct OwnerBinding {
  ReplyAddress reply;
  std::string account_id;
  std::map<Key32, uint64_t> access_floors;  // host key -> policy-revision floor
};
struct SetTicketKeys {
  std::vector<TicketKey> keys;
};
struct SetAccountBlocks {
  std::string expected_account;
  std::vector<Block> entries;
};
}  // namespace cmd

using HostCommand =
    std::variant<cmd::Unparsable, cmd::Hello, cmd::Activate, cmd::EndSession, cmd::SetAccept, cmd::SetAllowAgents,
                 cmd::SetAddressMode, cmd::SetBlocked, cmd::RevokeReturning, cmd::EndSessionIfCurrent, cmd::Answer,
                 cmd::SetUnattended, cmd::ClearUnattended, cmd::RequestShown, cmd::DeviceGrants,
                 cmd::SetDeviceGrant, cmd::OwnerBinding, cmd::SetTicketKeys, cmd::SetAccountBlocks>;

// One line (without its line end) as a command.
HostCommand bridge_parse_command(std::string_view line);
// The same over a line already parsed with worker_json_parse_value. The value is consumed: a
// password is wiped out of it.
HostCommand bridge_parse_command_value(json::Value line);

// "ignoring an unparsable command (<length> bytes)": the dispatcher's log line for a refused line.
std::string unparsable_command_log(size_t line_bytes);

}  // namespace quil::host
