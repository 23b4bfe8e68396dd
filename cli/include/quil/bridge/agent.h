#pragma once
// What the bridge uses of the agent tool catalogue and the agent-pipe records, under the one name
// `agent`: tools_catalogue, tool_error_result with ToolErrorCode, the line records and their
// sorting (reply_line_read, call_line_deserialize, cancel_line_text).
#include "quil/base/json.h"
#include "quil/bridge/agent_seam.h"

namespace quil::bridge {
namespace json = quil::json;
namespace agent = quil::bridge::seam;
}  // namespace quil::bridge
