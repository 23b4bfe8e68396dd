#include "quil/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

extern char** environ;

namespace quil::proc {
namespace {

std::optional<std::filesystem::path> read_link(const std::string& link) {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::optional<std::filesystem::path> self_exe() { return read_link("/proc/self/exe"); }

std::optional<std::filesystem::path> image_path(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  return read_link("/proc/" + std::to_string(pid) + "/exe");
}

bool alive(uint64_t pid) {
  if (pid == 0 || pid > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!stat || !std::getline(stat, text)) return false;
  // "pid (name) S ...": the state follows the last ")", since the name may hold anything.
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  char state = text[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

uint32_t session_id() {
  std::ifstream f("/proc/self/sessionid");
  uint64_t v = 0;
  if (!(f >> v) || v > std::numeric_limits<uint32_t>::max()) return 0;
  return static_cast<uint32_t>(v);
}

namespace {
// The program's name and its arguments as an exec call takes them, owned for the call's length.
struct SpawnArgv {
  std::vector<std::string> owned;
  std::vector<char*> argv;
  SpawnArgv(const std::filesystem::path& program, const std::vector<std::string>& args) {
    owned.push_back(program.native());
    owned.insert(owned.end(), args.begin(), args.end());
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
  }
};
}  // namespace

tl::expected<pid_t, int> spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  SpawnArgv line(program, args);
  char** argv = line.argv.data();

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Nothing of the caller's stays open in the new program: above all not the pipes of whoever
  // started the caller, which would otherwise never see their end.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return tl::unexpected(rc);
  // The caller never waits for the program; this thread only collects its exit status so that
  // it does not linger as a zombie.
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

tl::expected<RunOutput, int> run_collect(const std::filesystem::path& program, const std::vector<std::string>& args) {
  SpawnArgv line(program, args);
  char** argv = line.argv.data();
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return tl::unexpected(errno);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out[0]), ::close(out[1]);
    return tl::unexpected(e);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]), ::close(err[0]);
    return tl::unexpected(rc);
  }
  // Both pipes are drained together, so a program that fills one while we wait on the other
  // cannot stall.
  RunOutput result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[4096];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return result;
}

tl::expected<pid_t, int> spawn_image(int image_fd, const ImageStart& start) {
  std::vector<std::string> args = start.argv, env = start.env;
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // A script's interpreter opens it again through /dev/fd/N, so its descriptor must outlive the
  // exec; a program's is closed by it.
  char head[2] = {};
  const bool script = ::pread(image_fd, head, 2, 0) == 2 && head[0] == '#' && head[1] == '!';
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return tl::unexpected(errno);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return tl::unexpected(err);
  }
  if (pid == 0) {
    // Only calls that are safe after a fork in a threaded program from here on.
    auto fail = [&](int err) {
      [[maybe_unused]] ssize_t n = ::write(report[1], &err, sizeof err);
      ::_exit(127);
    };
    // Out of the way of the low numbers first, so that no dup2 below overwrites another one.
    const int image = ::fcntl(image_fd, F_DUPFD_CLOEXEC, 100);
    const int out = ::fcntl(report[1], F_DUPFD_CLOEXEC, 100);
    const int three = start.fd3 >= 0 ? ::fcntl(start.fd3, F_DUPFD_CLOEXEC, 100) : -1;
    if (image < 0 || out < 0 || (start.fd3 >= 0 && three < 0)) fail(errno);
    report[1] = out;
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) fail(errno);
    for (int i = 0; i < 3; ++i)
      if (::dup2(null_fd, i) < 0) fail(errno);
    int next = 3;
    if (three >= 0 && ::dup2(three, next++) < 0) fail(errno);
    const int image_low = next++;
    if (::dup2(image, image_low) < 0) fail(errno);
    if (!script) ::fcntl(image_low, F_SETFD, FD_CLOEXEC);
    if (::dup2(out, next) < 0) fail(errno);
    ::fcntl(next, F_SETFD, FD_CLOEXEC);
    report[1] = next;
    ::syscall(SYS_close_range, next + 1, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!start.folder.empty() && ::chdir(start.folder.c_str()) != 0) fail(errno);
    ::fexecve(image_low, argv.data(), envp.data());
    fail(errno);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return tl::unexpected(err);
  }
  return pid;
}

}  // namespace quil::proc
