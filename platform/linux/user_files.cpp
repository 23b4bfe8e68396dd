#include "quil/platform/user_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quil::userfiles {

namespace fs = std::filesystem;

std::optional<fs::path> xdg_user_dir(std::string_view user_dirs, std::string_view key, const fs::path& home) {
  std::optional<fs::path> found;
  size_t at = 0;
  while (at <= user_dirs.size()) {
    size_t end = user_dirs.find('\n', at);
    if (end == std::string_view::npos) end = user_dirs.size();
    std::string_view l = user_dirs.substr(at, end - at);
    at = end + 1;
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (l.substr(0, key.size()) != key) continue;
    l.remove_prefix(key.size());
    if (l.empty() || l.front() != '=') continue;
    l.remove_prefix(1);
    if (l.size() < 2 || l.front() != '"') continue;
    const size_t close = l.find('"', 1);
    if (close == std::string_view::npos) continue;
    std::string_view v = l.substr(1, close - 1);
    // Only "$HOME/..." or an absolute path are valid forms of the file.
    if (v.substr(0, 5) == "$HOME") {
      std::string_view rest = v.substr(5);
      if (!rest.empty() && rest.front() != '/') continue;
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      found = rest.empty() ? home : home / std::string(rest);
    } else if (!v.empty() && v.front() == '/') {
      found = fs::path(std::string(v));
    }
  }
  return found;
}

std::optional<fs::path> canonical(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

std::optional<fs::path> known_folder(const fs::path& home, KnownFolder which) {
  const char* own = std::getenv("HOME");
  if (!own || *own != '/') return std::nullopt;
  auto a = userfiles::canonical(fs::path(own)), b = userfiles::canonical(home);
  if (!a || !b || *a != *b) return std::nullopt;
  fs::path config;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/')
    config = x;
  else
    config = fs::path(own) / ".config";
  std::ifstream f(config / "user-dirs.dirs");
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  return xdg_user_dir(ss.str(), which == KnownFolder::downloads ? "XDG_DOWNLOAD_DIR" : "XDG_DESKTOP_DIR", own);
}

namespace {

FileKind kind_of(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return FileKind::file;
  if (S_ISDIR(st.st_mode)) return FileKind::folder;
  if (S_ISLNK(st.st_mode)) return FileKind::link;
  if (S_ISFIFO(st.st_mode)) return FileKind::fifo;
  if (S_ISSOCK(st.st_mode)) return FileKind::socket;
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return FileKind::device;
  return FileKind::other;
}

}  // namespace

FileKind file_kind_no_follow(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return FileKind::missing;
  return kind_of(st);
}

FileKind file_kind(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return FileKind::missing;
  return kind_of(st);
}

tl::expected<uint64_t, std::string> free_bytes(const fs::path& p) {
  struct statvfs v{};
  if (::statvfs(p.c_str(), &v) != 0) return tl::unexpected(std::string(std::strerror(errno)));
  return uint64_t(v.f_bavail) * uint64_t(v.f_frsize);
}

tl::expected<void, std::string> mark_downloaded(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return tl::unexpected(std::string(std::strerror(errno)));
  if (S_ISDIR(st.st_mode)) return {};
  if (S_ISLNK(st.st_mode)) return tl::unexpected(std::string("download path became a symbolic link"));
  // Opened without following a link and without blocking on a pipe, so the mark lands on what was checked.
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(std::string(std::strerror(errno)));
  const int r = ::fsetxattr(fd, std::string(kOriginAttribute).c_str(), kOriginValue.data(), kOriginValue.size(), 0);
  const int err = errno;
  ::close(fd);
  if (r == 0 || err == ENOTSUP) return {};
  return tl::unexpected(std::string(std::strerror(err)));
}

}  // namespace quil::userfiles
