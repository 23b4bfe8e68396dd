#pragma once
// Tool call results, as every agent tool answers: a list of content items for the agent to read, a
// structured value for programs, and isError. A refused or failed call is such a result with
// isError true and one code of ToolErrorCode, never a protocol error.
//
//   tool_error_result(ToolErrorCode::bad_request, "missing field `session`")
//     -> {"content":[{"text":"bad_request: missing field `session`","type":"text"}],
//         "isError":true,"structuredContent":{"error":"bad_request","message":"missing field `session`"}}
//
// Every value here is a json::Value, so its objects are written with their members in ascending byte
// order of their names. None of these operations fails.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quil/base/json.h"

namespace quil::agent {

namespace json = quil::json;

// The closed list of refusal codes, in this fixed order; also the codes of the per-action outcomes
// in the results of `act`. Each is written as its snake_case name (tool_error_code_name).
enum class ToolErrorCode : uint8_t {
  disabled,             // AI agents are off in the app, or the bridge cannot reach the app
  not_approved,         // the user has not allowed this AI client
  not_allowed,          // the computer has no AI access turned on
  not_found,            // no computer matches the request
  offline,              // the computer could not be reached
  signed_out,           // the app has no list of the user's computers
  consent_denied,       // the person at the remote computer declined
  consent_timeout,      // nobody at the remote computer accepted in time
  agent_disabled,       // a setting on the remote computer keeps AI agents out
  host_outdated,        // the app on the remote computer has no AI agent support
  busy,                 // the session is taken
  too_many_sessions,    // the agent already holds as many sessions as allowed
  paused_by_human,      // the user took control and has not given it back
  stopped,              // the session was stopped
  blocked_app,          // the application in front is one agents may not use
  clipboard_disabled,   // clipboard use is not allowed in this session
  files_disabled,       // the remote computer does not take or give files in this session
  clipboard_not_fresh,  // the remote clipboard holds what was copied before the agent took control
  no_files,             // the remote clipboard holds no files
  path_not_allowed,     // a local path lies outside the folders the user allows
  disk_full,            // too little free space to receive the files
  transfer_failed,      // a file transfer failed
  rate_limited,         // more than 10 actions a second
  wrong_window,         // the window in front is not the one the action named
  delete_blocked,       // a delete key where deleting is refused without the user's request
  stale_ref,            // an element number from an earlier inspection no longer holds
  unexpected_focus,     // the action did not change the box it was to change
  host_not_responding,  // the remote computer did not confirm or answer in time
  layout_not_switched,  // the keyboard layout stayed as it was
  layout_unavailable,   // the remote computer cannot tell or switch its keyboard layout
  text_mismatch,        // after typing, the field does not hold what was meant
  field_not_empty,      // typing into a one-line field that holds unselected text
  session_closed,       // the session or the connection to the app is over
  bad_request,          // the arguments could not be read or break a limit
};
inline constexpr size_t kToolErrorCodes = 34;

std::string_view tool_error_code_name(ToolErrorCode code);

// The codec's table, for records that carry a code (the act runner's per-action outcomes).
constexpr auto json_enum(json::Tag<ToolErrorCode>) {
  return json::enumeration<ToolErrorCode>(
      "disabled", "not_approved", "not_allowed", "not_found", "offline", "signed_out", "consent_denied",
      "consent_timeout", "agent_disabled", "host_outdated", "busy", "too_many_sessions", "paused_by_human", "stopped",
      "blocked_app", "clipboard_disabled", "files_disabled", "clipboard_not_fresh", "no_files", "path_not_allowed",
      "disk_full", "transfer_failed", "rate_limited", "wrong_window", "delete_blocked", "stale_ref",
      "unexpected_focus", "host_not_responding", "layout_not_switched", "layout_unavailable", "text_mismatch",
      "field_not_empty", "session_closed", "bad_request");
}

// {"text": text, "type": "text"}
json::Value tool_text_content(std::string text);
// {"data": standard padded base64 of the bytes, "mimeType": mime_type, "type": "image"}
json::Value tool_image_content(std::span<const uint8_t> picture, std::string mime_type);
// {"content": content, "isError": is_error, "structuredContent": structured}: all three, always.
json::Value tool_call_result(json::Array content, json::Value structured, bool is_error);
// The refusal of a whole call: one text item "{code}: {message}", structuredContent
// {"error": code, "message": message}, isError true.
json::Value tool_error_result(ToolErrorCode code, std::string_view message);

}  // namespace quil::agent
