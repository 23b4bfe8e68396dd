#include "quil/platform/local_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quil::local {
namespace {

tl::unexpected<SocketError> fail(int code) { return tl::unexpected(SocketError{code}); }

bool make_address(const std::filesystem::path& path, sockaddr_un& sa, socklen_t& len) {
  const std::string& p = path.native();
  if (p.empty() || p.size() >= sizeof sa.sun_path || p.find('\0') != std::string::npos) return false;
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, p.data(), p.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size() + 1);
  return true;
}

// A connection that the other side has ended shows as the end of the stream, never as an error.
bool is_gone(int e) { return e == EPIPE || e == ECONNRESET || e == ENOTCONN; }

}  // namespace

bool SocketError::busy() const { return code == EAGAIN || code == EWOULDBLOCK; }
bool SocketError::permission_denied() const { return code == EACCES || code == EPERM; }
std::string SocketError::text() const { return std::strerror(code); }

LocalStream::~LocalStream() { close(); }

LocalStream& LocalStream::operator=(LocalStream&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void LocalStream::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

tl::expected<LocalStream, SocketError> LocalStream::connect(const std::filesystem::path& path) {
  sockaddr_un sa;
  socklen_t len;
  if (!make_address(path, sa, len)) return fail(path.empty() ? ENOENT : ENAMETOOLONG);
  // Non-blocking for the connect only: a full accept queue then answers EAGAIN at once instead of
  // waiting for as long as the server takes.
  LocalStream s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.is_open()) return fail(errno);
  int rc;
  do rc = ::connect(s.fd_, reinterpret_cast<const sockaddr*>(&sa), len);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(errno);
  int flags = ::fcntl(s.fd_, F_GETFL);
  if (flags < 0 || ::fcntl(s.fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno);
  return s;
}

tl::expected<std::pair<LocalStream, LocalStream>, SocketError> LocalStream::pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return fail(errno);
  return std::pair<LocalStream, LocalStream>(LocalStream(fds[0]), LocalStream(fds[1]));
}

tl::expected<size_t, SocketError> LocalStream::read_some(void* buf, size_t n) const {
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (is_gone(errno)) return 0;
    return fail(errno);
  }
}

tl::expected<size_t, SocketError> LocalStream::write_some(const void* buf, size_t n) const {
  for (;;) {
    ssize_t w = ::send(fd_, buf, n, MSG_NOSIGNAL);
    if (w >= 0) return static_cast<size_t>(w);
    if (errno == EINTR) continue;
    if (is_gone(errno)) return 0;
    return fail(errno);
  }
}

tl::expected<size_t, SocketError> LocalStream::write_two(const void* a, size_t na, const void* b, size_t nb) const {
  iovec iov[2] = {{const_cast<void*>(a), na}, {const_cast<void*>(b), nb}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  for (;;) {
    ssize_t w = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (w >= 0) return static_cast<size_t>(w);
    if (errno == EINTR) continue;
    if (is_gone(errno)) return 0;
    return fail(errno);
  }
}

void LocalStream::shutdown() const {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

tl::expected<PeerCred, SocketError> LocalStream::peer() const {
  ucred uc{};
  socklen_t len = sizeof uc;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0) return fail(errno);
  return PeerCred{uc.pid, uc.uid, uc.gid};
}

LocalListener::~LocalListener() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
}

LocalListener::LocalListener(LocalListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

LocalListener& LocalListener::operator=(LocalListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(path_.c_str());
    }
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

tl::expected<LocalListener, SocketError> LocalListener::listen(const std::filesystem::path& path, int backlog) {
  sockaddr_un sa;
  socklen_t len;
  if (!make_address(path, sa, len)) return fail(path.empty() ? ENOENT : ENAMETOOLONG);
  LocalListener l;
  l.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.fd_ < 0) return fail(errno);
  if (::bind(l.fd_, reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    int e = errno;
    if (e != EADDRINUSE) return fail(e);
    // A socket file nobody serves any more is replaced; anything else stays where it is.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return fail(EADDRINUSE);
    auto probe = LocalStream::connect(path);
    if (probe || probe.error().code != ECONNREFUSED) return fail(EADDRINUSE);
    ::unlink(path.c_str());
    if (::bind(l.fd_, reinterpret_cast<const sockaddr*>(&sa), len) != 0) return fail(errno);
  }
  // Only the owner may connect, whatever the umask; the folder's own mode is the first guard.
  ::chmod(path.c_str(), 0600);
  l.path_ = path;
  if (::listen(l.fd_, backlog) != 0) return fail(errno);
  return l;
}

tl::expected<LocalStream, SocketError> LocalListener::accept() const {
  for (;;) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return LocalStream(c);
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return fail(errno);
  }
}

void LocalListener::shutdown() const {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace quil::local
