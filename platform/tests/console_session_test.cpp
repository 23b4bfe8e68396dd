// Who the console session belongs to, from logind's records, from the X servers that run, and from
// the tests' override; and that a socket anyone can bind is not taken for an X server.
#include "quil/platform/console_session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "console_user.h"
#include "temp_dir.h"
#include "xvfb.h"

namespace quil::console {
namespace {

namespace fs = std::filesystem;
using quil::testing::kNobody;

// A folder like /tmp/.X11-unix: root's (or this user's, not being root), everybody's, sticky.
struct SocketFolder {
  quil::testing::TempDir dir;
  fs::path x11;
  SocketFolder() : x11(dir.path / "x11") {
    fs::create_directories(x11);
    ::chmod(dir.path.c_str(), 0755);
    ::chmod(x11.c_str(), 01777);
  }
  ConsoleSources sources() const { return {dir.path / "no-seat", dir.path / "sessions", x11}; }
};

// A process of `uid` (as root; of this user otherwise) listening on `path`, as anyone may in the
// display sockets' folder. Gone with the object.
struct ForgedSocket {
  pid_t pid = -1;
  ForgedSocket(const fs::path& path, uid_t uid) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid = ::fork();
    if (pid == 0) {
      if (::getuid() == 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(1);
      const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
      if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 8) != 0) ::_exit(1);
      [[maybe_unused]] ssize_t n = ::write(ready[1], "r", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1) << "the forging process did not bind " << path;
    ::close(ready[0]);
  }
  ~ForgedSocket() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST(ConsoleSession, ASocketAnyoneBindsIsNoXServer) {
  SocketFolder f;
  ForgedSocket forged(f.x11 / "X0", kNobody);
  EXPECT_FALSE(x_server_of(f.x11, 0));
  EXPECT_EQ(console_session_from(f.sources()), std::nullopt);
}

TEST(ConsoleSession, GenuineXServersGiveTheirOwnerOrASignInScreen) {
  if (::getuid() != 0) GTEST_SKIP() << "reading another user's X server process needs root";
  SocketFolder f;
  // Xvfb as nobody: the person is its owner. Its socket lives in the system folder; a hard link
  // (the same socket) shows it in the test's folder.
  quil::testing::Xvfb as_nobody;
  QUIL_START_XVFB(as_nobody, "320x200x24", {"-auth", "/dev/null"},
                  {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  ASSERT_EQ(::link(("/tmp/.X11-unix/X" + as_nobody.number()).c_str(), (f.x11 / "X3").c_str()), 0);
  auto s = console_session_from(f.sources());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->person, kNobody);
  EXPECT_EQ(s->display, ":3");
  EXPECT_EQ(s->xauthority, "/dev/null");

  // Another, started later and running as root, is neither the console nor a person.
  quil::testing::Xvfb as_root;
  QUIL_START_XVFB(as_root, "320x200x24");
  ASSERT_EQ(::link(("/tmp/.X11-unix/X" + as_root.number()).c_str(), (f.x11 / "X1").c_str()), 0);
  s = console_session_from(f.sources());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->display, ":3");  // the first one started
  as_nobody.stop();
  s = console_session_from(f.sources());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->person, std::nullopt);  // a sign-in screen
  EXPECT_EQ(s->display, ":1");
  EXPECT_EQ(s->xauthority, "");
}

TEST(ConsoleSession, LogindsActiveSession) {
  SocketFolder f;
  ConsoleSources src = f.sources();
  src.seat_file = f.dir.path / "seat0";
  fs::create_directories(src.sessions_dir);
  struct Case {
    const char* seat;
    const char* session;  // the record of session "c2"
    std::optional<ConsoleSession> expected;
  } cases[] = {
      {"ACTIVE=c2\nACTIVE_UID=1000\n", "UID=1000\nCLASS=user\nDISPLAY=:0\n", ConsoleSession{1000u, ":0", ""}},
      {"ACTIVE=c2\nACTIVE_UID=117\n", "UID=117\nCLASS=greeter\nDISPLAY=:0\n", ConsoleSession{std::nullopt, ":0", ""}},
      {"ACTIVE=c2\nACTIVE_UID=1000\n", "UID=1000\nCLASS=user\nTYPE=tty\n", ConsoleSession{1000u, "", ""}},
      {"ACTIVE=c2\nACTIVE_UID=117\n", "CLASS=greeter\n", std::nullopt},
      {"ACTIVE=../c2\nACTIVE_UID=1000\n", "CLASS=user\n", std::nullopt},
      {"ACTIVE_UID=1000\n", "CLASS=user\n", std::nullopt},  // no active session
  };
  for (const Case& c : cases) {
    std::ofstream(src.seat_file, std::ios::trunc) << c.seat;
    std::ofstream(src.sessions_dir / "c2", std::ios::trunc) << c.session;
    EXPECT_EQ(console_session_from(src), c.expected) << c.seat << c.session;
  }
  // With logind running, a socket in the display folder changes nothing.
  ForgedSocket forged(f.x11 / "X0", kNobody);
  std::ofstream(src.seat_file, std::ios::trunc) << "ACTIVE=c2\nACTIVE_UID=117\n";
  std::ofstream(src.sessions_dir / "c2", std::ios::trunc) << "CLASS=greeter\nDISPLAY=:0\n";
  EXPECT_EQ(console_session_from(src), (ConsoleSession{std::nullopt, ":0", ""}));
}

TEST(ConsoleSession, OverrideGivesThePersonAndTheDisplay) {
  quil::testing::ConsoleUser who(std::nullopt);
  const char* file = std::getenv("QUIL_CONSOLE_USER_FILE");
  const std::pair<const char*, std::optional<ConsoleSession>> cases[] = {
      {"1000\n", ConsoleSession{1000u, "", ""}},
      {"1000 :999\n", ConsoleSession{1000u, ":999", ""}},  // no server there: no authority file
      {":999", ConsoleSession{std::nullopt, ":999", ""}},   // nobody signed in, at a display
      {"", std::nullopt},
      {"12a :5", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    std::ofstream(file, std::ios::trunc) << text;
    EXPECT_EQ(console_session(), expected) << text;
    EXPECT_EQ(console_user(), expected ? expected->person : std::nullopt) << text;
  }
}

}  // namespace
}  // namespace quil::console
