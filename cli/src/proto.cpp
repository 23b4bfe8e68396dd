#include "quil/bridge/proto.h"

#include <algorithm>

#include "text.h"

namespace quil::bridge {
namespace {

constexpr std::string_view kMetaVersion = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kMetaClient = "io.modelcontextprotocol/clientInfo";
constexpr std::string_view kMetaServer = "io.modelcontextprotocol/serverInfo";
constexpr uint64_t kListTtlMs = 3600000;

json::Value supported_list() {
  json::Array a;
  for (auto v : kSupportedVersions) a.emplace_back(v);
  return a;
}

bool is_supported(std::string_view v) {
  return std::find(kSupportedVersions.begin(), kSupportedVersions.end(), v) != kSupportedVersions.end();
}

// A member of params, or none when params is no object or lacks it.
const json::Value* param(const json::Value& params, std::string_view key) { return params.find(key); }

outcome::Reply reply_error(const json::Value& id, int64_t code, std::string_view message,
                           std::optional<json::Value> data = std::nullopt) {
  return {proto_error_response(id, code, message, std::move(data))};
}

outcome::Reply unsupported(const json::Value& id, json::Value requested) {
  json::Value data;
  // The client's text comes back cut: an answer never grows with what was asked.
  if (requested.is_string()) requested = json::Value(json::echo_cut(requested.as_string()));
  data.set("requested", std::move(requested));
  data.set("supported", supported_list());
  return reply_error(id, kUnsupportedVersion, "Unsupported protocol version", std::move(data));
}

McpOutcome initialize(McpSession& session, const json::Value& id, const json::Value& params,
                      const McpServerContext& ctx) {
  const json::Value* asked = param(params, "protocolVersion");
  std::string negotiated(kFallbackVersion);
  if (asked && asked->is_string() && (asked->as_string() == "2025-11-25" || asked->as_string() == "2025-06-18"))
    negotiated = asked->as_string();
  session.protocol_version = negotiated;
  if (const json::Value* ci = param(params, "clientInfo"))
    if (auto client = proto_client_info(*ci)) session.client = std::move(*client);
  json::Value result;
  result.set("capabilities", json::Object{{"tools", json::Object{{"listChanged", false}}}});
  result.set("instructions", ctx.instructions);
  result.set("protocolVersion", negotiated);
  result.set("serverInfo", proto_server_info(ctx.version));
  return outcome::Reply{proto_result_response(id, negotiated, std::move(result), ctx.version)};
}

McpOutcome discover(McpSession& session, const json::Value& id, const json::Value& params,
                    const McpServerContext& ctx) {
  if (const json::Value* ci = proto_meta_get(params, kMetaClient))
    if (auto client = proto_client_info(*ci)) session.client = std::move(*client);
  json::Value result;
  result.set("cacheScope", "private");
  result.set("capabilities", json::Object{{"tools", json::Object{}}});
  result.set("instructions", ctx.instructions);
  result.set("supportedVersions", supported_list());
  result.set("ttlMs", kListTtlMs);
  return outcome::Reply{proto_result_response(id, kNewestVersion, std::move(result), ctx.version)};
}

}  // namespace

const json::Value* proto_meta_get(const json::Value& params, std::string_view key) {
  const json::Value* meta = params.find("_meta");
  return meta ? meta->find(key) : nullptr;
}

json::Value proto_server_info(std::string_view version) {
  json::Value v;
  v.set("name", "quilmar");
  v.set("title", "Quilmar");
  v.set("version", version);
  return v;
}

std::optional<ClientInfo> proto_client_info(const json::Value& v) {
  const json::Value* name = v.find("name");
  if (!name || !name->is_string()) return std::nullopt;
  std::string_view trimmed = text::trim(name->as_string());
  if (trimmed.empty()) return std::nullopt;
  ClientInfo c;
  c.name = std::string(text::first_code_points(trimmed, 64));
  if (const json::Value* ver = v.find("version"); ver && ver->is_string())
    c.version = std::string(text::first_code_points(ver->as_string(), 32));
  return c;
}

std::string proto_result_response(const json::Value& id, std::string_view protocol_version, json::Value result,
                                  std::string_view server_version) {
  if (protocol_version == kNewestVersion && result.is_object()) {
    result.set("resultType", "complete");
    result.set("_meta", json::Object{{std::string(kMetaServer), proto_server_info(server_version)}});
  }
  json::Value msg;
  msg.set("id", id);
  msg.set("jsonrpc", "2.0");
  msg.set("result", std::move(result));
  return json::compact_text(msg);
}

std::string proto_error_response(const json::Value& id, int64_t code, std::string_view message,
                                 std::optional<json::Value> data) {
  json::Value err;
  err.set("code", code);
  err.set("message", message);
  if (data) err.set("data", std::move(*data));
  json::Value msg;
  msg.set("error", std::move(err));
  msg.set("id", id);
  msg.set("jsonrpc", "2.0");
  return json::compact_text(msg);
}

std::string proto_too_large_response(const json::Value& id) {
  json::Value data;
  data.set("maxBytes", uint64_t{agent::kAgentCallLineMaxBytes});
  return proto_error_response(id, kInvalidRequest, "Request too large", std::move(data));
}

std::string proto_not_utf8_response(const json::Value& id) {
  json::Value data;
  data.set("reason", "the line is not valid UTF-8");
  return proto_error_response(id, kParseError, "Parse error", std::move(data));
}

namespace {
constexpr size_t kIdTextMax = 1024;
}

void LineIdScanner::value_end() {
  if (capture_ == Capture::value) found_ = std::move(value_);
  value_.clear();
  capture_ = Capture::none;
}

void LineIdScanner::feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (in_string_) {
      if (capture_ == Capture::value) {
        if (value_.size() >= kIdTextMax) capture_ = Capture::skip;
        else value_.push_back(c);
      }
      if (escape_) {
        escape_ = false;
        if (string_is_key_) key_.push_back('\\');  // an escaped key is never plainly "id"
        continue;
      }
      if (c == '\\') {
        escape_ = true;
        continue;
      }
      if (c == '"') {
        in_string_ = false;
        if (string_is_key_) capture_ = key_ == "id" ? Capture::wait_value : Capture::none;
        continue;
      }
      if (string_is_key_ && key_.size() < 3) key_.push_back(c);
      continue;
    }
    // A top-level value ends at the comma or brace after it.
    if (depth_ == 1 && (c == ',' || c == '}') && (capture_ == Capture::value || capture_ == Capture::skip))
      value_end();
    switch (c) {
      case '"':
        in_string_ = true;
        string_is_key_ = depth_ == 1 && expect_key_;
        expect_key_ = false;
        if (string_is_key_) key_.clear();
        if (depth_ == 1 && capture_ == Capture::wait_value) {
          capture_ = Capture::value;
          value_ = "\"";
        }
        break;
      case '{':
      case '[':
        if (depth_ == 1 && capture_ == Capture::wait_value) capture_ = Capture::skip;  // not an id
        ++depth_;
        if (depth_ == 1) expect_key_ = c == '{';
        break;
      case '}':
      case ']':
        if (depth_ > 0) --depth_;
        break;
      case ',':
        if (depth_ == 1) expect_key_ = true;
        break;
      case ':':
      case ' ':
      case '\t':
      case '\r':
      case '\n':
        break;
      default:
        if (depth_ == 1 && capture_ == Capture::wait_value) capture_ = Capture::value;
        if (depth_ == 1 && capture_ == Capture::value) {
          if (value_.size() >= kIdTextMax) capture_ = Capture::skip;
          else value_.push_back(c);
        }
        break;
    }
  }
}

json::Value LineIdScanner::id() const {
  if (found_.empty()) return json::Value();
  auto v = json::parse(found_);
  if (!v || !(v->is_string() || v->is_number())) return json::Value();
  return std::move(*v);
}

std::string proto_progress_notification(const json::Value& token, uint64_t progress, std::optional<uint64_t> total,
                                        std::string_view message) {
  json::Value params;
  params.set("progressToken", token);
  params.set("progress", progress);
  params.set("message", message);
  if (total) params.set("total", *total);
  json::Value msg;
  msg.set("jsonrpc", "2.0");
  msg.set("method", "notifications/progress");
  msg.set("params", std::move(params));
  return json::compact_text(msg);
}

McpOutcome proto_handle_line(McpSession& session, std::string_view line, const McpServerContext& ctx) {
  auto parsed = json::parse(line);
  if (!parsed) return reply_error(nullptr, kParseError, "Parse error");
  const json::Value& msg = *parsed;

  const json::Value* id = msg.find("id");
  static const json::Value kEmptyParams = json::Object{};
  const json::Value* p = msg.find("params");
  const json::Value& params = p ? *p : kEmptyParams;
  const json::Value* jsonrpc = msg.find("jsonrpc");
  const json::Value* method = msg.find("method");
  if (!jsonrpc || !jsonrpc->is_string() || jsonrpc->as_string() != "2.0" || !method || !method->is_string())
    return reply_error(id ? *id : json::Value(), kInvalidRequest, "Invalid Request");
  const std::string& m = method->as_string();

  if (!id) {
    if (m == "notifications/cancelled")
      if (const json::Value* req = param(params, "requestId")) return outcome::Cancel{*req};
    return outcome::Nothing{};
  }

  if (m == "initialize") return initialize(session, *id, params, ctx);
  if (m == "server/discover") return discover(session, *id, params, ctx);

  // Every other request is read under its own protocol version, settled before its method.
  std::string version;
  const json::Value* asked = proto_meta_get(params, kMetaVersion);
  if (asked && asked->is_string()) {
    if (!is_supported(asked->as_string())) return unsupported(*id, asked->as_string());
    version = asked->as_string();
  } else if (session.protocol_version) {
    version = *session.protocol_version;
  } else {
    return unsupported(*id, nullptr);
  }
  ClientInfo client = session.client;
  if (const json::Value* ci = proto_meta_get(params, kMetaClient))
    if (auto own = proto_client_info(*ci)) client = std::move(*own);

  if (m == "ping") return outcome::Reply{proto_result_response(*id, version, json::Object{}, ctx.version)};
  if (m == "tools/list") {
    json::Value result;
    result.set("tools", ctx.catalogue);
    result.set("ttlMs", kListTtlMs);
    result.set("cacheScope", "private");
    return outcome::Reply{proto_result_response(*id, version, std::move(result), ctx.version)};
  }
  if (m == "tools/call") {
    const json::Value* name = param(params, "name");
    if (!name || !name->is_string()) return reply_error(*id, kInvalidParams, "tools/call needs the tool's name");
    outcome::Call call;
    call.protocol_version = std::move(version);
    call.client = std::move(client);
    call.tool = name->as_string();
    call.id = *id;
    const json::Value* args = param(params, "arguments");
    call.arguments = args ? *args : json::Value(json::Object{});
    if (const json::Value* token = proto_meta_get(params, "progressToken")) call.progress_token = *token;
    return call;
  }
  return reply_error(*id, kMethodNotFound, "Method not found");
}

}  // namespace quil::bridge
