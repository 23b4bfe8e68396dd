#pragma once
// Small forms that several desktop records share.
//
//   ConnPath        "direct" or "relay": the `path` of the session report sent to the account server
//   AiClientStatus  one AI client in the result of mcp_clients: {"client":"codex","found":true,"connected":false}
//   SetupStep       one step of mcp_install / mcp_uninstall / mcp_install_preview, tagged by "kind":
//                     {"kind":"file","path":..,"after":..}
//                     {"kind":"command","program":..,"args":[..]}
//                     {"kind":"skill","to":..}
//   Policy          "policy.json", the AI agents' access policy, written pretty (two spaces):
//                     enabled, clients (ClientRecord: name, path, at), allowed, upload_roots,
//                     download_dir (null when none), full_log; every member defaults
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "quil/agent/shared.h"
#include "quil/base/json.h"
#include "quil/records/account/host_files.h"

namespace quil::records {

enum class ConnPath : uint8_t { direct, relay };
constexpr auto json_enum(json::Tag<ConnPath>) { return json::enumeration<ConnPath>("direct", "relay"); }

using agent::Client;

struct AiClientStatus {
  Client client = Client::claude_code;
  bool found = false;      // the client is installed here
  bool connected = false;  // the bridge is set up in it
  bool operator==(const AiClientStatus&) const = default;
};
constexpr auto json_record(json::Tag<AiClientStatus>) {
  return json::record<AiClientStatus>("AiClientStatus", json::Unknown::skip,
                                      json::field<&AiClientStatus::client>("client"),
                                      json::field<&AiClientStatus::found>("found"),
                                      json::field<&AiClientStatus::connected>("connected"));
}

namespace setup_step {
struct File {  // a configuration file written
  std::string path;
  std::string after;  // its content afterwards
  bool operator==(const File&) const = default;
};
struct Command {  // a program run
  std::string program;
  std::vector<std::string> args;
  bool operator==(const Command&) const = default;
};
struct Skill {  // a skill folder placed
  std::string to;
  bool operator==(const Skill&) const = default;
};
constexpr auto json_record(json::Tag<File>) {
  return json::record<File>("SetupStep::File", json::Unknown::skip, json::field<&File::path>("path"),
                            json::field<&File::after>("after"))
      .struct_variant();
}
constexpr auto json_record(json::Tag<Command>) {
  return json::record<Command>("SetupStep::Command", json::Unknown::skip, json::field<&Command::program>("program"),
                               json::field<&Command::args>("args"))
      .struct_variant();
}
constexpr auto json_record(json::Tag<Skill>) {
  return json::record<Skill>("SetupStep::Skill", json::Unknown::skip, json::field<&Skill::to>("to"))
      .struct_variant();
}
}  // namespace setup_step

using SetupStep = std::variant<setup_step::File, setup_step::Command, setup_step::Skill>;
namespace setup_step {
constexpr auto json_union(json::Tag<SetupStep>) {
  return json::tagged_union<SetupStep>("kind", "SetupStep", "file", "command", "skill");
}
}  // namespace setup_step

// "policy.json" is the account records' Policy with its ClientRecord: one definition for both.
using account::ClientRecord;
using account::Policy;

// The text of "policy.json": pretty, members in declaration order, download_dir null when none.
inline std::string policy_to_text(const Policy& p) { return account::agent_policy_to_json(p); }
// Reads "policy.json"; the caller falls back to Policy{} on an error.
inline tl::expected<Policy, json::Error> policy_from_text(std::string_view text) {
  return account::agent_policy_from_json(text);
}

}  // namespace quil::records
