#include "quil/base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quil/base/hex.h"
#include "quil/base/random.h"

namespace quil {
namespace {

FileError err(const char* step, const std::string& path, int code) {
  return FileError{code, std::string(step) + " " + path + ": " + std::strerror(code)};
}

std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void sync_folder(const std::string& path) {
  int d = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    ::fsync(d);
    ::close(d);
  }
}

// Writes and flushes a fresh temporary file; O_EXCL|O_NOFOLLOW so a planted file or link is never
// written through.
tl::expected<void, FileError> write_temp(const std::string& tmp, std::span<const uint8_t> bytes, unsigned mode) {
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return tl::unexpected(err("create", tmp, errno));
  ::fchmod(fd, mode);  // the umask must not loosen or tighten what the caller asked for
  if (!write_all(fd, bytes.data(), bytes.size())) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return tl::unexpected(err("write", tmp, e));
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return tl::unexpected(err("flush", tmp, e));
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return tl::unexpected(err("close", tmp, e));
  }
  return {};
}

}  // namespace

tl::expected<void, FileError> write_file_atomic(const std::string& path, std::span<const uint8_t> bytes,
                                                unsigned mode) {
  const std::string tmp = path + ".tmp";
  if (auto r = write_temp(tmp, bytes, mode); !r) return r;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return tl::unexpected(err("rename", tmp, e));
  }
  sync_folder(path);
  return {};
}

tl::expected<void, FileError> write_file_atomic(const std::string& path, std::string_view text, unsigned mode) {
  return write_file_atomic(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                           mode);
}

tl::expected<CreateResult, FileError> create_file_atomic(const std::string& path, std::span<const uint8_t> bytes,
                                                         unsigned mode) {
  uint8_t tag[8];
  random_bytes(tag, sizeof tag);
  const std::string tmp = path + "." + hex_encode(tag, sizeof tag) + ".tmp";
  if (auto r = write_temp(tmp, bytes, mode); !r) return tl::unexpected(r.error());
  // link() fails with EEXIST instead of replacing, which is what makes the first writer win.
  int rc = ::link(tmp.c_str(), path.c_str());
  int e = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) {
    if (e == EEXIST) return CreateResult::exists;
    return tl::unexpected(err("link", path, e));
  }
  sync_folder(path);
  return CreateResult::created;
}

tl::expected<std::vector<uint8_t>, FileError> read_file(const std::string& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(err("open", path, errno));
  std::vector<uint8_t> out;
  uint8_t buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return tl::unexpected(err("read", path, e));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      ::close(fd);
      return tl::unexpected(err("read", path, EFBIG));
    }
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

tl::expected<void, FileError> make_dirs(const std::string& dir, unsigned mode) {
  if (dir.empty()) return {};
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return tl::unexpected(err("mkdir", part, errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return tl::unexpected(err("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return tl::unexpected(err("mkdir", dir, ENOTDIR));
  return {};
}

}  // namespace quil
