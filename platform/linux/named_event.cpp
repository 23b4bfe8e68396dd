#include "quil/platform/named_event.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quil::named_event {
namespace {

std::filesystem::path path_of(const std::string& name) {
  const std::string_view prefix = "Global\\";
  std::string base = name.starts_with(prefix) ? name.substr(prefix.size()) : name;
  // A name is one file in the folder, never a path.
  for (char& c : base)
    if (c == '/' || c == '\\') c = '_';
  if (base.empty() || base == "." || base == "..") return events_dir() / "_";
  return events_dir() / base;
}

}  // namespace

std::filesystem::path events_dir() {
  const char* dir = std::getenv("QUIL_EVENTS_DIR");
  return dir && *dir ? std::filesystem::path(dir) : std::filesystem::path("/run/quilmar-app/events");
}

Setter::~Setter() {
  if (fd_ >= 0) ::close(fd_);
}

bool Setter::set() {
  char one = 1;
  for (;;) {
    ssize_t n = ::write(fd_, &one, 1);
    if (n == 1) return true;
    // A full pipe holds sets the service has not read yet: the event is set already.
    if (n < 0 && errno == EAGAIN) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

std::optional<Setter> open_for_set(const std::string& name) {
  std::string p = path_of(name).native();
  // Without a reader the open fails with ENXIO: no service waits on the event.
  int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    ::close(fd);
    errno = ENOENT;
    return std::nullopt;
  }
  return Setter(fd);
}

Waiter::~Waiter() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<Waiter> Waiter::create(const std::string& name) {
  std::string p = path_of(name).native();
  struct stat old {};
  if (::lstat(p.c_str(), &old) == 0 && (!S_ISFIFO(old.st_mode) || old.st_uid != ::geteuid())) ::unlink(p.c_str());
  if (::mkfifo(p.c_str(), 0600) != 0 && errno != EEXIST) return std::nullopt;
  // Read and write: the FIFO never reports an end while the service waits on it.
  int fd = ::open(p.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return std::nullopt;
  }
  return Waiter(fd);
}

bool Waiter::wait(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  return drain();
}

bool Waiter::drain() {
  char buf[64];
  bool got = false;
  while (::read(fd_, buf, sizeof buf) > 0) got = true;
  return got;
}

}  // namespace quil::named_event
