#include "quil/platform/file_identity.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "console_user.h"
#include "in_ci.h"
#include "temp_dir.h"

namespace {

using quil::testing::kNobody;

bool can_read(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

std::vector<gid_t> thread_groups() {
  std::vector<gid_t> g(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
  g.resize(static_cast<size_t>(std::max(::getgroups(static_cast<int>(g.size()), g.data()), 0)));
  std::sort(g.begin(), g.end());
  return g;
}

// A folder anyone may enter holding root's files: only each file's own mode and group decide.
struct RootFiles {
  quil::testing::TempDir dir;
  RootFiles() { ::chmod(dir.path.c_str(), 0755); }
  std::filesystem::path file(const char* name, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
    auto p = dir.path / name;
    std::ofstream(p) << "x";
    EXPECT_EQ(::chown(p.c_str(), uid, gid), 0);
    ::chmod(p.c_str(), mode);
    return p;
  }
};

// Only root switches; any other process reads as itself, and knows whether that is the person at the
// console (a desktop program hosting as the person) or not.
TEST(FileIdentity, AProcessNotRootReadsAsItself) {
  if (::geteuid() != 0) QUIL_COMPONENT_MISSING("needs root: the test becomes another user");
  EXPECT_EQ(quil::fsid::own_reads(), quil::fsid::OwnReads::switches);
  quil::testing::ConsoleUser console(kNobody);
  struct Case {
    std::optional<uid_t> console;
    quil::fsid::OwnReads want;
  };
  for (const Case& c : {Case{kNobody, quil::fsid::OwnReads::the_person}, Case{0, quil::fsid::OwnReads::another_user},
                        Case{std::nullopt, quil::fsid::OwnReads::another_user}}) {
    console.set(c.console);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(2);
      ::_exit(quil::fsid::own_reads() == c.want ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (c.console ? int(*c.console) : -1);
  }
}

// The host runs as root for the person at the console: who that is comes from the console, never from
// the host's own login uid or user (both root under the service). Nobody there means nobody's rights.
TEST(FileIdentity, ThePersonIsWhoeverSitsAtTheConsole) {
  if (::geteuid() != 0) QUIL_COMPONENT_MISSING("needs root: the host switches to the person as root");
  RootFiles f;
  const auto roots = f.file("roots", 0600);
  const auto theirs = f.file("theirs", 0600, kNobody, kNobody);
  quil::testing::ConsoleUser console(kNobody);

  auto person = quil::fsid::session_person();
  ASSERT_TRUE(person);
  EXPECT_EQ(person->uid, kNobody);
  ASSERT_TRUE(quil::fsid::act_as_session_person());
  EXPECT_FALSE(can_read(roots)) << "read as root for the person";
  EXPECT_TRUE(can_read(theirs));
  quil::fsid::restore();
  EXPECT_TRUE(can_read(roots));

  console.set(std::nullopt);
  EXPECT_FALSE(quil::fsid::session_person());
  EXPECT_FALSE(quil::fsid::act_as_session_person()) << "nobody at the console is no person";
  EXPECT_FALSE(can_read(roots)) << "read as root with nobody at the console";
  quil::fsid::restore();
  EXPECT_TRUE(can_read(roots));
}

// A root shell or sudo carries group 0 (and others): acting as the person leaves none of the host's
// groups on the thread, changes no other thread's, and restoring gives them back.
TEST(FileIdentity, TheHostsGroupsStayBehind) {
  if (::geteuid() != 0) QUIL_COMPONENT_MISSING("needs root: the host switches to the person as root");
  constexpr gid_t kHostGroup = 4242;
  RootFiles f;
  const auto group_file = f.file("group", 0640, 0, kHostGroup);
  quil::testing::ConsoleUser console(kNobody);
  const std::vector<gid_t> before = thread_groups();
  const std::vector<gid_t> mine{0, kHostGroup};
  ASSERT_EQ(::syscall(SYS_setgroups, mine.size(), mine.data()), 0);  // this thread only
  // A thread of the host that already runs: its groups are its own business.
  std::promise<void> look;
  std::future<std::vector<gid_t>> other = std::async(std::launch::async, [&] {
    look.get_future().wait();
    return thread_groups();
  });

  ASSERT_TRUE(quil::fsid::act_as_session_person());
  EXPECT_FALSE(can_read(group_file)) << "the host's group read it for the person";
  for (gid_t g : thread_groups()) EXPECT_NE(g, kHostGroup);
  look.set_value();
  EXPECT_EQ(other.get(), mine) << "another thread of the host lost its groups";
  quil::fsid::restore();
  EXPECT_EQ(thread_groups(), mine);
  EXPECT_TRUE(can_read(group_file));

  ASSERT_TRUE(quil::fsid::act_as_nobody());
  EXPECT_TRUE(thread_groups().empty());
  EXPECT_FALSE(can_read(group_file));
  quil::fsid::restore();
  EXPECT_EQ(thread_groups(), mine);
  ::syscall(SYS_setgroups, before.size(), before.data());
}

// What a person's own copy of the program may do: switch to itself, never to anyone else. Run as root,
// the check runs in a child that gave root up for good first, as "daemon" (nobody would be switching to
// itself).
int only_oneself_takes() {
  quil::testing::ConsoleUser console(::getuid());
  auto person = quil::fsid::session_person();
  if (!person) return 1;
  if (!quil::fsid::act_as(*person)) return 2;
  quil::fsid::restore();
  if (quil::fsid::act_as_nobody()) return 3;  // only root changes its file identity to another user
  quil::fsid::restore();
  return 0;
}

TEST(FileIdentity, WithoutRootOnlyOneselfTakes) {
  if (::geteuid() != 0) {
    EXPECT_EQ(only_oneself_takes(), 0);
    return;
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const passwd* daemon = ::getpwnam("daemon");
    if (!daemon || daemon->pw_uid == 0 || daemon->pw_uid == kNobody) ::_exit(10);
    if (::setgroups(0, nullptr) != 0 || ::setgid(daemon->pw_gid) != 0 || ::setuid(daemon->pw_uid) != 0) ::_exit(10);
    ::_exit(only_oneself_takes());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 1: no person read, 2: switching to oneself refused, 3: switched to nobody, 10: could not become "daemon".
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
