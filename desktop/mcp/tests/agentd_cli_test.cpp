// quilmar-cli's one-shot mode against agentd, started from a copy of the shell that carries an AI
// client's program name: the call is attributed to that client.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "quil/base/json.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(AgentdCli, OneShotCallIsAttributedToTheRecognisedClient) {
  quil::testing::TempDir dir;
  const fs::path sock = dir.path / "run" / "agent.sock", marker = dir.path / "run" / "marker";
  const fs::path events = dir.path / "events.txt";
  const pid_t server = ::fork();
  if (server == 0) {
    std::freopen(events.c_str(), "w", stdout);
    ::execl(QUIL_AGENTD, QUIL_AGENTD, "--socket", sock.c_str(), "--marker", marker.c_str(), "--data",
            (dir.path / "data").c_str(), "--logs", (dir.path / "logs").c_str(), "--catalog",
            R"([{"id":"c1","name":"Office","os":"Windows"}])", "--allow", "c1", nullptr);
    _exit(127);
  }
  for (int i = 0; i < 1000 && !fs::exists(marker); ++i) ::usleep(10'000);
  ASSERT_TRUE(fs::exists(marker));

  const fs::path claude = dir.path / "bin" / "claude";
  fs::create_directories(claude.parent_path());
  fs::copy_file("/bin/sh", claude);
  // "; true" keeps the shell alive as the bridge's parent instead of replacing itself.
  const std::string out = run("QUILMAR_MCP_SOCKET=" + sock.string() + " QUILMAR_MCP_MARKER=" + marker.string() + " " +
                              claude.string() + " -c '" + QUIL_CLI + " list_computers; true'");
  EXPECT_NE(out.find("Office (Windows), id c1"), std::string::npos) << out;

  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  std::ifstream in(events);
  std::string line, approve;
  while (std::getline(in, line))
    if (line.starts_with("mcp-approve ")) approve = line.substr(12);
  auto v = quil::json::parse(approve);
  ASSERT_TRUE(v) << approve;
  EXPECT_EQ(v->find("name")->as_string(), "claude-code");
  EXPECT_EQ(v->find("path")->as_string(), claude.string());
}

}  // namespace
