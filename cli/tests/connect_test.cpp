// Reaching the desktop program: settings, the marker, the server check, and the whole sequence of
// connecting or starting, with a test clock in the place of the waits.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "harness.h"
#include "quil/base/clock.h"
#include "quil/bridge/connect.h"
#include "quil/platform/local_socket.h"
#include "quil/platform/process.h"

using namespace quil;
using namespace quil::bridge;
using namespace quil::bridge::testing;
namespace fs = std::filesystem;

namespace {

void write_text(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

std::string message_of(const std::variant<AgentPipe, json::Value>& r) {
  if (!std::holds_alternative<json::Value>(r)) return "<pipe>";
  const json::Value& v = std::get<json::Value>(r);
  EXPECT_EQ(v.find("structuredContent")->find("error")->as_string(), "disabled");
  EXPECT_TRUE(v.find("isError")->as_bool());
  return v.find("structuredContent")->find("message")->as_string();
}

// A child process that only waits: a live process whose executable lies elsewhere.
struct Sleeper {
  pid_t pid = ::fork();
  Sleeper() {
    if (pid == 0) {
      ::execl("/bin/sleep", "sleep", "60", nullptr);
      ::_exit(127);
    }
    // Wait until the child runs its own image, so its executable is known.
    for (int i = 0; i < 1000; ++i) {
      auto img = proc::image_path(pid);
      if (img && img->filename() == "sleep") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~Sleeper() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// The desktop stand-in program run from a folder of its own (not the bridge's).
struct ForeignServer {
  TempDir dir;
  pid_t pid = -1;
  fs::path socket = dir.path / "s.sock";
  ForeignServer() {
    fs::path copy = dir.path / "tervane-desktop";
    fs::copy_file(QUIL_STANDIN_PROGRAM, copy);
    auto p = proc::spawn_detached(copy, {"--socket", socket.native(), "--marker", (dir.path / "m").native()});
    if (p) pid = *p;
    for (int i = 0; i < 2000 && !fs::exists(dir.path / "m"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ForeignServer() {
    if (pid > 0) ::kill(pid, SIGTERM);
    for (int i = 0; i < 2000 && proc::alive(static_cast<uint64_t>(pid)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

// Settings for a pipe named by the environment, with the waits on a test clock.
struct Fixture {
  TempDir dir;
  TestClock clock;
  ScopedClock scoped{clock};
  int sleeps = 0;
  int launches = 0;
  std::function<void(int)> on_sleep = [](int) {};
  std::function<bool()> on_launch = [] { return false; };
  BridgeSettings settings;

  Fixture() {
    settings.pipe_name = (dir.path / "agent.sock").native();
    settings.marker_path = dir.path / "marker";
    settings.default_pipe = false;
    settings.sleep = [this](uint64_t us) {
      clock.advance_us(us);
      on_sleep(++sleeps);
    };
    settings.launch = [this] {
      ++launches;
      return on_launch();
    };
  }
  void mark_alive() { write_text(settings.marker_path, std::to_string(::getpid())); }
};

}  // namespace

TEST(Connect, SettingsFromTheEnvironment) {
  TempDir dir;
  {
    EnvGuard env{{"QUILMAR_MCP_SOCKET", std::nullopt},
                 {"QUILMAR_MCP_MARKER", std::nullopt},
                 {"QUIL_USER_RUN_DIR", (dir.path / "run").native()},
                 {"QUIL_USER_TEMP_DIR", (dir.path / "tmp").native()}};
    BridgeSettings s = bridge_config_from_env();
    EXPECT_TRUE(s.default_pipe);
    EXPECT_EQ(s.pipe_name, (dir.path / "run" /
                            ("quilmar-app.desktop.mcp." + std::to_string(::geteuid()) + "." +
                             std::to_string(proc::session_id()) + ".sock"))
                               .native());
    EXPECT_EQ(s.marker_path, dir.path / "tmp" / "quilmar-app.desktop.run");
    EXPECT_EQ(s.version, "1.0.59");
    EXPECT_EQ(s.start_wait_us, 20'000'000u);
  }
  {
    // An empty value counts as set: no server check, and opening fails at once.
    EnvGuard env{{"QUILMAR_MCP_SOCKET", ""}, {"QUILMAR_MCP_MARKER", "/m"}};
    BridgeSettings s = bridge_config_from_env();
    EXPECT_FALSE(s.default_pipe);
    EXPECT_EQ(s.pipe_name, "");
    EXPECT_EQ(s.marker_path, "/m");
    auto open = bridge_open_pipe(s.pipe_name, s.default_pipe);
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().kind, OpenError::Kind::system);
  }
}

TEST(Connect, PathsBelongToAFolderOnlyDirectly) {
  struct C {
    const char* path;
    const char* folder;
    bool in;
  };
  const C cases[] = {
      {"E:/Apps/Quilmar/QUILMAR.EXE", "e:\\apps\\quilmar\\", true},
      {"E:/Apps/Quilmar/bin/QUILMAR.EXE", "e:\\apps\\quilmar\\", false},
      {"\\\\?\\C:\\Q\\a.exe", "c:/q", true},
      {"/opt/quilmar/quilmar-cli", "/opt/quilmar", true},
      {"/opt/quilmar/quilmar-cli", "/opt/quilmar/", true},
      {"/opt/quilmarx/quilmar-cli", "/opt/quilmar", false},
      {"/ΟΔΟΣ/a", "/οδος", true},  // full lower-casing, with the final sigma
      {"noseparator", "", false},
      {"/x", "/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(path_in_folder(c.path, c.folder), c.in) << c.path << " in " << c.folder;
  EXPECT_EQ(path_normalize("C:/A/B//"), "c:\\a\\b");
  EXPECT_EQ(path_normalize("ΣΑΣ"), "σας");
}

TEST(Connect, TheMarkerNamesARunningProcess) {
  TempDir dir;
  fs::path m = dir.path / "marker";
  const std::string self = std::to_string(::getpid());
  struct C {
    std::string text;
    bool alive;
  };
  const C cases[] = {
      {self, true},       {"+" + self + "\r\n", true}, {" \u00a0" + self + "\t", true}, {"-" + self, false},
      {self + "a", false}, {"", false},                 {"+", false},                    {"99999999999", false},
      {"0", false},        {"\xFF" + self, false},
  };
  for (const auto& c : cases) {
    write_text(m, c.text);
    EXPECT_EQ(bridge_app_alive(m, false), c.alive) << c.text;
  }
  EXPECT_FALSE(bridge_app_alive(dir.path / "missing", false));
  // With the default pipe the process must also run from the bridge's folder: this test program
  // does; a reused process id now running another program does not.
  write_text(m, self);
  EXPECT_TRUE(bridge_app_alive(m, true));
  Sleeper other;
  write_text(m, std::to_string(other.pid));
  EXPECT_TRUE(bridge_app_alive(m, false));
  EXPECT_FALSE(bridge_app_alive(m, true));
}

TEST(Connect, TheDefaultPipeMustBeServedFromThisInstallation) {
  TempDir dir;
  auto l = local::LocalListener::listen(dir.path / "own.sock");
  ASSERT_TRUE(l);
  // This process serves it, from the bridge's own folder: accepted.
  auto own = bridge_open_pipe((dir.path / "own.sock").native(), true);
  EXPECT_TRUE(own);

  ForeignServer foreign;
  ASSERT_GT(foreign.pid, 0);
  auto refused = bridge_open_pipe(foreign.socket.native(), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, OpenError::Kind::permission_denied);
  // The same pipe named in QUILMAR_MCP_SOCKET is taken as it stands.
  EXPECT_TRUE(bridge_open_pipe(foreign.socket.native(), false));

  // Refused before any start, as a channel another program opened.
  Fixture f;
  f.settings.pipe_name = foreign.socket.native();
  f.settings.default_pipe = true;
  EXPECT_EQ(message_of(bridge_connect_or_start(f.settings)), kMsgHeldByOther);
  EXPECT_EQ(f.launches, 0);
}

TEST(Connect, ConnectsAtOnceWhenTheDesktopServes) {
  Fixture f;
  auto l = local::LocalListener::listen(f.settings.pipe_name);
  ASSERT_TRUE(l);
  EXPECT_EQ(message_of(bridge_connect_or_start(f.settings)), "<pipe>");
  EXPECT_EQ(f.sleeps + f.launches, 0);
}

TEST(Connect, RunningButNotServingMeansAgentsAreOff) {
  Fixture f;
  f.mark_alive();
  EXPECT_EQ(message_of(bridge_connect_or_start(f.settings)), kMsgAgentsOff);
  EXPECT_EQ(f.launches, 0);
}

TEST(Connect, NotRunningAndNotStartableAnswersAtOnce) {
  Fixture f;
  EXPECT_EQ(message_of(bridge_connect_or_start(f.settings)), kMsgNotRunning);
  EXPECT_EQ(f.launches, 1);
  EXPECT_EQ(f.sleeps, 0);
}

TEST(Connect, AStartedDesktopIsAwaitedUntilItsPipeOpens) {
  Fixture f;
  std::optional<local::LocalListener> server;
  f.on_launch = [] { return true; };
  f.on_sleep = [&](int n) {
    if (n == 3) server.emplace(*local::LocalListener::listen(f.settings.pipe_name));
  };
  EXPECT_EQ(message_of(bridge_connect_or_start(f.settings)), "<pipe>");
  EXPECT_EQ(f.sleeps, 3);
}

TEST(Connect, AStartedDesktopThatKeepsAgentsOffEndsTheWaitTwoSecondsEarly) {
  Fixture f;
  f.on_launch = [&] {
    f.mark_alive();
    return true;
  };
  const uint64_t start = mono_us();
  EXPECT_EQ(message_of(bridge_connect_or_start(f.settings)), kMsgStartedButOff);
  // Polls every 200 ms until fewer than 2 s remain of the 20 s.
  EXPECT_EQ(f.sleeps, 91);
  EXPECT_EQ(mono_us() - start, 91u * 200'000u);
}

TEST(Connect, AStartThatNeverComesUpWaitsTheWholeTime) {
  Fixture f;
  f.on_launch = [] { return true; };
  EXPECT_EQ(message_of(bridge_connect_or_start(f.settings)), kMsgNotRunning);
  EXPECT_EQ(f.sleeps, 100);
}

TEST(Connect, APipeBusyForElevenAttemptsWhileTheDesktopRuns) {
  Fixture f;
  auto l = local::LocalListener::listen(f.settings.pipe_name, 1);
  ASSERT_TRUE(l);
  std::vector<local::LocalStream> held;
  for (int i = 0; i < 64; ++i) {
    auto s = local::LocalStream::connect(f.settings.pipe_name);
    if (!s) break;
    held.push_back(std::move(*s));
  }
  f.mark_alive();
  EXPECT_EQ(message_of(bridge_connect_or_start(f.settings)), kMsgAgentsOff);
  EXPECT_EQ(f.sleeps, 10);  // ten waits of 500 ms between eleven attempts
  EXPECT_EQ(f.launches, 0);
}

TEST(Connect, TheWorkingFolderAsText) {
  auto cwd = bridge_client_cwd();
  ASSERT_TRUE(cwd);
  EXPECT_EQ(*cwd, fs::current_path().native());
  EXPECT_EQ(bridge_exe_folder(), proc::self_exe()->parent_path().native());
}
