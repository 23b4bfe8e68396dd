#include "quil/desktop/engine/native.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "quil/base/clock.h"

namespace quil::desktop {
namespace {

using test::EngineFixture;
using test::slurp;

TEST(EngineLog, StartLineThenLinesWithoutTheirNulBytes) {
  EngineFixture f;
  native_log_open(f.app);
  native_log_line("app", std::string_view("a\0b", 3));
  native_log_line(std::string_view("a\0p", 3), "never written");
  const std::string log = f.log();
  EXPECT_NE(log.find(" app    Quilmar 1.0.59 on linux x86_64\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" app    ab\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("never written"), std::string::npos);
  // Every line: "YYYY-MM-DD HH:MM:SS.mmm tag...".
  ASSERT_GE(log.size(), 24u);
  EXPECT_EQ(log[4], '-');
  EXPECT_EQ(log[10], ' ');
  EXPECT_EQ(log[19], '.');
}

TEST(EngineLog, AppendsAcrossStartsAndEmptiesAFileOverTwoMebibytes) {
  EngineFixture f;
  const auto path = f.app.log_dir / "engine.log";
  native_log_open(f.app);
  native_log_open(f.app);  // a second start appends
  std::string log = f.log();
  size_t starts = 0;
  for (size_t at = 0; (at = log.find("Quilmar 1.0.59", at)) != std::string::npos; ++at) ++starts;
  EXPECT_EQ(starts, 2u);

  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << std::string(2 * 1024 * 1024 + 1, 'x');
  }
  native_log_open(f.app);
  log = f.log();
  EXPECT_LT(log.size(), 200u);
  EXPECT_NE(log[0], 'x');
  EXPECT_NE(log.find("Quilmar 1.0.59 on linux x86_64"), std::string::npos);

  // Exactly 2 MiB is kept and appended to.
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << std::string(2 * 1024 * 1024, 'x');
  }
  native_log_open(f.app);
  EXPECT_EQ(f.log().substr(0, 10), std::string(10, 'x'));
}

TEST(EngineLog, UnusableLogFolderLeavesStandardErrorOnly) {
  EngineFixture f;
  App app = f.app;
  app.log_dir = f.dir.path / "file";
  { std::ofstream(app.log_dir) << "a file, not a folder"; }
  native_log_open(app);  // no crash, no throw; the earlier file log stays
  native_log_line("app", "still logged");
  EXPECT_NE(f.log().find("still logged"), std::string::npos);
}

TEST(EngineClock, WholeSecondsMinutesAndText) {
  struct Case {
    uint64_t wall_s;
    uint64_t seconds;
    uint32_t minutes;
    const char* text;
  } cases[] = {
      {0, 0, 0, "1970-01-01T00:00:00Z"},
      {119, 119, 1, "1970-01-01T00:01:59Z"},
      {120, 120, 2, "1970-01-01T00:02:00Z"},
      {1'765'000'000, 1'765'000'000, 29'416'666, "2025-12-06T05:46:40Z"},
      {(uint64_t{1} << 32) * 60, (uint64_t{1} << 32) * 60, UINT32_MAX, nullptr},
      {(uint64_t{1} << 32) * 60 - 1, (uint64_t{1} << 32) * 60 - 1, UINT32_MAX, nullptr},
  };
  TestClock clock;
  ScopedClock scoped(clock);
  for (const Case& c : cases) {
    clock.set_wall_us(c.wall_s * 1'000'000 + 999'999);
    EXPECT_EQ(native_unix_now(), c.seconds);
    EXPECT_EQ(native_unix_minutes_now(), c.minutes) << c.wall_s;
    if (c.text) {
      EXPECT_EQ(native_now_rfc3339(), c.text);
    }
  }
}

TEST(EngineFolders, DataDirCreatesEngineAndRoleFolders) {
  EngineFixture f;
  auto viewer = native_data_dir(f.app, "viewer");
  ASSERT_TRUE(viewer) << viewer.error();
  EXPECT_EQ(*viewer, f.app.data_dir / "engine" / "viewer");
  EXPECT_TRUE(std::filesystem::is_directory(*viewer));

  App blocked = f.app;
  blocked.data_dir = f.dir.path / "plain";
  { std::ofstream(blocked.data_dir) << "x"; }
  auto failed = native_data_dir(blocked, "host");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());

  EXPECT_TRUE(native_path_cstring("/a/b"));
  auto nul = native_path_cstring(std::string("/a\0b", 4));
  ASSERT_FALSE(nul);
  EXPECT_NE(nul.error().find("position: 2"), std::string::npos) << nul.error();
}

TEST(FactsWrite, ReplacesThroughTheJsonTmpSiblingAndKeepsTheOldFileOnFailure) {
  EngineFixture f;
  const auto dir = f.dir.path;
  const auto target = dir / "pairs.json";
  ASSERT_TRUE(facts_write_atomic(target, "[1]"));
  ASSERT_TRUE(facts_write_atomic(target, "[2]"));
  EXPECT_EQ(slurp(target), "[2]");
  EXPECT_FALSE(std::filesystem::exists(dir / "pairs.json.tmp"));

  // A folder in place of the temporary file makes the write fail: the old file stays.
  std::filesystem::create_directory(dir / "pairs.json.tmp");
  auto failed = facts_write_atomic(target, "[3]");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
  EXPECT_EQ(slurp(target), "[2]");
  // No folder: the write fails (the host start made it).
  EXPECT_FALSE(facts_write_atomic(dir / "none" / "x.json", "{}"));
}

TEST(SettingsPush, WithoutNativeHostChangesNothing) {
  EngineFixture f;
  HostState& h = f.host();
  host_with_main(h, [](MainState& m) { m.password = SecretBytes("secret", 6); });
  native_switches_push(h);  // no handle: returns with the gate released
  EXPECT_TRUE(h.gate.try_lock());
  h.gate.unlock();
}

}  // namespace
}  // namespace quil::desktop
