#include "quil/platform/private_dir.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace quil::files {
namespace {

// Whose files this thread makes: its effective user, or the person it acts as (file_identity.h).
uid_t file_identity() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }

}  // namespace

tl::expected<void, int> ensure_private_dir(const std::filesystem::path& dir) {
  // Without trailing slashes: "link/" would make the system follow the link in every call below.
  std::string p = dir.native();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return tl::unexpected(ENOENT);
  for (size_t i = 1; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    std::string part = p.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return tl::unexpected(errno);
  }
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return tl::unexpected(errno);
  // Opened without following a link, so the checks below are about the folder itself and nothing
  // can be swapped in between the check and the change.
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return tl::unexpected(errno);
  if (S_ISLNK(st.st_mode)) return tl::unexpected(ELOOP);
  if (!S_ISDIR(st.st_mode)) return tl::unexpected(ENOTDIR);
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(errno == ENOTDIR ? ELOOP : errno);
  int rc = 0;
  if (::fstat(fd, &st) != 0)
    rc = errno;
  else if (st.st_uid != file_identity())
    rc = EPERM;
  else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)
    rc = errno;
  ::close(fd);
  if (rc != 0) return tl::unexpected(rc);
  return {};
}

}  // namespace quil::files

#include <sys/xattr.h>

namespace quil::files {

tl::expected<void, int> protect_private_dir(const std::filesystem::path& dir) {
  if (auto made = ensure_private_dir(dir); !made) return made;
  for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
    if (lremovexattr(dir.c_str(), name) != 0 && errno != ENODATA && errno != ENOTSUP)
      return tl::unexpected(errno);
  }
  return {};
}

}  // namespace quil::files
