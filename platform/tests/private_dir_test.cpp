#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "temp_dir.h"
#include "quil/platform/private_dir.h"

namespace fs = std::filesystem;
using quil::testing::TempDir;
using quil::files::ensure_private_dir;

namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

TEST(PrivateDir, MadeForTheOwnerAloneWithItsParents) {
  TempDir t;
  ::umask(022);
  fs::path d = t.path / "a" / "b" / "quilmar-cli";
  ASSERT_TRUE(ensure_private_dir(d));
  EXPECT_EQ(mode_of(d), 0700u);
  EXPECT_EQ(mode_of(t.path / "a"), 0700u);
  // Again: nothing to do.
  EXPECT_TRUE(ensure_private_dir(d));
  // The user's own folder that others may enter is closed to them.
  fs::permissions(d, fs::perms::all);
  ASSERT_TRUE(ensure_private_dir(d));
  EXPECT_EQ(mode_of(d), 0700u);
}

TEST(PrivateDir, PlantedLinksFilesAndForeignFoldersAreRefusedUntouched) {
  TempDir t;
  fs::create_directory(t.path / "elsewhere");
  fs::permissions(t.path / "elsewhere", fs::perms::all);
  fs::create_directory_symlink(t.path / "elsewhere", t.path / "link");
  // A slash after the name would make the system follow the link: it is refused all the same.
  for (const std::string& given : {(t.path / "link").native(), (t.path / "link").native() + "/",
                                   (t.path / "link").native() + "//"}) {
    auto r = ensure_private_dir(given);
    ASSERT_FALSE(r) << given;
    EXPECT_EQ(r.error(), ELOOP) << given;
    EXPECT_EQ(mode_of(t.path / "elsewhere"), 0777u) << given;  // the link's target was not changed
  }

  ::close(::creat((t.path / "file").c_str(), 0600));
  auto r = ensure_private_dir(t.path / "file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ENOTDIR);

  if (::geteuid() == 0) {  // only root can make a folder of another user here
    fs::create_directory(t.path / "theirs");
    ASSERT_EQ(::chown((t.path / "theirs").c_str(), 65534, 65534), 0);
    fs::permissions(t.path / "theirs", fs::perms::all);
    r = ensure_private_dir(t.path / "theirs");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), EPERM);
    EXPECT_EQ(mode_of(t.path / "theirs"), 0777u);
  }
}
