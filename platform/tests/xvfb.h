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
#include <sys/file.h>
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

  // The number start() tries at `attempt` (0 first).
  static unsigned candidate(int attempt) { return 20 + unsigned(::getpid() * 13 + attempt * 97) % 900; }

  // The tests' claim on display `n` while the object lives (start() holds one for its server's life;
  // a test holds one while it starts a server of its own): an exclusive flock on a file of the
  // number's own, which the kernel lets go when the holder ends, however it ends. The file stays:
  // removed, a test that had opened it could lock the unlinked file while another locks a new one.
  class Claim {
   public:
    Claim() = default;
    explicit Claim(unsigned n) {
      // Opened before it is created: /tmp may refuse O_CREAT on another user's existing file.
      const std::string path = "/tmp/.quil-xvfb-" + std::to_string(n) + ".lock";
      fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd_ < 0 && errno == ENOENT) fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0444);
      if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    }
    Claim(Claim&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Claim& operator=(Claim&& o) noexcept {
      if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
      }
      return *this;
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() {
      if (fd_ >= 0) ::close(fd_);
    }
    bool held() const { return fd_ >= 0; }

   private:
    int fd_ = -1;
  };

  // Whether no server holds display `n`, by a lock file or on either socket (claims aside).
  static bool unused(unsigned n) {
    return ::access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) != 0 && abstract_free(n) &&
           !file_served(n);
  }

  // `screen`: "WxHxD"; `extra`: further server arguments ("-auth", file); `prefix`: a program the
  // server is started through (setpriv as another user). "" when it runs, else why not.
  std::string start(const char* screen = "1280x800x24", const std::vector<std::string>& extra = {},
                    const std::vector<std::string>& prefix = {}) {
    // The number is picked here, not by the server: it must be free in the abstract socket space too,
    // which containers of one machine may share while each has its own /tmp (a server of another
    // one would answer there, and our programs refuse such a display). With -displayfd the server
    // takes no lock file, and one listening on its file socket alone holds no abstract name: a second
    // server on its number would replace its socket file and, ending, remove it, leaving the first
    // one's clients connected and its display unreachable by the socket the programs check. So a
    // number is taken while the tests' claim on it is held, a lock file names it, or either socket
    // answers; the claim also keeps two tests of the machine that pick one number at once apart.
    std::string why = "no free display number";
    for (int attempt = 0; attempt < 12; ++attempt) {
      const unsigned n = candidate(attempt);
      Claim claim(n);
      if (!claim.held() || !unused(n)) continue;
      why = start_on(n, screen, extra, prefix);
      if (why.empty()) {
        claim_ = std::move(claim);
        return why;
      }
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
    // Only now that the server has removed its sockets may another test take the number.
    claim_ = Claim();
  }
  ~Xvfb() { stop(); }

 private:
  // Whether a server answers on display `n`'s file socket (one started without our claim, as by an
  // older copy of this helper or another tool). A socket file nobody serves any more is free: the
  // server replaces it.
  static bool file_served(unsigned n) {
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name.data(), name.size());
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return true;
    const auto len = socklen_t(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    const int rc = ::connect(s, reinterpret_cast<sockaddr*>(&a), len);
    const int err = errno;
    ::close(s);
    return rc == 0 || (err != ECONNREFUSED && err != ENOENT);
  }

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
  Claim claim_;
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
