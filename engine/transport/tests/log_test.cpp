#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "korvex/engine.h"
#include "log.h"
#include "quil/base/clock.h"

namespace {

std::string temp_dir() {
  char tmpl[] = "/tmp/kvx-log-XXXXXX";
  return mkdtemp(tmpl);
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

off_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

struct LocalTime {
  char date[32];
  char time[32];
};

LocalTime local_time_of(uint64_t wall_us) {
  time_t secs = static_cast<time_t>(wall_us / 1'000'000);
  struct tm lt {};
  localtime_r(&secs, &lt);
  LocalTime out;
  std::snprintf(out.date, sizeof out.date, "%04d-%02d-%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday);
  std::snprintf(out.time, sizeof out.time, "%02d:%02d:%02d.%03u", lt.tm_hour, lt.tm_min, lt.tm_sec,
                static_cast<unsigned>((wall_us / 1000) % 1000));
  return out;
}

class LogTest : public ::testing::Test {
protected:
  void TearDown() override { log_open("/dev/null"); }
  std::string dir_ = temp_dir();
};

TEST_F(LogTest, LineFormatOnStderrAndInFile) {
  quil::TestClock clock(5'000'000, 1'765'432'109'876'543);
  quil::ScopedClock scoped(clock);
  const std::string path = dir_ + "/engine.log";
  ASSERT_EQ(log_open(path.c_str()), 0);

  testing::internal::CaptureStderr();
  kvx::log_print("sess", "up via %s %s", "direct", "10.0.0.2:4000");
  log_print_wrap("appname", "from the app");
  std::string err = testing::internal::GetCapturedStderr();

  LocalTime t = local_time_of(clock.wall_us());
  EXPECT_EQ(err, std::string(t.time) + " sess   up via direct 10.0.0.2:4000\n" + t.time + " appname from the app\n");
  EXPECT_EQ(slurp(path), std::string(t.date) + " " + t.time + " sess   up via direct 10.0.0.2:4000\n" + t.date + " " +
                             t.time + " appname from the app\n");
}

TEST_F(LogTest, LongMessageIsCutAndKeepsTheLineEnd) {
  const std::string path = dir_ + "/long.log";
  ASSERT_EQ(log_open(path.c_str()), 0);
  testing::internal::CaptureStderr();
  log_print_wrap("net", std::string(3000, 'x').c_str());
  std::string err = testing::internal::GetCapturedStderr();
  std::string file = slurp(path);
  for (const std::string& line : {err, file}) {
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    EXPECT_NE(line.find(" net    " + std::string(1023, 'x') + "\n"), std::string::npos);
    EXPECT_EQ(line.find(std::string(1024, 'x')), std::string::npos);
  }
}

TEST_F(LogTest, OpenEmptiesOnlyFilesOverTwoMebibytes) {
  struct Case {
    off_t size;
    bool emptied;
  } cases[] = {{3 << 20, true}, {(2 << 20) + 1, true}, {2 << 20, false}, {1 << 20, false}};
  for (const Case& c : cases) {
    const std::string path = dir_ + "/sized-" + std::to_string(c.size) + ".log";
    { std::ofstream(path, std::ios::binary) << std::string(static_cast<size_t>(c.size), 'a'); }
    ASSERT_EQ(log_open(path.c_str()), 0);
    testing::internal::CaptureStderr();
    log_print_wrap("ep", "after open");
    testing::internal::GetCapturedStderr();
    off_t after = file_size(path);
    off_t line = 24 + 7 + 10 + 1;  // date and time, padded tag, message, line end
    EXPECT_EQ(after, (c.emptied ? 0 : c.size) + line) << c.size;
  }
}

// A process that logs without end keeps at most the full file and its predecessor, each about the limit.
TEST_F(LogTest, RollsOverAtTheLimitWhileRunning) {
  const std::string path = dir_ + "/engine.log";
  { std::ofstream(path, std::ios::binary) << std::string(1 << 20, 'a'); }
  ASSERT_EQ(log_open(path.c_str()), 0);
  const std::string text(1000, 'x');
  const off_t limit = 2 << 20, line = 24 + 7 + 1000 + 1;
  testing::internal::CaptureStderr();
  off_t largest = 0;
  int rolled = 0;
  for (int i = 0; i < 5000; ++i) {
    const off_t before = file_size(path);
    log_print_wrap("host", text.c_str());
    const off_t after = file_size(path);
    largest = std::max(largest, after);
    if (after < before) ++rolled;
  }
  log_print_wrap("host", "the last line");
  testing::internal::GetCapturedStderr();
  EXPECT_LE(largest, limit + line);
  EXPECT_GE(rolled, 2);
  // The newest line is in the file; the one before holds the lines before it, and the oldest are gone.
  EXPECT_NE(slurp(path).find("the last line\n"), std::string::npos);
  const std::string previous = slurp(path + ".1");
  EXPECT_GT(static_cast<off_t>(previous.size()), limit);
  EXPECT_LE(static_cast<off_t>(previous.size()), limit + line);
  EXPECT_EQ(previous.find('a'), std::string::npos);
}

TEST_F(LogTest, FailedOpenKeepsThePreviousFile) {
  const std::string path = dir_ + "/kept.log";
  ASSERT_EQ(log_open(path.c_str()), 0);
  EXPECT_EQ(log_open((dir_ + "/missing/folder/x.log").c_str()), -1);
  EXPECT_EQ(log_open(nullptr), -1);
  testing::internal::CaptureStderr();
  log_print_wrap("ep", "still here");
  testing::internal::GetCapturedStderr();
  EXPECT_NE(slurp(path).find("still here\n"), std::string::npos);
}

TEST(EngineClock, FollowsTheClockSeam) {
  quil::TestClock clock(7'000'123, 1'700'000'000'123'456);
  {
    quil::ScopedClock scoped(clock);
    EXPECT_EQ(clock_now_us(), 7'000'123u);
    clock.advance_us(1500);
    EXPECT_EQ(clock_now_us(), 7'001'623u);
    EXPECT_EQ(clock_wall_us() / 1000, 1'700'000'000'124u);  // Unix ms, as minute numbers use it
    kvx::ClockReading r;
    kvx::clock_read(1, &r);
    EXPECT_EQ(r.seconds, 7);
    EXPECT_EQ(r.nanoseconds, 1'623'000);
  }
  uint64_t prev = clock_now_us();
  for (int i = 0; i < 1000; ++i) {
    uint64_t now = clock_now_us();
    ASSERT_GE(now, prev);
    prev = now;
  }
}

TEST(FileOpenUtf8, RefusesTextsThatDoNotConvert) {
  EXPECT_EQ(kvx::file_open_utf8("/tmp/\xff\xfe", "rb"), nullptr);       // not UTF-8
  EXPECT_EQ(kvx::file_open_utf8("/tmp/\xed\xa0\x80", "rb"), nullptr);   // a surrogate
  EXPECT_EQ(kvx::file_open_utf8(("/tmp/" + std::string(1020, 'a')).c_str(), "rb"), nullptr);  // 1025 units
  EXPECT_EQ(kvx::file_open_utf8("/dev/null", "rbbbbbbb"), nullptr);     // 8 characters and a zero
  FILE* f = kvx::file_open_utf8("/dev/null", "rb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(kvx::utf16_units("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), 5);  // a é € and one pair
}

}  // namespace
