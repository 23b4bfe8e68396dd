#pragma once
// Local pipes: byte streams between two programs of the same computer, in the place of Windows named
// pipes. On Linux a pipe is a Unix-domain stream socket whose file lies in a folder that only its
// owner may enter (see private_dir.h), so the folder's permissions decide who can connect at all;
// each side can then ask who the other one is (SO_PEERCRED).
//
// A client:
//
//   auto s = quil::local::LocalStream::connect(path);       // busy(): the server's queue is full
//   if (!s) ...;
//   auto who = s->peer();                                   // pid, uid, gid of the serving process
//   s->write_some(data, n);  s->read_some(buf, sizeof buf);  // 0: the other side has gone
//
// A server:
//
//   auto l = quil::local::LocalListener::listen(path);      // replaces a stale socket file
//   while (auto c = l->accept()) { ...serve *c on its own thread... }
//   l->shutdown();                                          // from another thread: accept() fails
//
// Both ends are blocking and close-on-exec. One thread may read while another writes on the same
// stream. A broken connection never raises SIGPIPE: writes are sent with MSG_NOSIGNAL and answer 0
// bytes when the other side has gone, as reads do.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace quil::local {

struct SocketError {
  int code = 0;  // errno

  // Connecting found every instance busy (the server's accept queue is full).
  bool busy() const;
  // The system refused access: the socket or its folder belongs to another user.
  bool permission_denied() const;
  // The system's text for the error, for log lines.
  std::string text() const;
};

// Who runs the process at the other end, as the system recorded it when that end connected or
// started listening.
struct PeerCred {
  pid_t pid = 0;  // 0 when the peer lives in another process namespace
  uid_t uid = 0;
  gid_t gid = 0;
};

// One connected stream. Move-only; closed by its destructor.
class LocalStream {
public:
  LocalStream() = default;
  explicit LocalStream(int fd) : fd_(fd) {}  // takes ownership
  ~LocalStream();
  LocalStream(LocalStream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LocalStream& operator=(LocalStream&& other) noexcept;
  LocalStream(const LocalStream&) = delete;
  LocalStream& operator=(const LocalStream&) = delete;

  // Connects to the socket file at `path`. Does not wait when the server is busy: that comes back
  // at once as an error whose busy() holds. A missing file is ENOENT, a file nobody serves
  // ECONNREFUSED, a folder or socket of another user EACCES.
  static tl::expected<LocalStream, SocketError> connect(const std::filesystem::path& path);
  // Two connected ends, for tests and for in-process pipes.
  static tl::expected<std::pair<LocalStream, LocalStream>, SocketError> pair();

  // Reads what is there, at most n bytes, waiting for at least one. 0: the other side has closed
  // (or reset) the connection, or this side was shut down.
  tl::expected<size_t, SocketError> read_some(void* buf, size_t n) const;
  // Writes at most n bytes, waiting for room. 0: the other side has gone (the system's broken pipe).
  tl::expected<size_t, SocketError> write_some(const void* buf, size_t n) const;
  // Writes two pieces with one call where the system takes them whole; like write_some otherwise.
  tl::expected<size_t, SocketError> write_two(const void* a, size_t na, const void* b, size_t nb) const;

  // Ends both directions without closing the descriptor: a read waiting on another thread comes
  // back with 0 and later writes answer 0. Safe to call from any thread, more than once.
  void shutdown() const;

  // The credentials of the process at the other end.
  tl::expected<PeerCred, SocketError> peer() const;

  bool is_open() const { return fd_ >= 0; }
  int native_handle() const { return fd_; }
  void close();

private:
  int fd_ = -1;
};

// A listening socket file. Move-only; closed (and its file removed) by its destructor.
class LocalListener {
public:
  LocalListener() = default;
  ~LocalListener();
  LocalListener(LocalListener&& other) noexcept;
  LocalListener& operator=(LocalListener&& other) noexcept;
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;

  // Serves the socket file at `path` (its folder must exist). A socket file left by a server that
  // has gone is replaced; a live server, or a file of another kind, makes this fail with EADDRINUSE.
  // The file gets mode 0600.
  static tl::expected<LocalListener, SocketError> listen(const std::filesystem::path& path, int backlog = 64);

  // Waits for the next client. Fails once shutdown() was called.
  tl::expected<LocalStream, SocketError> accept() const;
  // Stops accepting: a waiting accept() returns with an error. Any thread, more than once.
  void shutdown() const;

  const std::filesystem::path& path() const { return path_; }
  int native_handle() const { return fd_; }

private:
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace quil::local
