#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "quil/base/atomic_file.h"
#include "quil/base/bytes.h"

using namespace quil;
namespace fs = std::filesystem;

namespace {
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/quil-base-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};
}  // namespace

TEST(AtomicFile, WritesReplacesAndLeavesNoTemporary) {
  TempDir d;
  std::string p = (d.path / "store.json").string();
  ASSERT_TRUE(write_file_atomic(p, std::string_view("one"), 0600));
  ASSERT_TRUE(write_file_atomic(p, std::string_view("second"), 0600));
  EXPECT_EQ(as_text(*read_file(p)), "second");
  EXPECT_FALSE(fs::exists(p + ".tmp"));
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicFile, NeverWritesThroughAPlantedLink) {
  TempDir d;
  std::string target = (d.path / "victim").string(), p = (d.path / "store").string();
  ASSERT_TRUE(write_file_atomic(target, std::string_view("keep"), 0600));
  ASSERT_EQ(symlink(target.c_str(), (p + ".tmp").c_str()), 0);
  ASSERT_TRUE(write_file_atomic(p, std::string_view("new"), 0600));
  EXPECT_EQ(as_text(*read_file(target)), "keep");
  EXPECT_EQ(as_text(*read_file(p)), "new");
}

TEST(AtomicFile, CreateNeverReplacesAndOneRacerWins) {
  TempDir d;
  std::string p = (d.path / "key").string();
  std::vector<std::thread> threads;
  std::atomic<int> created{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      std::vector<uint8_t> v(32, static_cast<uint8_t>(i));
      auto r = create_file_atomic(p, v);
      ASSERT_TRUE(r);
      if (*r == CreateResult::created) ++created;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  auto bytes = *read_file(p);
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), bytes[0]), 32);
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path), fs::directory_iterator()), 1);  // no temporaries left
}

TEST(AtomicFile, ReadLimitsAndMissingFiles) {
  TempDir d;
  std::string p = (d.path / "f").string();
  EXPECT_EQ(read_file(p).error().code, ENOENT);
  ASSERT_TRUE(write_file_atomic(p, std::string_view("12345")));
  EXPECT_FALSE(read_file(p, 4));
  EXPECT_TRUE(read_file(p, 5));
}

TEST(AtomicFile, MakeDirs) {
  TempDir d;
  auto deep = (d.path / "a/b/c").string();
  ASSERT_TRUE(make_dirs(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  ASSERT_TRUE(make_dirs(deep));
  ASSERT_TRUE(write_file_atomic((d.path / "file").string(), std::string_view("x")));
  EXPECT_FALSE(make_dirs((d.path / "file/sub").string()));
}
