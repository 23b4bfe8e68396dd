#include "quil/platform/app_presence.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "quil/platform/console_session.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace quil::presence {

std::optional<ProcessWatch> ProcessWatch::open(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return std::nullopt;
  return ProcessWatch(static_cast<int>(fd));
}

ProcessWatch& ProcessWatch::operator=(ProcessWatch&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

ProcessWatch::~ProcessWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool ProcessWatch::running() const {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  // A pidfd turns readable when the process ends; an error counts as ended.
  return n == 0;
}

std::optional<uint32_t> process_session(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint32_t>(st.st_uid);
}

std::optional<uint32_t> active_console_session() {
  auto uid = console::console_user();
  if (!uid) return std::nullopt;
  return static_cast<uint32_t>(*uid);
}

}  // namespace quil::presence
