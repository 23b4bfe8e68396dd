#include "quil/platform/file_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "temp_dir.h"

namespace {

bool can_read(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

TEST(FileIdentity, NobodyReadsNothingAndRestoreGivesItBack) {
  quil::testing::TempDir dir;
  auto secret = dir.path / "secret";
  std::ofstream(secret) << "x";
  ::chmod(secret.c_str(), 0600);
  auto person = quil::fsid::session_person();
  ASSERT_TRUE(person);
  ASSERT_TRUE(quil::fsid::act_as(*person));
  EXPECT_TRUE(can_read(secret)) << "the person of this session owns it";
  if (::geteuid() == 0) {
    ASSERT_TRUE(quil::fsid::act_as_nobody());
    EXPECT_FALSE(can_read(secret)) << "root's file stays closed to nobody";
  } else {
    EXPECT_FALSE(quil::fsid::act_as_nobody()) << "only root changes its file identity to another user";
  }
  quil::fsid::restore();
  EXPECT_TRUE(can_read(secret));
}

}  // namespace
