#include "quil/records/agent/front_end.h"

namespace quil::agent {

tl::expected<Answer, std::string> invoke_arg_answer(const json::Value& args, std::string_view command) {
  return invoke_arg<Answer>(args, command, "answer");
}

tl::expected<OpenResult, std::string> invoke_arg_open_result(const json::Value& args, std::string_view command) {
  return invoke_arg<OpenResult>(args, command, "result");
}

tl::expected<Client, std::string> invoke_arg_ai_client(const json::Value& args, std::string_view command) {
  return invoke_arg<Client>(args, command, "client");
}

}  // namespace quil::agent
