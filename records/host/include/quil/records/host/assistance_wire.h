#pragma once
// Assistance operation lines: finding them among the host-pipe lines and reading each into an
// `Operation` with its reply identifiers. Pure: no log, no lock, nothing sent. The worker never
// writes an operation; the only assistance record it writes is the `Lease` (lease_to_json).
//
//   {"t":"assistance_end","command_id":"c7","connection_generation":2,"lease":{...nine members...}}
//   {"t":"assistance_heartbeat","lease":[...nine values...],"indicator_hwnd":4242}
//
//   if (auto op = assistance_wire_parse_command(line)) ... else  the line goes to the command parser
//
// A line is an operation when it is one JSON object (only spaces, tabs, CR and LF after it) whose
// "t" is one of the nine words, whose other members (command_id and connection_generation set
// aside) form that operation's record, and whose reply identifiers are right: a heartbeat carries
// neither (not even as null), every other operation a command_id of 1 to 128 bytes and a
// connection_generation from 1 to 2^64-1. Records refuse members they do not have, except the
// probe, which ignores them. `Lease`, `Claim` and `Receipt` read from an object (any member order)
// or an array of exactly their members in order. Bytes are arrays of integers 0..255, never text.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quil/records/host/store_records.h"
#include "quil/records/desktop/lease.h"

namespace quil::host {

using records::Lease;
using records::lease_to_json;

// An id as the account service writes them (a claim's id, claim_id, helper_account and
// helper_auth_session): 36 characters, "-" at 8, 13, 18 and 23, lower-case hexadecimal elsewhere,
// and not the nil UUID.
bool assistance_is_uuid(std::string_view text);

// The account server's record of the helper who claimed an assistance.
struct Claim {
  std::string id, claim_id;
  std::array<uint8_t, 32> authority_nonce{}, host_key{}, viewer_key{};
  std::string helper_account, helper_auth_session, helper_jkt, helper_email, helper_device_name;
  bool operator==(const Claim&) const = default;
};
constexpr auto json_record(json::Tag<Claim>) {
  return json::record<Claim>(
      "Claim", json::Unknown::refuse, json::field<&Claim::id>("id"), json::field<&Claim::claim_id>("claim_id"),
      json::field<&Claim::authority_nonce>("authority_nonce"), json::field<&Claim::host_key>("host_key"),
      json::field<&Claim::viewer_key>("viewer_key"), json::field<&Claim::helper_account>("helper_account"),
      json::field<&Claim::helper_auth_session>("helper_auth_session"),
      json::field<&Claim::helper_jkt>("helper_jkt"), json::field<&Claim::helper_email>("helper_email"),
      json::field<&Claim::helper_device_name>("helper_device_name"));
}

// The account server's signed admission of the helper.
struct Receipt {
  std::vector<uint8_t> message, signature;
  std::array<uint8_t, 8> key_id{};
  bool operator==(const Receipt&) const = default;
};
constexpr auto json_record(json::Tag<Receipt>) {
  return json::record<Receipt>("Receipt", json::Unknown::refuse, json::field<&Receipt::message>("message"),
                               json::field<&Receipt::signature>("signature"),
                               json::field<&Receipt::key_id>("key_id"));
}

struct AssistancePrepare {
  std::array<uint8_t, 32> authority_nonce{};
  uint64_t indicator_hwnd = 0;
};
struct AssistanceSign {
  Lease lease;
  std::vector<uint8_t> message;  // the receiver statement to sign
};
struct AssistanceStart {
  Lease lease;
  std::string id;
  std::array<uint8_t, 32> discovery_secret{};
  uint64_t expires_at = 0;
  std::vector<TicketKey> keys;
};
struct AssistanceInstallClaim {
  Lease lease;
  Claim claim;
};
struct AssistanceAnswer {
  Lease lease;
  std::string req;
  bool accept = false;
  std::vector<std::string> perms;
  std::optional<Receipt> receipt;  // absent or null: none
};
struct AssistanceEnd {
  Lease lease;
};
struct AssistanceHeartbeat {
  Lease lease;
  uint64_t indicator_hwnd = 0;
};
struct AssistanceRecover {
  std::string prepare_id;
  std::array<uint8_t, 32> authority_nonce{};
};
struct AssistanceProbe {};

using Operation = std::variant<AssistancePrepare, AssistanceSign, AssistanceStart, AssistanceInstallClaim,
                               AssistanceAnswer, AssistanceEnd, AssistanceHeartbeat, AssistanceRecover,
                               AssistanceProbe>;

// An operation line as read: the operation and the app's reply identifiers (none for a heartbeat).
struct OperationLine {
  Operation operation;
  std::optional<std::string> command_id;  // 1 to 128 bytes when present
  uint64_t connection_generation = 0;     // 1..2^64-1 when command_id is present
};

// The nine words, in the order of Operation's alternatives.
inline constexpr std::array<std::string_view, 9> kAssistanceWords = {
    "assistance_prepare", "assistance_sign",      "assistance_start",   "assistance_install_claim",
    "assistance_answer",  "assistance_end",       "assistance_heartbeat", "assistance_recover",
    "assistance_probe"};

// Record readers for the members "lease", "claim" and "receipt"; a refusal carries no detail.
std::optional<Lease> lease_from_json(const json::Value& v);
std::optional<Claim> claim_from_json(const json::Value& v);
std::optional<Receipt> receipt_from_json(const json::Value& v);

// The line as an operation, or nothing when it is none (it then goes to the command parser).
std::optional<OperationLine> assistance_wire_parse_command(std::string_view line);
// The same over a line already parsed with worker_json_parse_value, so that one parse serves this
// reader and the command parser. The value is left as it was.
std::optional<OperationLine> assistance_wire_parse_value(json::Value& line);

}  // namespace quil::host
