#pragma once
// The GTK drag-and-drop window of the tests (dnd_window.cpp) as a child process on a test's display,
// with its printed lines read under a time limit; ended when the object goes.
//
//   quil::testing::DndWindow target;
//   ASSERT_EQ(target.start(QUIL_DND_WINDOW, x.display(), {"--target", "600", "100"}), "");
//   EXPECT_EQ(target.line_starting("dropped"), "dropped 2");
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "eventually.h"

extern char** environ;

namespace quil::testing {

class DndWindow {
 public:
  DndWindow() = default;
  DndWindow(const DndWindow&) = delete;
  DndWindow& operator=(const DndWindow&) = delete;
  ~DndWindow() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // "" once the window printed "ready", else why not.
  std::string start(const std::string& program, const std::string& display, const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env{"DISPLAY=" + display, "GDK_BACKEND=x11", "NO_AT_BRIDGE=1"};
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      if (v.rfind("DISPLAY=", 0) != 0 && v.rfind("GDK_BACKEND=", 0) != 0 && v.rfind("WAYLAND_DISPLAY=", 0) != 0)
        env.push_back(v);
    }
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_ = fds[0];
    if (rc != 0) {
      pid_ = 0;
      return "the test window cannot be started";
    }
    if (line_starting("ready", 20'000) != "ready") return "the test window did not come up";
    return "";
  }

  // The next printed line that starts with `prefix` (earlier ones are dropped); nullopt after `ms`.
  std::optional<std::string> line_starting(const std::string& prefix, int ms = 10'000) {
    std::vector<std::string> before;
    return line_starting(prefix, before, ms);
  }
  // The same, with the lines printed before it in `before`.
  std::optional<std::string> line_starting(const std::string& prefix, std::vector<std::string>& before,
                                           int ms = 10'000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(slow_ms(ms));
    for (;;) {
      for (auto lf = pending_.find('\n'); lf != std::string::npos; lf = pending_.find('\n')) {
        std::string l = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        if (l.rfind(prefix, 0) == 0) return l;
        before.push_back(std::move(l));
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = 0;
  int out_ = -1;
  std::string pending_;
};

}  // namespace quil::testing
