#include "quil/platform/file_identity.h"

#include <pwd.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

namespace quil::fsid {
namespace {

// setfsuid answers the previous value and never fails loudly: ask again to see what took.
bool set_both(uid_t uid, gid_t gid) {
  ::setfsgid(gid);
  ::setfsuid(uid);
  bool ok = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == uid &&
            static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == gid;
  if (!ok) errno = EPERM;
  return ok;
}

}  // namespace

std::optional<Person> session_person() {
  uid_t uid = ::getuid();
  std::ifstream f("/proc/self/loginuid");
  unsigned long v = 0;
  if (f >> v && v != 4294967295ul) uid = static_cast<uid_t>(v);
  std::vector<char> buf(16384);
  passwd pw{}, *res = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || !res) return std::nullopt;
  return Person{uid, pw.pw_gid};
}

bool act_as(const Person& p) { return set_both(p.uid, p.gid); }

bool act_as_nobody() { return set_both(65534, 65534); }

void restore() { set_both(::geteuid(), ::getegid()); }

}  // namespace quil::fsid
