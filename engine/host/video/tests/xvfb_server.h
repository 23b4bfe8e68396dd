#pragma once
// A private X server for a test or benchmark: Xvfb with -displayfd (it picks a free display and tells
// which), -noreset (without it the server reloads its keymap whenever its last client leaves) and no
// TCP. Start-up is bounded; the server is killed when the object goes.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace quil::testing {

class Xvfb {
public:
  // `screen`: "WxHxD".
  explicit Xvfb(const std::string& screen = "1280x720x24") {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-noreset", "-nolisten", "tcp",
                                     "+extension", "DAMAGE", "+extension", "RANDR", "-dpi", "96"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", 1, 0);  // O_WRONLY
    const int rc = posix_spawnp(&pid_, "Xvfb", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      pid_ = 0;
      close(fds[0]);
      return;
    }
    std::string got;
    for (int waited = 0; waited < 10000 && got.find('\n') == std::string::npos; waited += 100) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char buf[32];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, size_t(n));
      }
    }
    close(fds[0]);
    if (got.find('\n') != std::string::npos) name_ = ":" + got.substr(0, got.find('\n'));
  }
  ~Xvfb() { stop(); }
  // Ends the server (its clients see their connections break).
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = 0;
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& name() const { return name_; }
  bool ok() const { return !name_.empty(); }

  // Runs a command against this display (xrandr ...); its exit status.
  int run(const std::string& command) const {
    const std::string full = "DISPLAY=" + name_ + " " + command + " >/dev/null 2>&1";
    return std::system(full.c_str());
  }

  static bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
  }

private:
  pid_t pid_ = 0;
  std::string name_;
};

}  // namespace quil::testing

