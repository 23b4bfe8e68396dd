#include "quil/bridge/lines.h"

namespace quil::bridge {

std::string call_line_serialize(const agent::CallLine& line) { return json::to_text(line); }

std::string cancel_line_serialize(uint64_t id) { return agent::cancel_line_text(id); }

std::optional<agent::ReplyLine> reply_line_deserialize(std::string_view line) { return agent::reply_line_read(line); }

}  // namespace quil::bridge
