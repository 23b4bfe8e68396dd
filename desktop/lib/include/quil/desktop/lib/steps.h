#pragma once
// Small conversion steps that the agent tools run in their own task on a JSON reply or an error: no
// lock, no blocking, and what they are given is theirs to release.
//
//   size_t n = json_items_len(json::parse(text) ? ... : std::nullopt).value_or(0);
//   json::Value items = json_items_copy(std::move(reply)).value_or(json::Array{});
//   text += mcp_download_origin_note(marking_failure).value_or("");
#include <cstddef>
#include <optional>
#include <string>

#include "quil/base/json.h"

namespace quil::desktop {

// The number of elements of the "items" array of an object; none for no value, no object, no "items",
// or an "items" that is not an array.
std::optional<size_t> json_items_len(std::optional<json::Value> value);
// The "items" member of an object, of any JSON type; none for no value, no object or no "items".
std::optional<json::Value> json_items_copy(std::optional<json::Value> value);
// " download-origin marking failed: " and the failure's description (one leading space, nothing after
// it); none when the marking did not fail.
std::optional<std::string> mcp_download_origin_note(std::optional<std::string> failure);

}  // namespace quil::desktop
