#pragma once
// The argument records of the agent tools: the `args` of a CallLine (pipe.h) read into one record
// per tool. Reading checks shape and types only; ranges and counts are checked afterwards (the
// actions by act_validate_actions, validate.h; the files tools' paths by their handler).
//
//   tool             record         parse (record, or the finished bad_request refusal result)
//   act              ActArgs        act_args_parse
//   open_session     OpenArgs       open_args_parse
//   close_session    SessionArg     session_arg_parse
//   upload_files     UploadArgs     upload_args_parse
//   download_files   DownloadArgs   download_args_parse
//   list_computers   (none: its arguments are ignored)
//
// Each record reads from a JSON object (exact, case-sensitive keys; unknown keys skipped; a type error
// met while visiting the members in key order comes before the check of missing members) or from a
// JSON array of its members in declaration order, where only the last, defaulted member may be left
// off. Anything else is refused: "invalid type: string \"s1\", expected struct SessionArg".
// Presence: required (absent or null refused), optional (absent or null: none), defaulted (absent:
// the default; null refused). A found null is named "unit value" in these errors.
//
// A refusal is the tool result of tool_error_result(bad_request, message) (result.h):
//   "bad_request: missing field `session`", structuredContent {"error":"bad_request","message":...}
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "quil/agent/action.h"
#include "quil/agent/result.h"
#include "quil/base/json.h"

namespace quil::agent {

namespace json = quil::json;

// When an act result carries a screenshot: auto (when the batch changed the screen), always, never.
// Read from "never" or {"never": null}.
enum class ShotMode : uint8_t { auto_, always, never };
constexpr auto json_enum(json::Tag<ShotMode>) { return json::enumeration<ShotMode>("auto", "always", "never"); }

struct ActArgs {
  std::string session;                   // required: the session id open_session gave
  std::vector<Action> actions;           // required: the steps, in order (any number at reading)
  ShotMode screenshot = ShotMode::auto_;  // defaulted
  bool operator==(const ActArgs&) const = default;
};
constexpr auto json_record(json::Tag<ActArgs>) {
  return json::record<ActArgs>("ActArgs", json::Unknown::skip, json::field<&ActArgs::session>("session"),
                               json::field<&ActArgs::actions, ActionList>("actions"),
                               json::field<&ActArgs::screenshot>("screenshot").dflt());
}

struct OpenArgs {
  std::string computer;  // required: a computer's id, or its name, as list_computers gives them
  bool relay = false;    // defaulted; handed on to the open-session handler
  bool operator==(const OpenArgs&) const = default;
};
constexpr auto json_record(json::Tag<OpenArgs>) {
  return json::record<OpenArgs>("OpenArgs", json::Unknown::skip, json::field<&OpenArgs::computer>("computer"),
                                json::field<&OpenArgs::relay>("relay").dflt());
}

// A bare JSON string is not a SessionArg: the arguments are an object (or a one-element array).
struct SessionArg {
  std::string session;
  bool operator==(const SessionArg&) const = default;
};
constexpr auto json_record(json::Tag<SessionArg>) {
  return json::record<SessionArg>("SessionArg", json::Unknown::skip, json::field<&SessionArg::session>("session"));
}

struct UploadArgs {
  std::string session;
  std::optional<std::vector<std::string>> paths;  // local files or folders to send
  std::optional<Point> drop_at;                   // none: the files become the remote clipboard
  std::optional<std::string> transfer;            // a running transfer to wait for
  bool cancel = false;                            // defaulted: cancel that transfer
  bool operator==(const UploadArgs&) const = default;
};
constexpr auto json_record(json::Tag<UploadArgs>) {
  return json::record<UploadArgs>("UploadArgs", json::Unknown::skip, json::field<&UploadArgs::session>("session"),
                                  json::field<&UploadArgs::paths>("paths"),
                                  json::field<&UploadArgs::drop_at>("drop_at"),
                                  json::field<&UploadArgs::transfer>("transfer"),
                                  json::field<&UploadArgs::cancel>("cancel").dflt());
}

struct DownloadArgs {
  std::string session;
  std::optional<std::string> to;        // a subfolder's name for the received files
  std::optional<std::string> transfer;  // a running transfer to wait for
  bool cancel = false;                  // defaulted
  bool operator==(const DownloadArgs&) const = default;
};
constexpr auto json_record(json::Tag<DownloadArgs>) {
  return json::record<DownloadArgs>("DownloadArgs", json::Unknown::skip,
                                    json::field<&DownloadArgs::session>("session"),
                                    json::field<&DownloadArgs::to>("to"),
                                    json::field<&DownloadArgs::transfer>("transfer"),
                                    json::field<&DownloadArgs::cancel>("cancel").dflt());
}

// Reads one of the records above (or a ShotMode) from a tool call's arguments, giving the JSON
// reader's error ("unit value" for a found null).
template <typename T>
tl::expected<T, json::Error> tool_args_read(const json::Value& args) {
  return json::from_value<T>(args, json::NullName::unit_value);
}

// The record, or the refusal result to hand back to the agent as it is: tool_error_result with
// bad_request and the reader's message. `args` is read without being changed.
template <typename T>
tl::expected<T, json::Value> tool_args_parse(const json::Value& args) {
  auto r = tool_args_read<T>(args);
  if (!r) return tl::unexpected(tool_error_result(ToolErrorCode::bad_request, r.error().message()));
  return std::move(*r);
}

inline tl::expected<ActArgs, json::Value> act_args_parse(const json::Value& a) { return tool_args_parse<ActArgs>(a); }
inline tl::expected<OpenArgs, json::Value> open_args_parse(const json::Value& a) {
  return tool_args_parse<OpenArgs>(a);
}
inline tl::expected<SessionArg, json::Value> session_arg_parse(const json::Value& a) {
  return tool_args_parse<SessionArg>(a);
}
inline tl::expected<UploadArgs, json::Value> upload_args_parse(const json::Value& a) {
  return tool_args_parse<UploadArgs>(a);
}
inline tl::expected<DownloadArgs, json::Value> download_args_parse(const json::Value& a) {
  return tool_args_parse<DownloadArgs>(a);
}
inline tl::expected<ShotMode, json::Error> shot_mode_deserialize(const json::Value& v) {
  return tool_args_read<ShotMode>(v);
}

// One computer that the agent server may offer, as the front end's `mcp_catalog` command hands them
// over in its argument `computers` (a JSON array of these, object or array form). Errors here are
// the front end's and name a null "null".
struct CatalogEntry {
  std::string id;
  std::string name;
  std::string os;
  bool operator==(const CatalogEntry&) const = default;
};
constexpr auto json_record(json::Tag<CatalogEntry>) {
  return json::record<CatalogEntry>("CatalogEntry", json::Unknown::skip, json::field<&CatalogEntry::id>("id"),
                                    json::field<&CatalogEntry::name>("name"), json::field<&CatalogEntry::os>("os"));
}
tl::expected<std::vector<CatalogEntry>, json::Error> catalog_entries_read(const json::Value& computers);

}  // namespace quil::agent
