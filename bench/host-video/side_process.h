#pragma once
// One side of a benchmark in a process of its own (the host, say, while the view stays in the
// benchmark's process), so that its CPU, memory and descriptors are read from /proc for it alone.
// The child is forked while the benchmark is still single-threaded and talks to its parent through
// a datagram socket pair: fixed-size records in both directions.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <type_traits>

namespace quil::bench {

// CPU seconds from a /proc stat file (0 when it cannot be read).
inline double stat_cpu_s(const std::string& path) {
  std::ifstream f(path);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');  // the name may hold spaces
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {  // fields 14 and 15: user and system ticks
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Whole-process figures of `pid` from /proc (0 when it cannot be read).
inline double proc_cpu_s(pid_t pid) { return stat_cpu_s("/proc/" + std::to_string(pid) + "/stat"); }

// The CPU of the process's first thread alone.
inline double proc_main_thread_cpu_s(pid_t pid) {
  return stat_cpu_s("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
}

inline double proc_resident_mb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
  return 0;
}

inline int proc_descriptors(pid_t pid) {
  int n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return pid == getpid() ? n - 1 : n;  // our own listing holds one
}

class SideProcess {
public:
  // Forks; the child runs `body(fd)` with its end of the pair and exits with what it returns (never
  // running the parent's destructors). Call before any thread is started. false: no child.
  bool start(const std::function<int(int fd)>& body) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return false;
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::close(sv[0]);
      const int rc = body(sv[1]);
      std::fflush(nullptr);
      _exit(rc);
    }
    ::close(sv[1]);
    fd_ = sv[0];
    return true;
  }
  ~SideProcess() { finish(); }

  // The child's end is closed: it stops; waits for it. Its exit status, or -1.
  int finish() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (pid_ <= 0) return -1;
    int status = 0;
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(50'000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }
  pid_t pid() const { return pid_; }
  int fd() const { return fd_; }

private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

// One record through a socket pair end; false when the other side has gone.
template <class T>
bool send_record(int fd, const T& r) {
  static_assert(std::is_trivially_copyable_v<T>);
  return ::send(fd, &r, sizeof r, MSG_NOSIGNAL) == ssize_t(sizeof r);
}
template <class T>
bool recv_record(int fd, T* r) {
  static_assert(std::is_trivially_copyable_v<T>);
  ssize_t n;
  do n = ::recv(fd, r, sizeof *r, 0);
  while (n < 0 && errno == EINTR);
  return n == ssize_t(sizeof *r);
}

}  // namespace quil::bench
