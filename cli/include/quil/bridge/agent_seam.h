#pragma once
// STAND-IN, to be replaced by the agent catalogue library and the agent-pipe records once they are
// in the tree: the few things the bridge takes from them, with the same names and shapes, so that
// the switch is a change of includes and of the alias `agent` below. Nothing else lives here.
//   - the tool catalogue (a placeholder list of the six tool names, without their texts)
//   - tool_error_result for the two codes the bridge gives
//   - the records of the agent pipe's lines and the sorting of the desktop's lines
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quil/base/json.h"

namespace quil::bridge::seam {

namespace json = quil::json;

json::Value tools_catalogue();

enum class ToolErrorCode : uint8_t { disabled, session_closed };
json::Value tool_error_result(ToolErrorCode code, std::string_view message);

struct Hello {
  uint32_t quilmar = 1;
  std::string version;
};
constexpr auto json_record(json::Tag<Hello>) {
  return json::record<Hello>("Hello", json::Unknown::skip, json::field<&Hello::quilmar>("quilmar"),
                             json::field<&Hello::version>("version"));
}

struct ClientLine {
  std::string name;
  std::string version;
  std::optional<std::string> cwd;
};
constexpr auto json_record(json::Tag<ClientLine>) {
  return json::record<ClientLine>("ClientLine", json::Unknown::skip, json::field<&ClientLine::name>("name"),
                                  json::field<&ClientLine::version>("version"),
                                  json::field<&ClientLine::cwd>("cwd").dflt().omit_none());
}

struct CallLine {
  uint64_t id = 0;
  std::string call;
  json::Value args;
  ClientLine client;
  std::optional<json::Value> progress;
};
constexpr auto json_record(json::Tag<CallLine>) {
  return json::record<CallLine>("CallLine", json::Unknown::skip, json::field<&CallLine::id>("id"),
                                json::field<&CallLine::call>("call"), json::field<&CallLine::args>("args"),
                                json::field<&CallLine::client>("client"),
                                json::field<&CallLine::progress>("progress"));
}

struct ProgressLine {
  json::Value progress;
  uint64_t done = 0;
  std::optional<uint64_t> total;
  std::string message;
};
constexpr auto json_record(json::Tag<ProgressLine>) {
  return json::record<ProgressLine>("ProgressLine", json::Unknown::skip,
                                    json::field<&ProgressLine::progress>("progress"),
                                    json::field<&ProgressLine::done>("done"),
                                    json::field<&ProgressLine::total>("total"),
                                    json::field<&ProgressLine::message>("message"));
}

struct ResultLine {
  uint64_t id = 0;
  json::Value result;
};
constexpr auto json_record(json::Tag<ResultLine>) {
  return json::record<ResultLine>("ResultLine", json::Unknown::skip, json::field<&ResultLine::id>("id"),
                                  json::field<&ResultLine::result>("result"));
}

struct CancelLine {
  uint64_t id = 0;
};

std::string cancel_line_text(uint64_t id);
std::string error_line_text();

using ReplyLine = std::variant<Hello, ProgressLine, ResultLine>;
std::optional<ReplyLine> reply_line_read(std::string_view line);

using RequestLine = std::variant<CallLine, CancelLine>;
std::optional<RequestLine> call_line_deserialize(std::string_view line);

}  // namespace quil::bridge::seam
