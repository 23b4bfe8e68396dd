// The end of a private desktop session (session_cleanup.h), as the keyring suites end theirs: a session
// bus with a HOME and runtime folder of its own, and what a desktop's packages start on it and mount
// in that folder (gvfs's FUSE daemon, live or dead with its mount left behind) or what a test mounted
// there itself (a bind mount of another folder, which must come through the clean-up untouched).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "eventually.h"
#include "in_ci.h"
#include "session_cleanup.h"

namespace quil::test {
namespace {

namespace fs = std::filesystem;

// A session bus as the keyring suites start one: forked away, leading a session of its own, with the
// runtime folder in its environment (what it activates mounts there).
struct Session {
  fs::path home;
  pid_t bus = 0;
  std::string address;

  std::string start() {
    std::string t = (fs::temp_directory_path() / "quil-session-XXXXXX").native();
    home = ::mkdtemp(t.data());
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    FILE* p = popen(("env HOME='" + home.string() + "' XDG_RUNTIME_DIR='" + (home / "run").string() +
                     "' dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null")
                        .c_str(),
                    "r");
    char addr[512] = {}, pid[32] = {};
    const bool read = p && fgets(addr, sizeof addr, p) && fgets(pid, sizeof pid, p);
    if (p) pclose(p);
    if (!read) return "dbus-daemon cannot be started";
    addr[strcspn(addr, "\n")] = 0;
    address = addr;
    bus = std::atoi(pid);
    return "";
  }
  // A command run in the session, as one of its programs.
  int run(const std::string& command) const {
    return std::system(("env HOME='" + home.string() + "' XDG_RUNTIME_DIR='" + (home / "run").string() +
                        "' DBUS_SESSION_BUS_ADDRESS='" + address + "' " + command + " >/dev/null 2>&1")
                           .c_str());
  }
  // The session's process running `program`, if one does.
  pid_t process(const std::string& program) const {
    for (pid_t p : session_processes(bus)) {
      std::ifstream in("/proc/" + std::to_string(p) + "/comm");
      std::string comm;
      if (std::getline(in, comm) && comm == program) return p;
    }
    return 0;
  }
  ~Session() {
    // Whatever a failed test left: not the clean-up under test.
    if (bus > 0)
      for (pid_t p : session_processes(bus)) ::kill(p, SIGKILL);
    for (const auto& m : mounts_under(home)) ::umount2(m.c_str(), MNT_DETACH);
    std::error_code ec;
    if (!home.empty()) fs::remove_all(home, ec);
  }
};

// gvfs as a desktop has it: the first program that uses GIO activates its daemon on the session bus,
// which starts its FUSE daemon, mounted at the runtime folder's "gvfs". Live, the bus and both daemons
// are still serving when the clean-up starts; dead, the FUSE daemon was killed and left its mount
// behind, which answers "Transport endpoint is not connected" to everything.
class SessionCleanupGvfs : public ::testing::TestWithParam<bool> {};

TEST_P(SessionCleanupGvfs, EndsWhatTheBusStartedAndTakesOffItsMount) {
  const bool fuse_daemon_dead = GetParam();
  // gvfs is one of a desktop's packages, not one of the tests' components: where it is missing there
  // is nothing of it to end.
  if (!fs::exists("/usr/libexec/gvfsd") || !fs::exists("/usr/libexec/gvfsd-fuse") || ::access("/dev/fuse", R_OK | W_OK) != 0)
    GTEST_SKIP() << "gvfs with its FUSE daemon is not installed here";
  Session s;
  if (std::string why = s.start(); !why.empty()) QUIL_COMPONENT_MISSING(why);
  ASSERT_EQ(s.run("gio info file:///"), 0);
  ASSERT_TRUE(quil::testing::eventually([&] { return !mounts_under(s.home / "run" / "gvfs").empty(); }, 20000))
      << "gvfs's FUSE daemon did not mount itself in the runtime folder";
  if (fuse_daemon_dead) {
    const pid_t fuse = s.process("gvfsd-fuse");
    ASSERT_GT(fuse, 0);
    ::kill(fuse, SIGKILL);
    ASSERT_TRUE(quil::testing::eventually([&] { return s.process("gvfsd-fuse") == 0; }));
    // The kernel may answer from what it cached about the mount for a moment.
    ASSERT_TRUE(quil::testing::eventually([&] {
      struct stat st {};
      return ::stat((s.home / "run" / "gvfs").c_str(), &st) != 0 && errno == ENOTCONN;
    })) << "the mount did not go stale";
  }

  EXPECT_EQ(end_private_session(s.bus, s.home), "");
  EXPECT_FALSE(fs::exists(s.home));
  EXPECT_TRUE(session_processes(s.bus).empty()) << "a process of the session is still running";
  EXPECT_TRUE(mounts_under(s.home).empty());
}
INSTANTIATE_TEST_SUITE_P(LiveAndDead, SessionCleanupGvfs, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "FuseDaemonDead" : "FuseDaemonLive"; });

// Mounts a test or a desktop made inside the folder, nested: a bind mount of a folder outside it
// inside a tmpfs. They come off before anything is removed, so what the bind mount showed of the
// other folder is still there afterwards. Mounting takes root.
TEST(SessionCleanup, TakesOffMountsBeforeRemovingAndLeavesWhatTheyShowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a folder takes root";
  Session s;
  if (std::string why = s.start(); !why.empty()) QUIL_COMPONENT_MISSING(why);
  std::string t = (fs::temp_directory_path() / "quil-elsewhere-XXXXXX").native();
  const fs::path elsewhere = ::mkdtemp(t.data());
  std::ofstream(elsewhere / "keep") << "not the session's";
  const fs::path doc = s.home / "run" / "doc", inner = doc / "inner";
  fs::create_directories(doc);
  if (::mount("tmpfs", doc.c_str(), "tmpfs", 0, "size=1m") != 0) {
    fs::remove_all(elsewhere);
    GTEST_SKIP() << "this machine lets no folder be mounted: " << std::strerror(errno);
  }
  fs::create_directories(inner);
  ASSERT_EQ(::mount(elsewhere.c_str(), inner.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(mounts_under(s.home).size(), 2u);
  EXPECT_EQ(mounts_under(s.home).front(), inner) << "the inner mount comes off first";

  EXPECT_EQ(end_private_session(s.bus, s.home), "");
  EXPECT_FALSE(fs::exists(s.home));
  EXPECT_TRUE(session_processes(s.bus).empty());
  EXPECT_TRUE(fs::exists(elsewhere / "keep")) << "the clean-up removed what a bind mount showed of another folder";
  fs::remove_all(elsewhere);
}

}  // namespace
}  // namespace quil::test
