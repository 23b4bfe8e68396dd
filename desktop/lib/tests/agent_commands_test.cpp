// The agent commands through the dispatcher, where the program has no agent service and no set-up
// environment: every command answers as the program without agents must, after its arguments were read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <asio/io_context.hpp>

#include "agent_commands.h"
#include "temp_dir.h"

namespace quil::desktop {
namespace {

TEST(AgentCommands, WithoutAgentServiceOrSetUpEachCommandAnswersItsFixedText) {
  asio::io_context io;
  Dispatcher d{io.get_executor()};
  agent::McpState none;
  agent_commands_register(d, none, [] { return std::optional<agent::SetupEnv>(); });
  auto call = [&](std::string name, const char* args) {
    std::optional<CommandResult> got;
    d.invoke(Invocation{std::move(name), *json::parse(args), "main"}, Responder([&](CommandResult r) { got = r; }));
    io.restart();
    io.run();
    if (!got) return std::string("<no answer>");
    if (*got) return "ok " + json::compact_text(**got);
    return "error " + json::compact_text(got->error());
  };
  const std::string not_supported = R"(error "AI agents are not supported on this system yet")";
  const std::string later = R"(error "AI agents come to this system later")";
  struct Case {
    const char* name;
    const char* args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"mcp_status", "{}",
       R"(ok {"allowed":[],"clients":[],"download_dir":"","enabled":false,"full_log":false,"supported":false,"upload_roots":[]})"},
      {"mcp_journal", R"({"limit":1000})", not_supported},
      {"mcp_set_enabled", R"({"on":true})", not_supported},
      {"mcp_set_folders", R"({"uploadRoots":["/a"],"downloadDir":null})", not_supported},
      {"mcp_answer_approval", R"({"id":"a1","answer":{"once":null}})", not_supported},
      {"mcp_open_result", R"({"request":3,"result":{"outcome":"waiting"}})", not_supported},
      {"mcp_take_control", R"({"session":"s-1"})", not_supported},
      {"mcp_clients", "{}", later},
      {"mcp_install", R"({"client":"codex"})", later},
      {"mcp_uninstall", R"({"client":"cursor"})", later},
      // A client outside the five is the argument reader's refusal, before anything else.
      {"mcp_install_preview", R"({"client":"vim"})",
       "error \"invalid args `client` for command `mcp_install_preview`: unknown variant `vim`, expected one of "
       "`claude-code`, `claude-desktop`, `codex`, `cursor`, `openclaw`\""},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args), c.want) << c.name;
  const std::string snippet = call("mcp_snippet", "{}");
  EXPECT_NE(snippet.find("quilmar-cli"), std::string::npos) << snippet;
}

// Between an update and the restart the program runs from the folder the update moved aside: the AI
// client's entry names the bridge of the installed program, in a folder with a blank and a per cent sign.
TEST(AgentCommands, SetUpFromTheOldFolderNamesTheInstalledBridge) {
  quil::testing::TempDir t;
  const auto base = t.path / "Quil 100% apps";
  for (const char* d : {"app", "app.old"}) {
    std::filesystem::create_directories(base / d);
    std::ofstream(base / d / "tervane-desktop") << "x";
  }
  // The skill the set-up copies, in the installed program's resources.
  std::filesystem::create_directories(base / "app" / "resources" / "skills" / "quilmar");
  std::ofstream(base / "app" / "resources" / "skills" / "quilmar" / "SKILL.md") << "skill";
  const char* old_home = std::getenv("HOME");
  const std::string kept = old_home ? old_home : "";
  ::setenv("HOME", t.path.c_str(), 1);
  const char* resource_dir = std::getenv("QUIL_RESOURCE_DIR");
  const std::optional<std::string> kept_resources = resource_dir ? std::optional<std::string>(resource_dir) : std::nullopt;
  ::unsetenv("QUIL_RESOURCE_DIR");
  auto env = agent_setup_env_for(base / "app.old" / "tervane-desktop");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->bridge, base / "app" / "quilmar-cli");
  auto installed = agent::install_client(*env, agent::Client::cursor);
  ASSERT_TRUE(installed) << installed.error();
  std::ifstream in(t.path / ".cursor" / "mcp.json");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  auto doc = json::parse(text);
  ASSERT_TRUE(doc) << text;
  EXPECT_EQ(doc->find("mcpServers")->find("quilmar")->find("command")->as_string(), (base / "app" / "quilmar-cli").string());
  if (old_home) ::setenv("HOME", kept.c_str(), 1); else ::unsetenv("HOME");
  if (kept_resources) ::setenv("QUIL_RESOURCE_DIR", kept_resources->c_str(), 1);
}

}  // namespace
}  // namespace quil::desktop
