#include "quil/desktop/lib/steps.h"

namespace quil::desktop {

std::optional<size_t> json_items_len(std::optional<json::Value> value) {
  if (!value) return std::nullopt;
  const json::Value* items = value->find("items");
  if (!items || !items->is_array()) return std::nullopt;
  return items->as_array().size();
}

std::optional<json::Value> json_items_copy(std::optional<json::Value> value) {
  if (!value) return std::nullopt;
  const json::Value* items = value->find("items");
  if (!items) return std::nullopt;
  return *items;
}

std::optional<std::string> mcp_download_origin_note(std::optional<std::string> failure) {
  if (!failure) return std::nullopt;
  return " download-origin marking failed: " + *failure;
}

}  // namespace quil::desktop
