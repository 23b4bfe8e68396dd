#include "quil/agent/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace quil::agent {
namespace {

namespace fs = std::filesystem;

JournalEntry entry(std::string action, uint64_t n = 0) {
  JournalEntry e;
  e.t = "2026-03-07 09.05.41";
  e.client = "Claude Code";
  e.computer = "Office";
  e.session = "s1";
  e.action = std::move(action);
  e.args = json::Value(n);
  e.result = "ok";
  return e;
}

// A file of `size` bytes that takes no room on the disk.
void sparse(const fs::path& p, off_t size) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Journal, FirstRecordMakesFolderAndFileAndLineIsCompactInDeclarationOrder) {
  testing::TempDir dir;
  Journal j(dir.path / "logs" / "deeper" / "agents.log");
  JournalEntry e = entry("type");
  e.summary = "Type the name";
  e.args = json::parse(R"({"text":"•••","action":"type"})").value();
  e.ms = 12;
  j.append(e);
  JournalEntry file_call = entry("upload_files");
  file_call.result = "done";
  j.append(file_call);
  EXPECT_EQ(read_all(j.path()),
            "{\"t\":\"2026-03-07 09.05.41\",\"client\":\"Claude Code\",\"computer\":\"Office\",\"session\":\"s1\","
            "\"action\":\"type\",\"summary\":\"Type the name\",\"args\":{\"action\":\"type\",\"text\":\"•••\"},"
            "\"result\":\"ok\",\"ms\":12}\n"
            "{\"t\":\"2026-03-07 09.05.41\",\"client\":\"Claude Code\",\"computer\":\"Office\",\"session\":\"s1\","
            "\"action\":\"upload_files\",\"args\":0,\"result\":\"done\"}\n");
}

TEST(Journal, RotatesOnceTheFileHasReachedTheLimitBeforeAppending) {
  for (const uint64_t size : {kJournalRotateBytes - 1, kJournalRotateBytes}) {
    testing::TempDir dir;
    Journal j(dir.path / "agents.log");
    sparse(j.path(), static_cast<off_t>(size));
    j.append(entry("key"));
    const bool rotated = size == kJournalRotateBytes;
    EXPECT_EQ(fs::exists(j.rotated(1)), rotated) << size;
    if (rotated) {
      EXPECT_EQ(fs::file_size(j.rotated(1)), size);
      EXPECT_EQ(j.read_recent(10).size(), 1u);  // the record is the first line of a fresh file
      EXPECT_EQ(read_all(j.path()).front(), '{');
    } else {
      EXPECT_GT(fs::file_size(j.path()), size);
    }
  }
}

TEST(Journal, RotationShiftsTheFourOlderFilesAndDropsTheOldest) {
  testing::TempDir dir;
  Journal j(dir.path / "agents.log");
  for (int n = 1; n <= 4; ++n) std::ofstream(j.rotated(n)) << "old" << n << "\n";
  sparse(j.path(), static_cast<off_t>(kJournalRotateBytes));
  j.append(entry("key"));
  EXPECT_EQ(fs::file_size(j.rotated(1)), kJournalRotateBytes);
  EXPECT_EQ(read_all(j.rotated(2)), "old1\n");
  EXPECT_EQ(read_all(j.rotated(3)), "old2\n");
  EXPECT_EQ(read_all(j.rotated(4)), "old3\n");
  EXPECT_FALSE(fs::exists(j.path().string() + ".5"));
}

TEST(Journal, ReadsTheLastRecordsOfTheTwoNewestFilesSkippingBrokenLines) {
  testing::TempDir dir;
  Journal j(dir.path / "agents.log");
  {
    std::ofstream older(j.rotated(1));
    for (int i = 0; i < 150; ++i) older << json::to_text(entry("key", static_cast<uint64_t>(i))) << "\r\n";
    older << "\n{torn";
    std::ofstream oldest(j.rotated(2));
    oldest << json::to_text(entry("never")) << "\n";
  }
  for (int i = 150; i < 250; ++i) j.append(entry("key", static_cast<uint64_t>(i)));
  auto got = j.read_recent(kJournalReadLimit);
  ASSERT_EQ(got.size(), 200u);
  EXPECT_EQ(got.front().find("args")->as_u64(), 50u);
  EXPECT_EQ(got.back().find("args")->as_u64(), 249u);
  EXPECT_TRUE(j.read_recent(0).empty());
}

TEST(Journal, PrunesRotatedFilesOlderThanNinetyDays) {
  testing::TempDir dir;
  Journal j(dir.path / "agents.log");
  const uint64_t now_s = 1'800'000'000;
  // Ages: 89 days, 91 days, exactly 90 days, and 90 days and half a second.
  const struct {
    int n;
    int64_t age_s;
    long age_ns;
  } cases[] = {{1, 89 * 86400, 0}, {2, 91 * 86400, 0}, {3, 90 * 86400, 0}, {4, 90 * 86400, 500'000'000}};
  for (const auto& c : cases) {
    std::ofstream(j.rotated(c.n)) << "x\n";
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(static_cast<int64_t>(now_s) - c.age_s - (c.age_ns ? 1 : 0));
    times[0].tv_nsec = times[1].tv_nsec = c.age_ns ? 1'000'000'000 - c.age_ns : 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, j.rotated(c.n).c_str(), times, 0), 0);
  }
  std::ofstream(j.path()) << "current\n";
  struct timespec ancient[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, j.path().c_str(), ancient, 0), 0);
  j.prune_old(now_s * 1'000'000);
  EXPECT_TRUE(fs::exists(j.rotated(1)));
  EXPECT_FALSE(fs::exists(j.rotated(2)));
  EXPECT_TRUE(fs::exists(j.rotated(3)));
  EXPECT_FALSE(fs::exists(j.rotated(4)));
  EXPECT_TRUE(fs::exists(j.path()));  // never pruned
}

TEST(JournalMask, TypedAndClipboardTextOnlyWithoutFullLog) {
  const auto v = [](const char* t) { return json::parse(t).value(); };
  const struct {
    const char* action;
    const char* args;
    bool full_log;
    const char* want;
  } cases[] = {
      {"type", R"({"text":"secret","action_summary":"Type it"})", false, R"({"text":"•••","action_summary":"Type it"})"},
      {"type", R"({"text":42})", false, R"({"text":"•••"})"},
      {"type", R"({"text":"secret"})", true, R"({"text":"secret"})"},
      {"type", R"({"chars":"x"})", false, R"({"chars":"x"})"},
      {"clipboard_write", R"({"text":"pw"})", false, R"({"text":"•••"})"},
      {"key", R"({"text":"ctrl+c"})", false, R"({"text":"ctrl+c"})"},
      {"Type", R"({"text":"x"})", false, R"({"text":"x"})"},
      {"type", R"(["text"])", false, R"(["text"])"},
      {"type", R"(["type","secret",null,null,true])", false, R"(["type","•••",null,null,true])"},
      {"type", R"(["type","secret"])", true, R"(["type","secret"])"},
      {"clipboard_write", R"(["clipboard_write","pw",null])", false, R"(["clipboard_write","•••",null])"},
      {"key", R"(["key","ctrl+c"])", false, R"(["key","ctrl+c"])"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(journal_mask_args(c.action, v(c.args), c.full_log), v(c.want)) << c.action << ' ' << c.args;
}

TEST(JournalTimeStamp, LocalTimeWithFullStops) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 2026-03-07 09:05:41.999 UTC
  EXPECT_EQ(journal_time_stamp(1'772'874'341'999'000), "2026-03-07 09.05.41");
}

}  // namespace
}  // namespace quil::agent
