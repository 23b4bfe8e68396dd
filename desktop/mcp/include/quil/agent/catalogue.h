#pragma once
// The agent tool catalogue: the six tools offered to AI clients over the Model Context Protocol, in
// this fixed order: list_computers, open_session, act, upload_files, download_files, close_session.
// Each entry is an object of exactly five members:
//
//   {"annotations": {"openWorldHint": true, ...},   MCP tool annotations (readOnlyHint,
//                                                    destructiveHint, openWorldHint), booleans
//    "description": "...",                          the text for the agent
//    "inputSchema": {"properties": {...}, "required": [...], "type": "object"},
//    "name": "open_session",
//    "title": "Connect to a computer"}
//
// The catalogue is fixed data: no setting, account state or switch changes it. A bridge answers
// every tool listing ("tools/list") with tools_catalogue() as the "tools" array, unfiltered; its
// `tools` command prints json::pretty_text(tools_catalogue()). Objects are json::Values, so they are
// written with their members in ascending byte order of their names.
//
// The schemas publish the arguments that the tools read (tool_args.h in records/agent, action.h);
// where a record or a limit is narrower than the schema, the record or the limit decides.
#include <span>
#include <string_view>

#include "quil/base/json.h"

namespace quil::agent {

namespace json = quil::json;

// The tool names, in catalogue order.
inline constexpr std::string_view kToolListComputers = "list_computers";
inline constexpr std::string_view kToolOpenSession = "open_session";
inline constexpr std::string_view kToolAct = "act";
inline constexpr std::string_view kToolUploadFiles = "upload_files";
inline constexpr std::string_view kToolDownloadFiles = "download_files";
inline constexpr std::string_view kToolCloseSession = "close_session";

// The whole catalogue, built anew on every call (an array of six entries); any thread may call it.
json::Value tools_catalogue();

// One entry: {name, title, description, inputSchema {type "object", properties, required (the names
// in order, [] when none)}, annotations}.
json::Value tool_entry(std::string_view name, std::string_view title, std::string_view description,
                       json::Value properties, std::span<const std::string_view> required, json::Value annotations);

}  // namespace quil::agent
