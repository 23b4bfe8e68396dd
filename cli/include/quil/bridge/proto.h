#pragma once
// The Model Context Protocol server's protocol layer: one received line in, one outcome out. It does
// no input or output itself: the --mcp loop reads the lines, writes the replies, forwards the calls
// to the desktop program and turns cancellations into cancel lines; the reader thread answers the
// forwarded calls with the builders below.
//
//   McpSession session;                                  // one per --mcp run
//   McpServerContext ctx{version, agent::tools_catalogue(), std::string(kInstructions)};
//   McpOutcome o = proto_handle_line(session, line, ctx);
//   if (auto* r = std::get_if<outcome::Reply>(&o)) write(r->text);
//
// Every message text is one line of compact JSON (objects with their members in ascending byte
// order of the keys), without the line feed.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quil/bridge/agent.h"

namespace quil::bridge {

// The supported protocol versions, newest first; initialize negotiates only the two older ones.
inline constexpr std::array<std::string_view, 3> kSupportedVersions = {"2026-07-28", "2025-11-25", "2025-06-18"};
inline constexpr std::string_view kNewestVersion = "2026-07-28";
inline constexpr std::string_view kFallbackVersion = "2025-11-25";

inline constexpr std::string_view kInstructions =
    "Quilmar lets you see and control the user's remote computers. Start with list_computers, then open_session, "
    "then act in batches; finish with close_session. Ask the user before anything irreversible, financial, sending "
    "messages or deleting.";

// JSON-RPC errors the handler answers with.
inline constexpr int64_t kParseError = -32700;
inline constexpr int64_t kInvalidRequest = -32600;
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
inline constexpr int64_t kUnsupportedVersion = -32022;

// The AI client's description: a trimmed name of 1 to 64 characters and a version of up to 32.
struct ClientInfo {
  std::string name;
  std::string version;
  bool operator==(const ClientInfo&) const = default;
};

struct McpServerContext {
  std::string version;  // the bridge's own version, reported as the server's
  json::Value catalogue;
  std::string instructions;
};

struct McpSession {
  ClientInfo client;                            // empty until the client describes itself
  std::optional<std::string> protocol_version;  // set by initialize
};

namespace outcome {
// A finished message to write as one line.
struct Reply {
  std::string text;
};
// A tool call to forward to the desktop program; answered later.
struct Call {
  std::string protocol_version;
  ClientInfo client;
  std::string tool;
  json::Value id;
  json::Value arguments;
  std::optional<json::Value> progress_token;
};
// The client cancelled the request with this id.
struct Cancel {
  json::Value request_id;
};
struct Nothing {};
}  // namespace outcome

using McpOutcome = std::variant<outcome::Reply, outcome::Call, outcome::Cancel, outcome::Nothing>;

// Handles one line of standard input (without its line end).
McpOutcome proto_handle_line(McpSession& session, std::string_view line, const McpServerContext& ctx);

// The answer to a line of standard input longer than agent::kAgentCallLineMaxBytes, which is read
// past and never parsed whole; `id` is the request's as LineIdScanner read it (null when it could not):
// {"error":{"code":-32600,"data":{"maxBytes":2097152},"message":"Request too large"},"id":7,"jsonrpc":"2.0"}
std::string proto_too_large_response(const json::Value& id = json::Value());
// The answer to a line that is not UTF-8: -32700 "Parse error" with the id where it can be read, so
// that a caller waiting for that id hears of it.
std::string proto_not_utf8_response(const json::Value& id = json::Value());

// Finds a request's top-level "id" in a line fed piece by piece, without keeping the line: for the
// lines that are never parsed whole (too long, or not UTF-8). Only a number or a string of at most
// 1024 bytes counts; bytes inside strings are taken as they come (UTF-8 or not).
//
//   LineIdScanner s;  s.feed(R"({"method":"tools/call","params":{"id":1},)");  s.feed(R"("id":"a7"})");
//   s.id();  // "a7"
class LineIdScanner {
public:
  void feed(std::string_view bytes);
  // The last top-level "id" read whole, or null.
  json::Value id() const;

private:
  void value_end();
  int depth_ = 0;
  bool in_string_ = false, escape_ = false;
  bool expect_key_ = false, string_is_key_ = false;
  std::string key_;
  enum class Capture : uint8_t { none, wait_value, value, skip } capture_ = Capture::none;
  std::string value_;
  std::string found_;
};

// {"id","jsonrpc":"2.0","result"}; under the newest version an object result also gets
// "resultType":"complete" and "_meta" with the server's description.
std::string proto_result_response(const json::Value& id, std::string_view protocol_version, json::Value result,
                                  std::string_view server_version);
// {"error":{"code","data"?,"message"},"id","jsonrpc":"2.0"}
std::string proto_error_response(const json::Value& id, int64_t code, std::string_view message,
                                 std::optional<json::Value> data = std::nullopt);
// {"jsonrpc":"2.0","method":"notifications/progress","params":{"message","progress","progressToken","total"?}}
std::string proto_progress_notification(const json::Value& token, uint64_t progress, std::optional<uint64_t> total,
                                        std::string_view message);
// {"name":"quilmar","title":"Quilmar","version"}
json::Value proto_server_info(std::string_view version);
// The client's description, or none when the value is no object with a non-blank string "name".
std::optional<ClientInfo> proto_client_info(const json::Value& v);
// params["_meta"][key], or none.
const json::Value* proto_meta_get(const json::Value& params, std::string_view key);

}  // namespace quil::bridge
