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

// One AI client the user approved for good.
struct ClientRecord {
  std::string name;
  std::string path;  // its program
  std::string at;    // local "YYYY-MM-DD HH.MM.SS" of the approval; any text is read
  bool operator==(const ClientRecord&) const = default;
};
constexpr auto json_record(json::Tag<ClientRecord>) {
  return json::record<ClientRecord>("ClientRecord", json::Unknown::skip, json::field<&ClientRecord::name>("name"),
                                    json::field<&ClientRecord::path>("path"), json::field<&ClientRecord::at>("at"));
}

struct Policy {
  bool enabled = false;
  std::vector<ClientRecord> clients;
  std::vector<std::string> allowed;       // computer ids agents may reach
  std::vector<std::string> upload_roots;  // folders added for uploads
  std::optional<std::string> download_dir;
  bool full_log = false;
  bool operator==(const Policy&) const = default;
};
constexpr auto json_record(json::Tag<Policy>) {
  return json::record<Policy>("Policy", json::Unknown::skip, json::field<&Policy::enabled>("enabled").dflt(),
                              json::field<&Policy::clients>("clients").dflt(),
                              json::field<&Policy::allowed>("allowed").dflt(),
                              json::field<&Policy::upload_roots>("upload_roots").dflt(),
                              json::field<&Policy::download_dir>("download_dir").dflt(),
                              json::field<&Policy::full_log>("full_log").dflt());
}

// The text of "policy.json": pretty, members in declaration order, download_dir null when none.
std::string policy_to_text(const Policy& p);
// Reads "policy.json"; the caller falls back to Policy{} on an error.
tl::expected<Policy, json::Error> policy_from_text(std::string_view text);

}  // namespace quil::records
