#pragma once
// The lines the bridge writes on the agent pipe and the sorting of the lines it reads there. The
// records themselves (Hello, CallLine, ClientLine, ProgressLine, ResultLine) belong to the agent
// records; a line is one compact JSON value and one "\n".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quil/bridge/agent.h"

namespace quil::bridge {

// The compact text of a call line, members in the order id, call, args, client, progress (null when
// there is no token); the client's cwd is left out when unknown. Without the newline.
std::string call_line_serialize(const agent::CallLine& line);

// {"cancel":id}, without the newline.
std::string cancel_line_serialize(uint64_t id);

// One line from the desktop program: a Hello, a ProgressLine, a ResultLine, or none when the line
// cannot be read (the reason is dropped: the bridge skips such lines).
std::optional<agent::ReplyLine> reply_line_deserialize(std::string_view line);

}  // namespace quil::bridge
