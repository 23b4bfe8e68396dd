#pragma once
// An Xvfb of the test's (or benchmark's) own, on a display number it picks itself (-displayfd), with
// -noreset (else the server reloads its keymap whenever its last client leaves), DAMAGE and RANDR for
// capture, a fixed 96 dpi and no TCP. Start-up is bounded; the server is ended when the object goes.
// Under CI=true a missing Xvfb is a failure; elsewhere the test that needs it skips.
//
//   quil::testing::Xvfb x;
//   QUIL_START_XVFB(x, "640x480x24");  // in a test; a benchmark checks x.start(...) itself
//   Display* dpy = XOpenDisplay(x.display().c_str());
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "in_ci.h"

extern char** environ;

namespace quil::testing {

class Xvfb {
 public:
  Xvfb() = default;
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // `screen`: "WxHxD"; `extra`: further server arguments ("-auth", file); `prefix`: a program the
  // server is started through (setpriv as another user). "" when it runs, else why not.
  std::string start(const char* screen = "1280x800x24", const std::vector<std::string>& extra = {},
                    const std::vector<std::string>& prefix = {}) {
    // The number is picked here, not by the server: it must be free in the abstract socket space too,
    // which containers of one machine may share while each has its own /tmp (a server of another
    // one would answer there, and our programs refuse such a display). Two tests picking one number
    // at once: the second server ends at once, and the next number is tried.
    std::string why = "no free display number";
    for (int attempt = 0; attempt < 12; ++attempt) {
      const unsigned n = 20 + unsigned(::getpid() * 13 + attempt * 97) % 900;
      if (::access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) == 0 || !abstract_free(n)) continue;
      why = start_on(n, screen, extra, prefix);
      if (why.empty()) return why;
    }
    return why;
  }
  const std::string& display() const { return display_; }
  // The display's number ("5" for ":5").
  std::string number() const { return display_.empty() ? "" : display_.substr(1); }
  bool ok() const { return !display_.empty(); }
  // Runs a shell command against this display (xrandr ...); its exit status.
  int run(const std::string& cmd) const {
    return std::system(("DISPLAY=" + display_ + " " + cmd + " >/dev/null 2>&1").c_str());
  }
  // Ends the server (its clients see their connections break).
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    pid_ = 0;
  }
  ~Xvfb() { stop(); }

 private:
  static bool abstract_free(unsigned n) {
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    const int rc = ::connect(s, reinterpret_cast<sockaddr*>(&a), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size()));
    const int err = errno;
    ::close(s);
    return rc != 0 && (err == ECONNREFUSED || err == ENOENT);
  }

  std::string start_on(unsigned number, const char* screen, const std::vector<std::string>& extra,
                       const std::vector<std::string>& prefix) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The write end goes to the server as descriptor 3, without close-on-exec.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::string scr = screen;
    std::vector<std::string> args = prefix;
    const std::string name = ":" + std::to_string(number);
    // "-r": no key repeats. Keys typed through XTest on a busy machine can stay down past the repeat
    // delay when the typing program is not scheduled between a press and its release, and the
    // server would then type them twice (a password one character too long).
    for (const char* a : {"Xvfb", name.c_str(), "-noreset", "-displayfd", "3", "-screen", "0", scr.c_str(), "-nolisten",
                          "tcp", "+extension", "DAMAGE", "+extension", "RANDR", "-dpi", "96", "-r"})
      args.emplace_back(a);
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      pid_ = 0;
      return "Xvfb cannot be started";
    }
    std::string num;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char c;
      ssize_t n = ::read(fds[0], &c, 1);
      if (n <= 0) break;
      if (c == '\n') break;
      num += c;
    }
    ::close(fds[0]);
    if (num.empty()) {
      stop();
      return "Xvfb gave no display";
    }
    display_ = ":" + num;
    return "";
  }

  pid_t pid_ = 0;
  std::string display_;
};

}  // namespace quil::testing

// Starts `x` (with an optional screen "WxHxD") or leaves the test: a failure under CI, a skip elsewhere.
#define QUIL_START_XVFB(x, ...)                                   \
  do {                                                            \
    std::string why_ = (x).start(__VA_ARGS__);                    \
    if (!why_.empty()) {                                          \
      QUIL_COMPONENT_MISSING(why_);                               \
    }                                                             \
  } while (0)
