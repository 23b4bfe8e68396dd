#pragma once
// A file descriptor closed when its owner goes out of scope; `fd` stays readable as it is, so that
// code calling POSIX functions reads plainly.
//
//   quil::OwnedFd file(::open(path, O_RDONLY | O_CLOEXEC));
//   if (file.fd < 0) return errno;
#include <unistd.h>

namespace quil {

struct OwnedFd {
  int fd = -1;
  explicit OwnedFd(int f) : fd(f) {}
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
};

}  // namespace quil
