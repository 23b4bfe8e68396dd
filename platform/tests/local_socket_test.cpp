#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "temp_dir.h"
#include "quil/platform/local_socket.h"

using namespace quil::local;
namespace fs = std::filesystem;
using quil::testing::TempDir;

namespace {

// The socket file a server leaves behind when it dies: bound, then closed without removing it.
void leave_dead_socket(const fs::path& p) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", p.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);
}

}  // namespace

TEST(LocalSocket, ConnectsReadsWritesAndNamesItsPeer) {
  TempDir dir;
  auto l = LocalListener::listen(dir.path / "s.sock");
  ASSERT_TRUE(l) << l.error().text();
  struct stat st {};
  ASSERT_EQ(::stat((dir.path / "s.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::thread server([&] {
    auto c = l->accept();
    ASSERT_TRUE(c);
    char buf[16];
    auto n = c->read_some(buf, sizeof buf);
    ASSERT_TRUE(n);
    c->write_some(buf, *n);
  });
  auto s = LocalStream::connect(dir.path / "s.sock");
  ASSERT_TRUE(s) << s.error().text();
  auto who = s->peer();
  ASSERT_TRUE(who);
  EXPECT_EQ(who->pid, ::getpid());
  EXPECT_EQ(who->uid, ::geteuid());
  ASSERT_EQ(*s->write_two("he", 2, "llo", 3), 5u);
  std::string got;
  char buf[16];
  while (got.size() < 5) {
    auto n = s->read_some(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "hello");
  server.join();
  // The server has closed its end: reads answer the end, writes answer 0 instead of killing the
  // process with SIGPIPE.
  EXPECT_EQ(*s->read_some(buf, sizeof buf), 0u);
  size_t n = 1;
  for (int i = 0; i < 3 && n != 0; ++i) n = *s->write_some("x", 1);
  EXPECT_EQ(n, 0u);
}

TEST(LocalSocket, MissingUnservedAndForeignSocketsFailAsTheSystemSays) {
  TempDir dir;
  auto missing = LocalStream::connect(dir.path / "none.sock");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_FALSE(missing.error().busy());
  EXPECT_FALSE(LocalStream::connect(""));

  fs::path stale = dir.path / "stale.sock";
  { auto l = LocalListener::listen(stale); }  // removes its file when it goes
  EXPECT_FALSE(fs::exists(stale));

  // A socket file left behind by a server that died is refused when connecting and replaced by the
  // next server; a live server's file is not.
  leave_dead_socket(stale);
  auto refused = LocalStream::connect(stale);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ECONNREFUSED);
  {
    auto again = LocalListener::listen(stale);
    ASSERT_TRUE(again) << again.error().text();
    auto second = LocalListener::listen(stale);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, EADDRINUSE);
  }

  // A folder the caller may not enter gives the permission-denied kind (root enters anything).
  if (::geteuid() != 0) {
    fs::create_directory(dir.path / "closed");
    auto l = LocalListener::listen(dir.path / "closed" / "s.sock");
    ASSERT_TRUE(l);
    fs::permissions(dir.path / "closed", fs::perms::none);
    auto denied = LocalStream::connect(dir.path / "closed" / "s.sock");
    fs::permissions(dir.path / "closed", fs::perms::owner_all);
    ASSERT_FALSE(denied);
    EXPECT_TRUE(denied.error().permission_denied());
  }

  // A plain file in the way is never removed.
  std::string plain = (dir.path / "plain").native();
  ::close(::creat(plain.c_str(), 0600));
  EXPECT_FALSE(LocalListener::listen(plain));
  EXPECT_TRUE(fs::exists(plain));
}

TEST(LocalSocket, AFullAcceptQueueIsBusyAtOnce) {
  TempDir dir;
  auto l = LocalListener::listen(dir.path / "s.sock", 1);
  ASSERT_TRUE(l);
  std::vector<LocalStream> held;
  bool busy = false;
  for (int i = 0; i < 64 && !busy; ++i) {
    auto s = LocalStream::connect(dir.path / "s.sock");
    if (s)
      held.push_back(std::move(*s));
    else
      busy = s.error().busy();
  }
  EXPECT_TRUE(busy);
}

TEST(LocalSocket, ShutdownWakesAWaitingReaderAndAWaitingAccept) {
  auto p = LocalStream::pair();
  ASSERT_TRUE(p);
  std::thread reader([&] {
    char buf[8];
    auto n = p->first.read_some(buf, sizeof buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
  });
  p->first.shutdown();
  reader.join();
  EXPECT_EQ(*p->first.write_some("x", 1), 0u);

  TempDir dir;
  auto l = LocalListener::listen(dir.path / "s.sock");
  ASSERT_TRUE(l);
  std::thread acceptor([&] { EXPECT_FALSE(l->accept()); });
  std::this_thread::yield();
  l->shutdown();
  acceptor.join();
}
