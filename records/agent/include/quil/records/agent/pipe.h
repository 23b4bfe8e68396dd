#pragma once
// The lines of the agent pipe between the command-line bridge and the desktop. Every line is one
// JSON value written compact (so it never holds a line break), followed by "\n".
//
//   desktop -> bridge   Hello         {"quilmar":1,"version":"0.1.0"}      first line of every connection
//                       ProgressLine  {"progress":<token>,"done":2,"total":null,"message":"..."}
//                       ResultLine    {"id":7,"result":<tool call result, result.h>}
//                       error line    {"error":"not a call"}              answer to an unreadable line
//   bridge -> desktop   CallLine      {"id":7,"call":"act","args":{...},
//                                      "client":{"name":"claude","version":"1.2"[,"cwd":"/home/u"]},
//                                      "progress":<token or null>}
//                       cancel line   {"cancel":7}                        stops the running call 7
//
// Writing: json::to_text(line) gives the members in declaration order: all of them, except `cwd`,
// which is left out when none (`progress` and `total` are written null when none).
// Reading: the lines carry no kind tag. The bridge sorts the desktop's lines with reply_line_read
// (an object with `quilmar` is a Hello, else one with `progress` a ProgressLine, else a ResultLine);
// the desktop sorts the bridge's lines with call_line_deserialize (an object whose `cancel` is an
// unsigned integer is a cancel line, anything else a CallLine). Each record also reads from a JSON
// array of its members in declaration order; unknown members are skipped everywhere.
//
// The bridge side, in short:
//   connect; read lines; skip Hello and lines that reply_line_read refuses;
//   per tool call write json::to_text(CallLine{id, tool name, arguments (json::Object{} when the AI
//     client gave none), {client name, client version, working folder or none}, progress token or
//     none}) + "\n";
//   ProgressLine: forward as an MCP progress notification (its `progress` is the call's token);
//   ResultLine with the call's id: its `result` is the MCP tool result (result.h);
//   to stop a call: cancel_line_text(id) + "\n".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "quil/base/json.h"

namespace quil::agent {

namespace json = quil::json;

// The protocol number the desktop writes in its Hello.
inline constexpr uint32_t kAgentProtocol = 1;

// The longest lines that are read, in bytes before the line feed, so that what one side sends
// never decides how much memory the other takes (reading JSON costs many times the text's size).
// A longer line is read past without being kept and counts as one unreadable line; the next line
// is read as usual.
//
// A call: the MCP messages quilmar-cli reads from its AI client, and the call lines the agent
// server reads. The largest legitimate call is an act batch holding a clipboard_write of 1 MB of
// text, which stays below 8 MiB even when every character of the text is written as a six-byte \u
// escape (upload_files with 100 paths is some 400 KB); reading the worst JSON of that length takes
// well under a gigabyte, and nothing longer is ever kept. quilmar-cli answers a longer MCP message
// with the JSON-RPC error "Request too large"; the agent server answers a longer line "not a call".
inline constexpr size_t kAgentCallLineMaxBytes = size_t{8} << 20;
// The agent server's name for the same limit.
inline constexpr size_t kMaxAgentLineBytes = kAgentCallLineMaxBytes;
// A line of the agent server to the bridge: a result carries pictures, each at most 16 MiB (about
// 22.4 MB in base64). The agent server never writes a longer line: it answers with a tool error in
// place of a result that would not fit.
inline constexpr size_t kAgentReplyLineMaxBytes = size_t{64} << 20;

// The desktop's greeting. Nobody compares either member with anything.
struct Hello {
  uint32_t quilmar = kAgentProtocol;  // protocol number
  std::string version;                // the desktop's own version text
  bool operator==(const Hello&) const = default;
};
constexpr auto json_record(json::Tag<Hello>) {
  return json::record<Hello>("Hello", json::Unknown::skip, json::field<&Hello::quilmar>("quilmar"),
                             json::field<&Hello::version>("version"));
}

// Who makes a call: the AI client's name and version from its self-description, and the bridge's
// working folder when it can be read.
struct ClientLine {
  std::string name;
  std::string version;
  std::optional<std::string> cwd;  // left out when none; an array of two elements reads as none
  bool operator==(const ClientLine&) const = default;
};
constexpr auto json_record(json::Tag<ClientLine>) {
  return json::record<ClientLine>("ClientLine", json::Unknown::skip, json::field<&ClientLine::name>("name"),
                                  json::field<&ClientLine::version>("version"),
                                  json::field<&ClientLine::cwd>("cwd").dflt().omit_none());
}

// One tool call.
struct CallLine {
  uint64_t id = 0;                        // chosen by the bridge; the ResultLine and a cancel carry it
  std::string call;                       // the tool's name
  json::Value args;                       // the tool's arguments; null is a value ({} when none given)
  ClientLine client;
  std::optional<json::Value> progress;    // the caller's progress token; none: no progress wanted
  bool operator==(const CallLine&) const = default;
};
constexpr auto json_record(json::Tag<CallLine>) {
  return json::record<CallLine>("CallLine", json::Unknown::skip, json::field<&CallLine::id>("id"),
                                json::field<&CallLine::call>("call"), json::field<&CallLine::args>("args"),
                                json::field<&CallLine::client>("client"),
                                json::field<&CallLine::progress>("progress"));
}

// Progress of a running call that carried a progress token.
struct ProgressLine {
  json::Value progress;         // a copy of the CallLine's token
  uint64_t done = 0;
  std::optional<uint64_t> total;
  std::string message;          // the current step
  bool operator==(const ProgressLine&) const = default;
};
constexpr auto json_record(json::Tag<ProgressLine>) {
  return json::record<ProgressLine>("ProgressLine", json::Unknown::skip,
                                    json::field<&ProgressLine::progress>("progress"),
                                    json::field<&ProgressLine::done>("done"),
                                    json::field<&ProgressLine::total>("total"),
                                    json::field<&ProgressLine::message>("message"));
}

// The answer to a call: its id and the tool call result object.
struct ResultLine {
  uint64_t id = 0;
  json::Value result;  // null is a value
  bool operator==(const ResultLine&) const = default;
};
constexpr auto json_record(json::Tag<ResultLine>) {
  return json::record<ResultLine>("ResultLine", json::Unknown::skip, json::field<&ResultLine::id>("id"),
                                  json::field<&ResultLine::result>("result"));
}

// The bridge's request to stop the running call with this id.
struct CancelLine {
  uint64_t id = 0;
  bool operator==(const CancelLine&) const = default;
};

// {"cancel":id}
std::string cancel_line_text(uint64_t id);
// {"error":"not a call"}: the desktop's answer to a line that is not a call.
std::string error_line_text();

// A line from the desktop, as the bridge sorts it; none when the line is not JSON or does not read
// as the record its keys say (the bridge skips such lines).
using ReplyLine = std::variant<Hello, ProgressLine, ResultLine>;
std::optional<ReplyLine> reply_line_read(std::string_view line);
// The same, from a parsed value, with the reading error.
tl::expected<ReplyLine, json::Error> reply_line_from_value(const json::Value& v);

// A line from the bridge, as the desktop sorts it; none when the line is unreadable (the desktop
// answers error_line_text() and goes on reading).
using RequestLine = std::variant<CallLine, CancelLine>;
std::optional<RequestLine> call_line_deserialize(std::string_view line);
tl::expected<RequestLine, json::Error> request_line_from_value(const json::Value& v);

}  // namespace quil::agent
