// Any bytes as a line of the agent pipe, from either side, and as the arguments of every tool; the
// same bytes as a focused field's text and as a computer name. Checks besides "no crash, no leak":
// a line or an action that reads is written back to text that reads as the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quil/agent/field_text.h"
#include "quil/agent/shared.h"
#include "quil/agent/validate.h"
#include "quil/records/agent/front_end.h"
#include "quil/records/agent/pipe.h"
#include "quil/records/agent/tool_args.h"

namespace json = quil::json;
namespace agent = quil::agent;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void tool_arguments(const json::Value& args) {
  if (auto a = agent::act_args_parse(args)) {
    (void)agent::act_validate_actions(a->actions);
    for (const agent::Action& action : a->actions) {
      auto back = agent::action_deserialize(*json::parse(json::to_text(action)));
      require(back && json::to_text(*back) == json::to_text(action));
    }
  }
  (void)agent::open_args_parse(args);
  (void)agent::session_arg_parse(args);
  (void)agent::upload_args_parse(args);
  (void)agent::download_args_parse(args);
  (void)agent::catalog_entries_read(args);
  json::Value command = json::Object{};
  command.set("result", args);
  command.set("answer", args);
  command.set("client", args);
  (void)agent::invoke_arg_open_result(command);
  (void)agent::invoke_arg_answer(command);
  (void)agent::invoke_arg_ai_client(command, "mcp_install");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  if (auto request = agent::call_line_deserialize(line)) {
    if (const auto* call = std::get_if<agent::CallLine>(&*request)) {
      auto back = agent::call_line_deserialize(json::to_text(*call));
      require(back && std::get<agent::CallLine>(*back) == *call);
    }
  }
  if (auto reply = agent::reply_line_read(line)) {
    const std::string text = std::visit([](const auto& r) { return json::to_text(r); }, *reply);
    auto back = agent::reply_line_read(text);
    require(back && back->index() == reply->index());
  }
  if (auto v = json::parse(line)) tool_arguments(*v);

  agent::FocusedField field;
  field.role = "edit";
  field.value = std::string(line);
  field.selection = {{size, size / 2}};
  field.cut = size % 2;
  field.from = size;
  (void)agent::focused_field_text(field);
  (void)agent::computer_name_fold(line);
  (void)agent::front_window_text(line, line);
  return 0;
}
