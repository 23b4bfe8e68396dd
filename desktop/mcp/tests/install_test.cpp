// Setting the bridge up in AI clients, in a temporary HOME with fake client programs (shell scripts
// that log their arguments and end with a chosen code). Never the real HOME, never a real client.
// Golden files under tests/data/install; QUIL_UPDATE_GOLDEN=1 rewrites them.
#include "quil/agent/install.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "temp_dir.h"

namespace quil::agent {
namespace {

namespace fs = std::filesystem;
using namespace records::setup_step;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
const fs::path kGolden = QUIL_INSTALL_GOLDEN;
void expect_golden(const std::string& got, const char* name) {
  if (const char* u = std::getenv("QUIL_UPDATE_GOLDEN"); u && std::string_view(u) == "1") put(kGolden / name, got);
  EXPECT_EQ(got, slurp(kGolden / name)) << name;
}

class InstallTest : public ::testing::Test {
protected:
  quil::testing::TempDir dir;
  SetupEnv env;
  void SetUp() override {
    env.home = dir.path / "home";
    env.bridge = "/opt/quil/quilmar-cli";
    env.resources = dir.path / "resources";
    env.search_folders = {dir.path / "bin"};
    env.is_linux = true;
    fs::create_directories(env.home);
    fs::create_directories(dir.path / "bin");
    put(env.resources / "skills/quilmar/SKILL.md", "skill\n");
    put(env.resources / "skills/quilmar/refs/tools.md", "tools\n");
  }
  fs::path home(const char* rel) const { return env.home / rel; }
  // A fake client program: logs each argument on a line of "<name>.log", writes `err` to
  // standard error and ends with `code`.
  void fake_program(const std::string& name, int code, const std::string& err = "") {
    const fs::path p = dir.path / "bin" / name;
    put(p, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + (dir.path / (name + ".log")).string() +
               "'\nprintf '%s' '" + err + "' >&2\nexit " + std::to_string(code) + "\n");
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string program_log(const std::string& name) { return slurp(dir.path / (name + ".log")); }
};

TEST_F(InstallTest, CursorWithoutAFolderGetsANewSortedFileAndTheSkillAndNoBackup) {
  auto plan = install_client_plan(env, Client::cursor);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_FALSE(fs::exists(home(".cursor")));  // the preview writes nothing
  auto done = install_client(env, Client::cursor);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, *plan);
  ASSERT_EQ(done->size(), 2u);
  EXPECT_EQ(std::get<File>((*done)[0]).path, home(".cursor/mcp.json").string());
  EXPECT_EQ(std::get<Skill>((*done)[1]).to, home(".agents/skills/quilmar").string());
  expect_golden(slurp(home(".cursor/mcp.json")), "cursor_new.json");
  EXPECT_FALSE(fs::exists(home(".cursor/mcp.json.quilmar.bak")));
  EXPECT_FALSE(fs::exists(home(".cursor/mcp.json.quilmar.tmp")));
  EXPECT_EQ(slurp(home(".agents/skills/quilmar/refs/tools.md")), "tools\n");
  EXPECT_TRUE(install_client_has_entry(env, Client::cursor));
}

TEST_F(InstallTest, OtherServersStaySortedTheOldTextIsBackedUpAndASecondInstallIsTheSame) {
  const std::string before = slurp(kGolden / "cursor_other.json");
  put(home(".cursor/mcp.json"), before);
  ASSERT_TRUE(install_client(env, Client::cursor));
  const std::string first = slurp(home(".cursor/mcp.json"));
  expect_golden(first, "cursor_other_after.json");
  EXPECT_EQ(slurp(home(".cursor/mcp.json.quilmar.bak")), before);
  // The shipped skill lost a file: the client's copy loses it too.
  fs::remove(env.resources / "skills/quilmar/refs/tools.md");
  auto preview = install_client_plan(env, Client::cursor);
  auto again = install_client(env, Client::cursor);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *preview);
  EXPECT_EQ(slurp(home(".cursor/mcp.json")), first);
  EXPECT_EQ(slurp(home(".cursor/mcp.json.quilmar.bak")), first);
  EXPECT_FALSE(fs::exists(home(".agents/skills/quilmar/refs/tools.md")));
  EXPECT_TRUE(fs::exists(home(".agents/skills/quilmar/SKILL.md")));
}

TEST_F(InstallTest, AFileWeCannotUnderstandIsRefusedAndNothingIsWritten) {
  const std::string path = home(".cursor/mcp.json").string();
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"comments", "{\n  // mine\n  \"mcpServers\": {}\n}\n", path + " is not JSON: edit it by hand"},
      {"trailing comma", "{\"mcpServers\": {},}", path + " is not JSON: edit it by hand"},
      {"empty", "", path + " is not JSON: edit it by hand"},
      {"blank", "  \n", path + " is not JSON: edit it by hand"},
      {"array", "[1]", "not a JSON object"},
      {"servers not object", "{\"mcpServers\": []}", "mcpServers is not an object"},
      {"not UTF-8", "{\"a\": \"\xff\"}", path + " is not UTF-8 text: edit it by hand"},
  };
  for (const auto& c : cases) {
    put(path, c.text);
    for (auto r : {install_client(env, Client::cursor), uninstall_client(env, Client::cursor)}) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
    EXPECT_EQ(slurp(path), c.text) << c.name;
    EXPECT_FALSE(fs::exists(path + ".quilmar.bak")) << c.name;
    EXPECT_FALSE(fs::exists(home(".agents/skills/quilmar"))) << c.name;
  }
  // A file that is there but cannot be read (here: a folder in its place) is not taken as empty.
  fs::remove(path);
  fs::create_directories(path);
  put(fs::path(path) / "keep", "x");
  auto r = install_client(env, Client::cursor);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind(path + " cannot be read (", 0), 0u) << r.error();
  EXPECT_EQ(slurp(fs::path(path) / "keep"), "x");
}

TEST_F(InstallTest, CodexTomlKeepsCommentsAndOtherTablesThroughInstallAndUninstall) {
  const std::string before = slurp(kGolden / "codex_before.toml");
  put(home(".codex/config.toml"), before);
  ASSERT_TRUE(install_client(env, Client::codex));
  const std::string installed = slurp(home(".codex/config.toml"));
  expect_golden(installed, "codex_installed.toml");
  EXPECT_EQ(slurp(home(".codex/config.toml.quilmar.bak")), before);
  EXPECT_TRUE(install_client_has_entry(env, Client::codex));
  // A second install with another bridge replaces the section where it stands.
  env.bridge = "/new/quilmar-cli";
  ASSERT_TRUE(install_client(env, Client::codex));
  std::string replaced = installed;
  replaced.replace(replaced.find("/opt/quil"), 9, "/new");
  EXPECT_EQ(slurp(home(".codex/config.toml")), replaced);
  auto removed = uninstall_client(env, Client::codex);
  ASSERT_TRUE(removed) << removed.error();
  expect_golden(slurp(home(".codex/config.toml")), "codex_uninstalled.toml");
  EXPECT_FALSE(install_client_has_entry(env, Client::codex));
}

TEST_F(InstallTest, TomlEntryGivenInlineIsReplacedAndNonTablesAreRefused) {
  put(home(".codex/config.toml"), "[mcp_servers]\nquilmar = { command = \"old\" } # mine\nother = { command = \"o\" }\n");
  auto after = toml_config_edit(home(".codex/config.toml"), env.bridge);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, "[mcp_servers]\nother = { command = \"o\" }\n\n[mcp_servers.quilmar]\n"
                    "command = \"/opt/quil/quilmar-cli\"\nargs = [\"--mcp\"]\n");
  for (const char* text : {"mcp_servers = {}\n", "mcp_servers = 3\n", "[[mcp_servers]]\nx = 1\n"}) {
    put(home(".codex/config.toml"), text);
    auto r = install_client(env, Client::codex);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), "mcp_servers is not a table");
    EXPECT_EQ(slurp(home(".codex/config.toml")), text);
  }
  put(home(".codex/config.toml"), "a = [\n");
  EXPECT_EQ(install_client(env, Client::codex).error(), home(".codex/config.toml").string() + " is not TOML: edit it by hand");
  // A path with quotes and backslashes is a valid TOML string.
  env.bridge = R"(/o"d\d/quilmar-cli)";
  fs::remove(home(".codex/config.toml"));
  auto fresh = toml_config_edit(home(".codex/config.toml"), env.bridge);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, "[mcp_servers.quilmar]\ncommand = \"/o\\\"d\\\\d/quilmar-cli\"\nargs = [\"--mcp\"]\n");
}

TEST_F(InstallTest, SharedSkillGoesOnlyWithTheLastClientThatUsesIt) {
  ASSERT_TRUE(install_client(env, Client::codex));
  ASSERT_TRUE(install_client(env, Client::cursor));
  auto codex = uninstall_client(env, Client::codex);
  ASSERT_TRUE(codex);
  ASSERT_EQ(codex->size(), 1u);
  EXPECT_TRUE(std::holds_alternative<File>((*codex)[0]));
  EXPECT_TRUE(fs::exists(home(".agents/skills/quilmar/SKILL.md")));
  auto cursor = uninstall_client(env, Client::cursor);
  ASSERT_TRUE(cursor);
  ASSERT_EQ(cursor->size(), 2u);
  EXPECT_EQ(std::get<Skill>((*cursor)[1]).to, home(".agents/skills/quilmar").string());
  EXPECT_FALSE(fs::exists(home(".agents/skills/quilmar")));
  EXPECT_EQ(slurp(home(".cursor/mcp.json")), "{\n  \"mcpServers\": {}\n}");
}

TEST_F(InstallTest, UninstallWithoutAFileLeavesAnEmptyServersObject) {
  auto r = uninstall_client(env, Client::cursor);
  ASSERT_TRUE(r);
  EXPECT_EQ(slurp(home(".cursor/mcp.json")), "{\n  \"mcpServers\": {}\n}");
  EXPECT_EQ(std::get<Skill>(r->back()).to, home(".agents/skills/quilmar").string());
}

TEST_F(InstallTest, ClientProgramsGetTheirArgumentsAndFailuresShowStderrAndTheCommandLine) {
  env.bridge = "/opt/it's/quilmar-cli";
  const std::string shown = "claude mcp add --scope user quilmar -- '/opt/it'\\''s/quilmar-cli' --mcp";
  // Not there: the terminal hint, and no skill.
  auto missing = install_client(env, Client::claude_code);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "`claude` was not found on this computer. In a terminal: " + shown);
  EXPECT_FALSE(fs::exists(home(".claude/skills/quilmar")));

  fake_program("claude", 0);
  auto done = install_client(env, Client::claude_code);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(program_log("claude"), "mcp\nadd\n--scope\nuser\nquilmar\n--\n/opt/it's/quilmar-cli\n--mcp\n");
  EXPECT_EQ(slurp(home(".claude/skills/quilmar/SKILL.md")), "skill\n");

  struct Case {
    std::string err, want;
  };
  for (const auto& c : {Case{"  boom: no config \n", "boom: no config\nIn a terminal: " + shown},
                        Case{"", "\nIn a terminal: " + shown}}) {
    fake_program("claude", 3, c.err);
    auto r = install_client(env, Client::claude_code);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
  fake_program("openclaw", 0);
  ASSERT_TRUE(install_client(env, Client::openclaw));
  EXPECT_EQ(program_log("openclaw"),
            "mcp\nset\nquilmar\n{\"args\":[\"--mcp\"],\"command\":\"/opt/it's/quilmar-cli\"}\n");
  fake_program("openclaw", 1, "nope");
  EXPECT_EQ(uninstall_client(env, Client::openclaw).error(), "nope\nIn a terminal: openclaw mcp unset quilmar");
}

TEST_F(InstallTest, PresenceAndEntryChecks) {
  EXPECT_EQ(install_client_plan(env, Client::claude_desktop).error(), std::string(kClaudeDesktopOnLinux));
  EXPECT_FALSE(uninstall_client(env, Client::claude_desktop));
  for (Client c : {Client::claude_code, Client::claude_desktop, Client::codex, Client::cursor, Client::openclaw}) {
    auto s = client_presence_check(env, c);
    EXPECT_FALSE(s.found);
    EXPECT_FALSE(s.connected);
  }
  put(home(".cursor/mcp.json"), R"({"notes": {"quilmar": 1}})");
  EXPECT_TRUE(install_client_has_entry(env, Client::cursor));
  fake_program("codex", 0);
  EXPECT_TRUE(client_presence_check(env, Client::codex).found);
}

TEST_F(InstallTest, AMissingShippedSkillLeavesTheEntryAndAnEmptyFolder) {
  put(home(".agents/skills/quilmar/old.md"), "old");
  fs::remove_all(env.resources / "skills");
  auto r = install_client(env, Client::cursor);
  ASSERT_FALSE(r);
  EXPECT_TRUE(install_client_has_entry(env, Client::cursor));
  EXPECT_TRUE(fs::is_empty(home(".agents/skills/quilmar")));
}

TEST(ShellQuote, QuotesForAPosixShell) {
  EXPECT_EQ(shell_quote("/a b/c"), "'/a b/c'");
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
}

}  // namespace
}  // namespace quil::agent
