#pragma once
// A private accessibility bus for tests, benchmarks and the demo: a session D-Bus of our own
// (dbus-daemon, its address in a temporary folder), the accessibility bus launcher on it, and GTK
// windows that join that bus on a given X display. Everything started here is ended (and waited
// for) by the destructor; each start is bounded in time.
//
// The calling process's DBUS_SESSION_BUS_ADDRESS is set to the private bus, so that libatspi in
// this process finds the same accessibility bus (it reads it once, at its first use).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace quil::testing {

class A11yBus {
 public:
  ~A11yBus() {
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
      ::kill(*it, SIGTERM);
      int st;
      ::waitpid(*it, &st, 0);
    }
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // "" when the bus and its launcher run, else why not.
  std::string start(const std::string& display) {
    display_ = display;
    char tmpl[] = "/tmp/quil-a11y-XXXXXX";
    if (!::mkdtemp(tmpl)) return "no temporary folder";
    dir_ = tmpl;
    std::string line;
    const std::string listen = "--address=unix:dir=" + dir_;
    if (!spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1", listen.c_str()}, &line) || line.empty())
      return "dbus-daemon cannot be started";
    address_ = line;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    ::unsetenv("NO_AT_BRIDGE");
    if (::access("/usr/libexec/at-spi-bus-launcher", X_OK) != 0) return "at-spi-bus-launcher is missing";
    if (!spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, nullptr))
      return "at-spi-bus-launcher cannot be started";
    return "";
  }

  // Starts a program on the bus and display and waits (at most 15 s) for its first line; "" when it
  // printed "ready".
  std::string start_window(const std::vector<std::string>& args, pid_t* pid = nullptr) {
    std::vector<const char*> argv;
    for (auto& a : args) argv.push_back(a.c_str());
    std::string line;
    if (!spawn(argv, &line)) return "the window program cannot be started";
    if (pid) *pid = pids_.back();
    return line == "ready" ? "" : "the window did not come up (" + line + ")";
  }

  const std::string& address() const { return address_; }

 private:
  // Spawns with the bus and display in its environment; with `first_line`, reads it from the
  // program's standard output (within 15 s).
  bool spawn(std::vector<const char*> argv, std::string* first_line) {
    std::vector<std::string> env_keep;
    for (char** e = environ; *e; ++e) {
      if (!std::strncmp(*e, "DISPLAY=", 8) || !std::strncmp(*e, "DBUS_SESSION_BUS_ADDRESS=", 25) ||
          !std::strncmp(*e, "NO_AT_BRIDGE=", 13) || !std::strncmp(*e, "GTK_MODULES=", 12))
        continue;
      env_keep.emplace_back(*e);
    }
    env_keep.push_back("DISPLAY=" + display_);
    if (!address_.empty()) env_keep.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
    env_keep.push_back("GTK_A11Y=atspi");
    std::vector<char*> envp;
    for (auto& s : env_keep) envp.push_back(s.data());
    envp.push_back(nullptr);
    argv.push_back(nullptr);
    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (first_line) {
      if (::pipe2(fds, O_CLOEXEC) != 0) return false;
      posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv.data()), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (fds[1] >= 0) ::close(fds[1]);
    if (rc != 0) {
      if (fds[0] >= 0) ::close(fds[0]);
      return false;
    }
    pids_.push_back(pid);
    if (!first_line) return true;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char c;
      if (::read(fds[0], &c, 1) <= 0 || c == '\n') break;
      *first_line += c;
    }
    ::close(fds[0]);
    return true;
  }

  std::string display_, dir_, address_;
  std::vector<pid_t> pids_;
};

}  // namespace quil::testing
