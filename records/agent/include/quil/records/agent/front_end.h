#pragma once
// The agent records that the desktop's web front end sends back as command arguments: the user's
// answer to an AI client's approval request, the outcome of opening a viewer tab for open_session,
// and the AI client that the set-up commands act on.
//
//   command                argument   record   reader
//   mcp_answer_approval    answer     Answer   invoke_arg_answer      "once", {"once": null}
//   mcp_open_result        result     OpenResult invoke_arg_open_result {"outcome":"session","session":"s-12","attached":false}
//   mcp_install, mcp_uninstall, mcp_install_preview
//                          client     Client   invoke_arg_ai_client   "codex", {"codex": null}
//
// A value that cannot be read fails the command before its body runs, with the shell's argument
// errors: "command mcp_answer_approval missing required key answer", or "invalid args `answer` for
// command `mcp_answer_approval`: " and the JSON reader's message (a found null named "unit value").
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "quil/agent/shared.h"
#include "quil/base/json.h"

namespace quil::agent {

namespace json = quil::json;

// Allow this AI client from now on, this time, or refuse it.
enum class Answer : uint8_t { always, once, deny };
constexpr auto json_enum(json::Tag<Answer>) { return json::enumeration<Answer>("always", "once", "deny"); }

// The outcome of an open request, tagged inside by "outcome".
namespace open_result {
struct Session {  // a viewer tab is connected for the agent
  std::string session;
  bool attached = false;  // true: an open tab was reused
  bool operator==(const Session&) const = default;
};
struct Waiting {  // the remote computer waits for its user to accept; the final outcome follows
  bool operator==(const Waiting&) const = default;
};
struct Failed {  // "not_found", "auth_wrong", "auth_required", a connection failure reason, "offline"
  std::string code;
  bool operator==(const Failed&) const = default;
};
constexpr auto json_record(json::Tag<Session>) {
  return json::record<Session>("OpenResult::Session", json::Unknown::skip,
                               json::field<&Session::session>("session"),
                               json::field<&Session::attached>("attached"))
      .struct_variant();
}
constexpr auto json_record(json::Tag<Waiting>) {
  return json::record<Waiting>("OpenResult::Waiting", json::Unknown::skip).struct_variant();
}
constexpr auto json_record(json::Tag<Failed>) {
  return json::record<Failed>("OpenResult::Failed", json::Unknown::skip, json::field<&Failed::code>("code"))
      .struct_variant();
}
}  // namespace open_result

using OpenResult = std::variant<open_result::Session, open_result::Waiting, open_result::Failed>;
namespace open_result {
constexpr auto json_union(json::Tag<OpenResult>) {
  return json::tagged_union<OpenResult>("outcome", "OpenResult", "session", "waiting", "failed");
}
}  // namespace open_result

// Reads one command argument by key from the command's argument object: a missing key fails with
// "command <command> missing required key <key>", a value that does not read with
// "invalid args `<key>` for command `<command>`: <message>". Errors name a found null "unit value".
template <typename T>
tl::expected<T, std::string> invoke_arg(const json::Value& args, std::string_view command, std::string_view key) {
  const json::Value* v = args.find(key);
  if (!v) {
    std::string e = "command ";
    e.append(command).append(" missing required key ").append(key);
    return tl::unexpected(std::move(e));
  }
  auto r = json::from_value<T>(*v, json::NullName::unit_value);
  if (!r) {
    std::string e = "invalid args `";
    e.append(key).append("` for command `").append(command).append("`: ").append(r.error().message());
    return tl::unexpected(std::move(e));
  }
  return std::move(*r);
}

// `answer` of mcp_answer_approval.
tl::expected<Answer, std::string> invoke_arg_answer(const json::Value& args,
                                                    std::string_view command = "mcp_answer_approval");
// `result` of mcp_open_result.
tl::expected<OpenResult, std::string> invoke_arg_open_result(const json::Value& args,
                                                             std::string_view command = "mcp_open_result");
// `client` of mcp_install, mcp_uninstall and mcp_install_preview.
tl::expected<Client, std::string> invoke_arg_ai_client(const json::Value& args, std::string_view command);

}  // namespace quil::agent
