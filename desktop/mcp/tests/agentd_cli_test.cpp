// quilmar-cli's one-shot mode against agentd, started from a copy of the shell that carries an AI
// client's program name: the call is attributed to that client.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "quil/base/json.h"
#include "command_output.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

using quil::testing::command_output;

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
  const std::string out = command_output("QUILMAR_MCP_SOCKET=" + sock.string() + " QUILMAR_MCP_MARKER=" + marker.string() + " " +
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

// agentd ends promptly on SIGTERM whether the one connection it served was closed by its client
// before (its task thread then sits idle in the server's pool) or is still open.
TEST(AgentdStop, EndsSoonAfterSigtermWithAServedConnectionClosedOrOpen) {
  for (const bool close_first : {true, false}) {
    SCOPED_TRACE(close_first ? "closed" : "open");
    quil::testing::TempDir dir;
    const fs::path sock = dir.path / "run" / "agent.sock", marker = dir.path / "run" / "marker";
    const pid_t server = ::fork();
    if (server == 0) {
      std::freopen("/dev/null", "w", stdout);
      ::execl(QUIL_AGENTD, QUIL_AGENTD, "--socket", sock.c_str(), "--marker", marker.c_str(), "--data",
              (dir.path / "data").c_str(), "--logs", (dir.path / "logs").c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 1000 && !fs::exists(marker); ++i) ::usleep(10'000);
    ASSERT_TRUE(fs::exists(marker));

    const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, sock.c_str(), sizeof sa.sun_path - 1);
    ASSERT_EQ(::connect(c, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
    // The greeting proves the connection was handed to its task.
    std::string hello;
    char ch;
    while (::read(c, &ch, 1) == 1 && ch != '\n') hello.push_back(ch);
    EXPECT_NE(hello.find("\"quilmar\":1"), std::string::npos) << hello;
    if (close_first) {
      ::close(c);
      // Wait for the server to see the end of the stream: the served connection's task has finished.
      ::usleep(100'000);
    }

    ::kill(server, SIGTERM);
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(server, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
      ::usleep(10'000);
    if (done == 0) {
      ::kill(server, SIGKILL);
      ::waitpid(server, nullptr, 0);
    }
    EXPECT_EQ(done, server) << "agentd was still running 5 s after SIGTERM";
    if (done == server) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    if (!close_first) ::close(c);
  }
}

}  // namespace
