// The front end's agent answers and the AI client argument, read as command arguments.
#include <gtest/gtest.h>

#include "quil/records/agent/front_end.h"

namespace json = quil::json;
using namespace quil::agent;

namespace {

json::Value args_with(std::string_view key, std::string_view value_text) {
  json::Value a = json::Object{};
  a.set(key, *json::parse(value_text));
  return a;
}

struct Case {
  const char* value;
  const char* result;  // "ok" or the argument error
};

}  // namespace

TEST(FrontEndAgentArgs, Answer) {
  const Case cases[] = {
      {R"("once")", "ok"},
      {R"({"once":null})", "ok"},
      {R"("Once")",
       "invalid args `answer` for command `mcp_answer_approval`: unknown variant `Once`, expected one of `always`, "
       "`once`, `deny`"},
      {R"({"once":1})", "invalid args `answer` for command `mcp_answer_approval`: invalid type: integer `1`, expected unit"},
      {"{}", "invalid args `answer` for command `mcp_answer_approval`: invalid value: map, expected map with a single key"},
      {"null", "invalid args `answer` for command `mcp_answer_approval`: invalid type: unit value, expected string or map"},
  };
  for (const auto& c : cases) {
    auto r = invoke_arg_answer(args_with("answer", c.value));
    EXPECT_EQ(r ? "ok" : r.error(), c.result) << c.value;
  }
  EXPECT_EQ(invoke_arg_answer(args_with("answer", R"({"deny":null})")).value(), Answer::deny);
  EXPECT_EQ(invoke_arg_answer(args_with("id", "1")).error(), "command mcp_answer_approval missing required key answer");
}

TEST(FrontEndAgentArgs, OpenResult) {
  using namespace open_result;
  auto read = [](std::string_view v) { return invoke_arg_open_result(args_with("result", v)); };
  EXPECT_EQ(read(R"({"outcome":"session","session":"s-12","attached":true})").value(), OpenResult(Session{"s-12", true}));
  EXPECT_EQ(read(R"({"outcome":"waiting"})").value(), OpenResult(Waiting{}));
  EXPECT_EQ(read(R"({"outcome":"waiting","code":"x"})").value(), OpenResult(Waiting{}));
  EXPECT_EQ(read(R"({"code":"auth_wrong","outcome":"failed"})").value(), OpenResult(Failed{"auth_wrong"}));
  EXPECT_EQ(read(R"(["session","s",false])").value(), OpenResult(Session{"s", false}));
  const std::string prefix = "invalid args `result` for command `mcp_open_result`: ";
  const Case cases[] = {
      {R"({"outcome":"session","session":"s-12"})", "missing field `attached`"},
      {R"({"outcome":"failed"})", "missing field `code`"},
      {R"({"session":"s-12","attached":true})", "missing field `outcome`"},
      {R"({"outcome":"Session"})", "unknown variant `Session`, expected one of `session`, `waiting`, `failed`"},
      {"[]", "missing field `outcome`"},
      {R"({"outcome":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"outcome":"session","session":5,"attached":true})", "invalid type: integer `5`, expected a string"},
      {R"({"outcome":"session","session":"s","attached":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {R"("waiting")", R"(invalid type: string "waiting", expected internally tagged enum OpenResult)"},
      {R"(["session","s"])", "invalid length 1, expected struct variant OpenResult::Session with 2 elements"},
      {R"(["failed","c","d"])", "invalid length 2, expected 1 element in sequence"},
  };
  for (const auto& c : cases) {
    auto r = read(c.value);
    EXPECT_EQ(r ? "ok" : r.error(), prefix + c.result) << c.value;
  }
}

TEST(FrontEndAgentArgs, AiClient) {
  auto read = [](std::string_view v) { return invoke_arg_ai_client(args_with("client", v), "mcp_install"); };
  EXPECT_EQ(read(R"("codex")").value(), Client::codex);
  EXPECT_EQ(read(R"({"codex":null})").value(), Client::codex);
  EXPECT_EQ(read(R"("claude-desktop")").value(), Client::claude_desktop);
  const std::string prefix = "invalid args `client` for command `mcp_install`: ";
  const Case cases[] = {
      {R"({"codex":{}})", "invalid type: map, expected unit"},
      {R"("Codex")", "unknown variant `Codex`, expected one of `claude-code`, `claude-desktop`, `codex`, `cursor`, "
                     "`openclaw`"},
      {"2", "invalid type: integer `2`, expected string or map"},
      {R"({"codex":null,"cursor":null})", "invalid value: map, expected map with a single key"},
  };
  for (const auto& c : cases) {
    auto r = read(c.value);
    EXPECT_EQ(r ? "ok" : r.error(), prefix + c.result) << c.value;
  }
  EXPECT_EQ(invoke_arg_ai_client(json::Object{}, "mcp_uninstall").error(),
            "command mcp_uninstall missing required key client");
  EXPECT_EQ(client_name(Client::openclaw), "openclaw");
}
