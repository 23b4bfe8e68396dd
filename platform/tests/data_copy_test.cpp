#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "quil/platform/data_copy.h"

namespace fs = std::filesystem;
using namespace quil;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "data-copy-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(DataCopy, CopiesTheSharedFolderOnceAndLeavesItAlone) {
  TempDir t;
  const fs::path from = t.path / "quilmar-app.desktop", to = t.path / "quilmar-app.agent";
  put(from / "engine" / "host" / "identity.key", "key bytes");
  put(from / "settings.json", "{}");
  fs::permissions(from / "engine" / "host" / "identity.key", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(from / "engine", fs::perms::owner_all);
  fs::create_symlink("settings.json", from / "link");
  // A socket is no data to keep: left out, and no reason to fail.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = (from / "s.sock").string();
  ASSERT_LT(sock.size(), sizeof(addr.sun_path));
  std::copy(sock.begin(), sock.end(), addr.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  put(t.path / "quilmar-app.agent.copying" / "stale", "from a copy that failed");

  auto first = data_copy::copy_once(from, to);
  ::close(fd);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(*first);
  EXPECT_EQ(read(to / "engine" / "host" / "identity.key"), "key bytes");
  EXPECT_EQ(fs::status(to / "engine" / "host" / "identity.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(to / "engine").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::read_symlink(to / "link"), "settings.json");
  EXPECT_FALSE(fs::exists(fs::symlink_status(to / "s.sock")));
  EXPECT_FALSE(fs::exists(to / "stale"));
  EXPECT_FALSE(fs::exists(t.path / "quilmar-app.agent.copying"));
  EXPECT_EQ(read(from / "engine" / "host" / "identity.key"), "key bytes");  // the source stays

  // Once the folder is there, it is the program's own: never copied over again.
  put(to / "engine" / "host" / "identity.key", "its own key");
  auto again = data_copy::copy_once(from, to);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(read(to / "engine" / "host" / "identity.key"), "its own key");
}

// The folder may be there already with another program's files only (a web view's storage kept in
// it): those stay, and the copy comes beside them.
TEST(DataCopy, AFolderWithOthersFilesOnlyGetsTheCopyBesideThem) {
  TempDir t;
  const fs::path from = t.path / "quilmar-app.desktop", to = t.path / "quilmar-app.agent";
  put(from / "engine" / "host" / "identity.key", "key bytes");
  put(to / "localstorage" / "origin.sqlite3", "page entries");
  auto r = data_copy::copy_once(from, to);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(read(to / "engine" / "host" / "identity.key"), "key bytes");
  EXPECT_EQ(read(to / "localstorage" / "origin.sqlite3"), "page entries");
  EXPECT_FALSE(fs::exists(t.path / "quilmar-app.agent.copying"));
  EXPECT_FALSE(fs::exists(from / "localstorage"));
  auto again = data_copy::copy_once(from, to);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST(DataCopy, NothingToCopyIsNoFault) {
  TempDir t;
  auto none = data_copy::copy_once(t.path / "missing", t.path / "to");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(t.path / "to"));
  auto same = data_copy::copy_once(t.path, t.path);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
}

TEST(DataCopy, AFolderThatCannotBeMadeIsAnError) {
  TempDir t;
  put(t.path / "from" / "identity.key", "key");
  put(t.path / "file", "not a folder");
  auto r = data_copy::copy_once(t.path / "from", t.path / "file" / "to");
  ASSERT_FALSE(r);
  EXPECT_EQ(read(t.path / "from" / "identity.key"), "key");
}

// A file the copy cannot read fails it, and nothing is left of the copy. Root reads any file, so as
// root the copy runs in a child process that has become nobody (the folder handed over to it).
std::string failed_copy_leaves_nothing(const fs::path& dir) {
  const fs::path from = dir / "from", to = dir / "to";
  put(from / "unreadable", "secret");
  fs::permissions(from / "unreadable", fs::perms::none);
  auto r = data_copy::copy_once(from, to);
  fs::permissions(from / "unreadable", fs::perms::owner_read | fs::perms::owner_write);
  if (r) return "the copy of an unreadable file succeeded";
  if (r.error().find("unreadable") == std::string::npos) return "the error names no file: " + r.error();
  if (fs::exists(to)) return "the copy's folder was left";
  if (fs::exists(dir / "to.copying")) return "the half-made copy was left";
  return "";
}

TEST(DataCopy, AFailedCopyLeavesNoFolderBehind) {
  TempDir t;
  if (::geteuid() != 0) {
    EXPECT_EQ(failed_copy_leaves_nothing(t.path), "");
    return;
  }
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chown(t.path.c_str(), kNobody, kNobody), 0);
  EXPECT_EXIT(
      {
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
          std::fprintf(stderr, "cannot become nobody\n");
          std::_Exit(2);
        }
        const std::string why = failed_copy_leaves_nothing(t.path);
        std::fprintf(stderr, "%s\n", why.c_str());
        std::_Exit(why.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
