// quilmar-cli as a process: its entry, exit codes and standard handles, and starting the desktop
// program beside it when it is not running.
#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "quil/bridge/bridge.h"
#include "quil/platform/process.h"
#include "standin.h"

using namespace quil;
using namespace quil::bridge;
using namespace quil::bridge::testing;
namespace fs = std::filesystem;

namespace {

struct Result {
  int code = -1;
  std::string out, err;
};

// Runs a program with extra environment variables (nullopt: removed) and the given standard input.
// `arg0`: the name the program is started by, when not its path (a bare name, as a shell finds on PATH).
Result run(const fs::path& program, std::vector<std::string> args,
           const std::map<std::string, std::optional<std::string>>& env, std::string_view input = "",
           const std::string& arg0 = "") {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
  }
  for (auto& [k, v] : env)
    if (v) envs.push_back(k + "=" + *v);
  args.insert(args.begin(), arg0.empty() ? program.native() : arg0);
  int in[2], out[2], err[2];
  if (::pipe(in) || ::pipe(out) || ::pipe(err)) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close_range(3, ~0u, 0);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  Result r;
  pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0 && ::poll(p, 2, 30000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (!p[i].revents) continue;
      char buf[4096];
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        p[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

const fs::path kCli = QUIL_CLI_PROGRAM;

}  // namespace

TEST(Program, EntryAndUsage) {
  TempDir dir;
  const std::map<std::string, std::optional<std::string>> env = {
      {"QUILMAR_MCP_SOCKET", (dir.path / "none.sock").native()}, {"QUILMAR_MCP_MARKER", (dir.path / "m").native()}};
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"--help"}, {"--MCP"}}) {
    auto r = run(kCli, args, env);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
  }
  auto r = run(kCli, {"--cli"}, env);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, kCliUsage);
  // The catalogue needs no desktop program.
  r = run(kCli, {"tools", "x"}, env);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, json::pretty_text(agent::tools_catalogue()) + "\n");
  EXPECT_EQ(r.err, "");
  // --mcp with its input closed at once.
  r = run(kCli, {"--mcp", "--later", "ignored"}, env);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out + r.err, "");
}

TEST(Program, ANamedToolIsOneCall) {
  TempDir dir;
  DesktopStandin desktop(StandinOptions{dir.path / "agent.sock"});
  ASSERT_TRUE(desktop.ok());
  const std::map<std::string, std::optional<std::string>> env = {
      {"QUILMAR_MCP_SOCKET", (dir.path / "agent.sock").native()},
      {"QUILMAR_MCP_MARKER", (dir.path / "m").native()},
      {"QUIL_USER_TEMP_DIR", (dir.path / "tmp").native()}};
  auto r = run(kCli, {"-"}, env);  // a tool named "-"
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(desktop.received().back().rfind(R"({"id":1,"call":"-","args":{},)", 0), 0u);
  r = run(kCli, {"act", "-"}, env, R"({"result":{"isError":true}})");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "{\n  \"isError\": true\n}\n");
}

TEST(Program, StartsTheDesktopProgramBesideItAndWaitsForItsPipe) {
  TempDir dir;
  fs::create_directories(dir.path / "bin");
  fs::copy_file(kCli, dir.path / "bin" / "quilmar-cli");
  const std::map<std::string, std::optional<std::string>> env = {
      {"QUILMAR_MCP_SOCKET", std::nullopt},
      {"QUILMAR_MCP_MARKER", std::nullopt},
      {"QUIL_USER_RUN_DIR", (dir.path / "run").native()},
      {"QUIL_USER_TEMP_DIR", (dir.path / "tmp").native()}};

  // Nothing to start beside it: refused at once.
  auto r = run(dir.path / "bin" / "quilmar-cli", {"list_computers"}, env);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find(std::string(kMsgNotRunning)), std::string::npos) << r.out;

  // The desktop program beside it is started with --hidden; it serves the default pipe, which
  // passes the check of who serves it (this user, an executable of the same folder).
  fs::copy_file(QUIL_STANDIN_PROGRAM, dir.path / "bin" / "tervane-desktop");
  r = run(dir.path / "bin" / "quilmar-cli", {"list_computers"}, env);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "{\n  \"content\": [\n    {\n      \"text\": \"list_computers {}\",\n      \"type\": \"text\"\n    }\n"
                   "  ],\n  \"isError\": false\n}\n");
  // It runs on after the bridge has gone; its marker names it.
  std::ifstream marker(dir.path / "tmp" / "quilmar-app.desktop.run");
  pid_t pid = 0;
  marker >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(proc::alive(static_cast<uint64_t>(pid)));
  EXPECT_EQ(proc::image_path(pid), dir.path / "bin" / "tervane-desktop");
  // A second call finds it running and starts nothing.
  r = run(dir.path / "bin" / "quilmar-cli", {"act"}, env);
  EXPECT_EQ(r.code, 0);
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 5000 && proc::alive(static_cast<uint64_t>(pid)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The set-up the README and the app give: the AI client starts the link beside the desktop program
// (build/desktop/app/quilmar-cli, pointing at build/cli/quilmar-cli). The link's folder is the
// installation: the desktop program beside the link is started, and its pipe passes the check of who
// serves it; the same by a bare name found on PATH. A link to the bridge from a folder without the
// desktop program still finds the one beside the bridge itself.
TEST(Program, ReachedThroughALinkBesideTheDesktopProgram) {
  TempDir dir;
  fs::create_directories(dir.path / "cli");
  fs::create_directories(dir.path / "app");
  fs::copy_file(kCli, dir.path / "cli" / "quilmar-cli");
  fs::create_symlink("../cli/quilmar-cli", dir.path / "app" / "quilmar-cli");
  fs::copy_file(QUIL_STANDIN_PROGRAM, dir.path / "app" / "tervane-desktop");
  const std::map<std::string, std::optional<std::string>> base = {
      {"QUILMAR_MCP_SOCKET", std::nullopt},
      {"QUILMAR_MCP_MARKER", std::nullopt},
      {"QUIL_USER_RUN_DIR", (dir.path / "run").native()},
      {"QUIL_USER_TEMP_DIR", (dir.path / "tmp").native()}};
  const std::string ok =
      "{\n  \"content\": [\n    {\n      \"text\": \"list_computers {}\",\n      \"type\": \"text\"\n    }\n"
      "  ],\n  \"isError\": false\n}\n";
  auto stop_desktop = [&] {
    std::ifstream marker(dir.path / "tmp" / "quilmar-app.desktop.run");
    pid_t pid = 0;
    marker >> pid;
    if (pid <= 0) return;
    EXPECT_EQ(proc::image_path(pid), dir.path / "app" / "tervane-desktop");
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 5000 && proc::alive(static_cast<uint64_t>(pid)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    fs::remove(dir.path / "tmp" / "quilmar-app.desktop.run");
  };

  auto r = run(dir.path / "app" / "quilmar-cli", {"list_computers"}, base);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, ok);
  // Running now: the next call through the link connects at once.
  r = run(dir.path / "app" / "quilmar-cli", {"list_computers"}, base);
  EXPECT_EQ(r.out, ok);
  stop_desktop();

  auto on_path = base;
  on_path["PATH"] = (dir.path / "app").native() + ":/usr/bin:/bin";
  r = run(dir.path / "app" / "quilmar-cli", {"list_computers"}, on_path, "", "quilmar-cli");
  EXPECT_EQ(r.out, ok);
  stop_desktop();

  // A link elsewhere: nothing beside it, the desktop program beside the bridge's own file is taken.
  fs::create_directories(dir.path / "elsewhere");
  fs::create_symlink(dir.path / "cli" / "quilmar-cli", dir.path / "elsewhere" / "quilmar-cli");
  fs::rename(dir.path / "app" / "tervane-desktop", dir.path / "cli" / "tervane-desktop");
  r = run(dir.path / "elsewhere" / "quilmar-cli", {"list_computers"}, base);
  EXPECT_EQ(r.out, ok);
  std::ifstream marker(dir.path / "tmp" / "quilmar-app.desktop.run");
  pid_t pid = 0;
  marker >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(proc::image_path(pid), dir.path / "cli" / "tervane-desktop");
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 5000 && proc::alive(static_cast<uint64_t>(pid)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A link in a folder that others can write is no installation: whoever can write there could put a
// "tervane-desktop" beside the link and have it started as the person, or serve the pipe from it.
// The bridge then starts the desktop program beside its own file, and refuses a pipe served from the
// link's folder. A folder above that others can rearrange counts the same; a sticky one (like /tmp)
// does not.
TEST(Program, ALinkInAFolderOthersCanWriteIsNoInstallation) {
  TempDir dir;
  fs::create_directories(dir.path / "cli");
  fs::copy_file(kCli, dir.path / "cli" / "quilmar-cli");
  fs::copy_file(QUIL_STANDIN_PROGRAM, dir.path / "cli" / "tervane-desktop");
  const std::map<std::string, std::optional<std::string>> env = {
      {"QUILMAR_MCP_SOCKET", std::nullopt},
      {"QUILMAR_MCP_MARKER", std::nullopt},
      {"QUIL_USER_RUN_DIR", (dir.path / "run").native()},
      {"QUIL_USER_TEMP_DIR", (dir.path / "tmp").native()}};
  const fs::path marker_file = dir.path / "tmp" / "quilmar-app.desktop.run";
  auto marker_pid = [&] {
    std::ifstream marker(marker_file);
    pid_t pid = 0;
    marker >> pid;
    return pid;
  };
  auto stop = [&](pid_t pid) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 5000 && proc::alive(static_cast<uint64_t>(pid)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    fs::remove(marker_file);
  };

  const fs::perms group_writable =
      fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read | fs::perms::others_exec;
  // A group of others for the folder: only root may give a folder to a group it is not in.
  const group* others = ::getgrnam("nogroup");
  const bool other_group = others && others->gr_gid != ::getegid() && ::geteuid() == 0;
  struct Case {
    const char* what;
    fs::path link_folder;
    fs::path loose;  // the folder made writable by others
    fs::perms perms;
    bool others_group = false;
  };
  std::vector<Case> cases = {
      {"the link's folder writable by all", dir.path / "shared", dir.path / "shared", fs::perms::all},
      {"a folder above it writable by all", dir.path / "open" / "mine", dir.path / "open", fs::perms::all},
  };
  if (other_group)
    cases.push_back({"the link's folder writable by a group of others", dir.path / "group", dir.path / "group",
                     group_writable, true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(c.link_folder);
    fs::permissions(c.loose, c.perms);
    if (c.others_group) {
      ASSERT_EQ(::chown(c.loose.c_str(), static_cast<uid_t>(-1), others->gr_gid), 0);
    }
    fs::create_symlink(dir.path / "cli" / "quilmar-cli", c.link_folder / "quilmar-cli");
    fs::copy_file(QUIL_STANDIN_PROGRAM, c.link_folder / "tervane-desktop");

    // Not running: the program beside the bridge's own file is started, not the one beside the link.
    auto r = run(c.link_folder / "quilmar-cli", {"list_computers"}, env);
    EXPECT_EQ(r.code, 0) << r.out;
    pid_t pid = marker_pid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(proc::image_path(pid), dir.path / "cli" / "tervane-desktop");
    stop(pid);

    // The pipe served by the program beside the link: another installation, refused.
    pid_t planted = 0;
    {
      EnvGuard guard({{"QUILMAR_MCP_SOCKET", std::nullopt},
                      {"QUILMAR_MCP_MARKER", std::nullopt},
                      {"QUIL_USER_RUN_DIR", (dir.path / "run").native()},
                      {"QUIL_USER_TEMP_DIR", (dir.path / "tmp").native()}});
      auto started = proc::spawn_detached(c.link_folder / "tervane-desktop", {"--hidden"});
      ASSERT_TRUE(started.has_value());
      planted = *started;
    }
    for (int i = 0; i < 10000 && marker_pid() != planted; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(marker_pid(), planted);
    r = run(c.link_folder / "quilmar-cli", {"list_computers"}, env);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find(std::string(kMsgHeldByOther)), std::string::npos) << r.out;
    stop(planted);
  }

  // Writable by the person's own group (their primary group, named as they are, nobody else in it),
  // as folders are where every user has a group of their own: still the person's, the program beside
  // the link is started.
  const passwd* me = ::getpwuid(::geteuid());
  const group* mine = me ? ::getgrgid(me->pw_gid) : nullptr;
  if (mine && std::string(mine->gr_name) == me->pw_name && (!mine->gr_mem || !mine->gr_mem[0])) {
    const fs::path own = dir.path / "own-group";
    fs::create_directories(own);
    fs::permissions(own, group_writable);
    ASSERT_EQ(::chown(own.c_str(), static_cast<uid_t>(-1), me->pw_gid), 0);
    fs::create_symlink(dir.path / "cli" / "quilmar-cli", own / "quilmar-cli");
    fs::copy_file(QUIL_STANDIN_PROGRAM, own / "tervane-desktop");
    auto r = run(own / "quilmar-cli", {"list_computers"}, env);
    EXPECT_EQ(r.code, 0) << r.out;
    const pid_t pid = marker_pid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(proc::image_path(pid), own / "tervane-desktop");
    stop(pid);
  }
}
