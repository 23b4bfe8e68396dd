#pragma once
// What the bridge uses of the agent tool catalogue and the agent-pipe records, under the one name
// `agent`: tools_catalogue, tool_error_result with ToolErrorCode, the line records and their
// sorting (reply_line_read, cancel_line_text; the desktop's side: call_line_deserialize).
#include "quil/agent/catalogue.h"
#include "quil/agent/result.h"
#include "quil/base/json.h"
#include "quil/records/agent/pipe.h"

namespace quil::bridge {
namespace json = quil::json;
namespace agent = quil::agent;
}  // namespace quil::bridge
