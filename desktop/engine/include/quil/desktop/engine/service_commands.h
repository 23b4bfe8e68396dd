#pragma once
// The command lines the desktop writes to the host worker's pipe: one compact JSON object whose keys
// are in ascending byte order, followed by exactly one line feed. Pure builders; they cannot fail.
//
//   link_cmd_set_accept(true)                     {"on":true,"t":"set_accept"}\n
//   link_cmd_device_grants_get({"c1", 2}, "acct") {"command_id":"c1","connection_generation":2,
//                                                  "expected_account":"acct","t":"device_grants"}\n
//
// Commands that wait for a reply carry a `Tracking` (their command id and the generation of the
// connection that carries them). The permanent password only ever sits in wiping buffers: its line
// is built straight into a SecretBytes.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quil/base/json.h"
#include "quil/base/secure.h"
#include "quil/records/host/pairs.h"
#include "quil/records/host/store_records.h"

namespace quil::desktop {

struct Tracking {
  std::string command_id;          // 1 to 128 bytes
  uint64_t connection_generation;  // never 0
};

// The value as one line: compact text and a line feed.
std::string link_line_from_json(const json::Value& v);

std::string link_cmd_hello();
std::string link_cmd_hello_shown();
std::string link_cmd_activate();
std::string link_cmd_set_accept(bool on);
std::string link_cmd_set_allow_agents(bool on);
std::string link_cmd_set_address_mode(std::string_view mode);
std::string link_cmd_set_blocked(std::span<const host::Key32> keys);
std::string link_cmd_set_account_blocks(std::string_view expected_account, const std::vector<host::Block>& entries);
std::string link_cmd_revoke_returning(std::string_view id);
std::string link_cmd_set_ticket_keys(std::span<const host::TicketKey> keys);
std::string link_cmd_end_session();
std::string link_cmd_end_if_current(std::string_view instance, uint64_t epoch);
// Untracked (the once-per-life push) or tracked (the password call).
SecretBytes link_cmd_set_unattended(const SecretBytes& password, const std::optional<Tracking>& tracking);
std::string link_cmd_clear_unattended(const Tracking& tracking);
std::string link_cmd_device_grants_get(const Tracking& tracking, std::string_view expected_account);
std::string link_cmd_set_device_grant(const Tracking& tracking, std::string_view expected_account, std::string_view id,
                                      uint64_t revision, bool enabled, const std::vector<std::string>& perms);
// "access_floors" only when the map has an entry.
std::string link_cmd_owner_binding(const Tracking& tracking, std::string_view account_id,
                                   const std::map<std::string, uint64_t>& access_floors);
std::string link_cmd_request_shown(const Tracking& tracking, std::string_view req, std::string_view worker_generation,
                                   uint64_t received_us);

struct AnswerArgs {
  std::string req;
  bool accept = false;
  std::vector<std::string> perms;
  std::optional<bool> remember;
  std::optional<std::string> viewer_name;
};
std::string link_cmd_answer(const AnswerArgs& a);
std::string link_cmd_answer_tracked(const AnswerArgs& a, const Tracking& tracking);

// A fresh command id: 32 random bytes as 64 lower-case hex digits; and a random version-4 UUID text.
std::string link_command_id();
std::string link_uuid_v4();

}  // namespace quil::desktop
