#include "quil/agent/result.h"

#include "quil/base/base64.h"

namespace quil::agent {

std::string_view tool_error_code_name(ToolErrorCode code) { return json::Codec<ToolErrorCode>::name(code); }

json::Value tool_text_content(std::string text) {
  json::Value item = json::Object{};
  item.set("type", "text");
  item.set("text", std::move(text));
  return item;
}

json::Value tool_image_content(std::span<const uint8_t> picture, std::string mime_type) {
  json::Value item = json::Object{};
  item.set("type", "image");
  item.set("data", base64_encode(picture));
  item.set("mimeType", std::move(mime_type));
  return item;
}

json::Value tool_call_result(json::Array content, json::Value structured, bool is_error) {
  json::Value result = json::Object{};
  result.set("content", std::move(content));
  result.set("structuredContent", std::move(structured));
  result.set("isError", is_error);
  return result;
}

json::Value tool_error_result(ToolErrorCode code, std::string_view message) {
  const std::string_view name = tool_error_code_name(code);
  std::string text(name);
  text.append(": ").append(message);
  json::Value structured = json::Object{};
  structured.set("error", name);
  structured.set("message", message);
  return tool_call_result(json::Array{tool_text_content(std::move(text))}, std::move(structured), true);
}

}  // namespace quil::agent
