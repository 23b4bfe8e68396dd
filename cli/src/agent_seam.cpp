#include "quil/bridge/agent_seam.h"

namespace quil::bridge::seam {

json::Value tools_catalogue() {
  json::Array tools;
  for (const char* name :
       {"list_computers", "open_session", "act", "upload_files", "download_files", "close_session"}) {
    json::Value t;
    t.set("name", name);
    t.set("description", name);
    t.set("inputSchema", json::Object{{"type", "object"}});
    tools.push_back(std::move(t));
  }
  return tools;
}

json::Value tool_error_result(ToolErrorCode code, std::string_view message) {
  std::string name = code == ToolErrorCode::disabled ? "disabled" : "session_closed";
  json::Value item;
  item.set("type", "text");
  item.set("text", name + ": " + std::string(message));
  json::Value structured;
  structured.set("error", name);
  structured.set("message", message);
  json::Value r;
  r.set("content", json::Array{std::move(item)});
  r.set("structuredContent", std::move(structured));
  r.set("isError", true);
  return r;
}

std::string cancel_line_text(uint64_t id) { return "{\"cancel\":" + std::to_string(id) + "}"; }
std::string error_line_text() { return "{\"error\":\"not a call\"}"; }

std::optional<ReplyLine> reply_line_read(std::string_view line) {
  auto v = json::parse(line);
  if (!v) return std::nullopt;
  auto as = [&]<typename T>(json::Tag<T>) -> std::optional<ReplyLine> {
    auto r = json::from_value<T>(*v);
    if (!r) return std::nullopt;
    return ReplyLine(std::move(*r));
  };
  if (v->find("quilmar")) return as(json::Tag<Hello>{});
  if (v->find("progress")) return as(json::Tag<ProgressLine>{});
  if (v->is_object() || v->is_array()) return as(json::Tag<ResultLine>{});
  return std::nullopt;
}

std::optional<RequestLine> call_line_deserialize(std::string_view line) {
  auto v = json::parse(line);
  if (!v) return std::nullopt;
  if (const json::Value* c = v->find("cancel"); c && c->is_u64()) return RequestLine(CancelLine{c->as_u64()});
  auto r = json::from_value<CallLine>(*v);
  if (!r) return std::nullopt;
  return RequestLine(std::move(*r));
}

}  // namespace quil::bridge::seam
