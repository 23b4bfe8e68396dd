#include "quil/platform/file_identity.h"

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "quil/platform/console_session.h"

namespace quil::fsid {
namespace {

constexpr uid_t kNobodyUid = 65534;
constexpr gid_t kNobodyGid = 65534;

// The groups this thread had before it first acted as someone, kept until it is restored.
thread_local bool t_acting = false;
thread_local std::vector<gid_t> t_own_groups;

// glibc's setgroups changes every thread of the process; the system call changes only this one.
bool set_thread_groups(const std::vector<gid_t>& groups) {
  return ::syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()) == 0;
}

bool thread_groups(std::vector<gid_t>& out) {
  const int n = ::getgroups(0, nullptr);
  if (n < 0) return false;
  out.resize(static_cast<size_t>(n));
  const int got = ::getgroups(n, out.data());
  if (got < 0) return false;
  out.resize(static_cast<size_t>(got));
  return true;
}

// setfsuid answers the previous value and never fails loudly: ask again to see what took.
bool set_both(uid_t uid, gid_t gid) {
  ::setfsgid(gid);
  ::setfsuid(uid);
  bool ok = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == uid &&
            static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == gid;
  if (!ok) errno = EPERM;
  return ok;
}

bool switch_to(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  if (::geteuid() != 0) {
    // Without root nothing changes identity; being oneself already is the switch.
    if (uid == ::geteuid()) return set_both(uid, ::getegid());
    errno = EPERM;
    return false;
  }
  if (!t_acting) {
    if (!thread_groups(t_own_groups)) return false;
    t_acting = true;
  }
  // Groups first: once the file identity is another user's, nothing of root's may linger.
  if (!set_thread_groups(groups)) {
    const int e = errno;
    restore();
    errno = e;
    return false;
  }
  if (!set_both(uid, gid)) {
    restore();
    errno = EPERM;
    return false;
  }
  return true;
}

}  // namespace

std::optional<Person> session_person() {
  const std::optional<uid_t> uid = console::console_user();
  if (!uid) return std::nullopt;
  std::vector<char> buf(16384);
  passwd pw{}, *res = nullptr;
  if (::getpwuid_r(*uid, &pw, buf.data(), buf.size(), &res) != 0 || !res) return std::nullopt;
  Person p{*uid, pw.pw_gid, {}};
  int n = 64;
  p.groups.resize(static_cast<size_t>(n));
  if (::getgrouplist(pw.pw_name, pw.pw_gid, p.groups.data(), &n) < 0) {
    p.groups.resize(static_cast<size_t>(n));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, p.groups.data(), &n) < 0) n = 0;
  }
  p.groups.resize(static_cast<size_t>(n > 0 ? n : 0));
  if (p.groups.empty()) p.groups.push_back(p.gid);
  return p;
}

bool act_as(const Person& p) { return switch_to(p.uid, p.gid, p.groups); }

bool act_as_nobody() { return switch_to(kNobodyUid, kNobodyGid, {}); }

bool act_as_session_person() {
  if (auto person = session_person(); person && act_as(*person)) return true;
  const int e = errno ? errno : EPERM;
  if (act_as_nobody()) {
    errno = e;
    return false;
  }
  return false;
}

void restore() {
  set_both(::geteuid(), ::getegid());
  if (t_acting) {
    set_thread_groups(t_own_groups);
    t_acting = false;
    t_own_groups.clear();
  }
}

OwnReads own_reads() {
  if (::geteuid() == 0) return OwnReads::switches;
  const std::optional<uid_t> console = console::console_user();
  return console && *console == ::geteuid() ? OwnReads::the_person : OwnReads::another_user;
}

}  // namespace quil::fsid
