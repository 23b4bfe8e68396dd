#include "quil/service/service_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace quil::service {
namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/quil-service-log-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(ServiceLog, Stamps) {
  struct Case {
    int64_t secs;
    const char* want;
  } cases[] = {
      {0, "1970-01-01 00:00:00"},          {-5, "1970-01-01 00:00:00"},
      {951782399, "2000-02-28 23:59:59"},  {951782400, "2000-02-29 00:00:00"},
      {1798761599, "2026-12-31 23:59:59"}, {1798761600, "2027-01-01 00:00:00"},
      {253402300800, "10000-01-01 00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_stamp(c.secs), c.want);
}

TEST(ServiceLog, CreatesFoldersAppendsAndStartsAfreshPastTheLimit) {
  TempDir t;
  const auto file = t.path / "quilmar-app" / "logs" / "service.log";
  append_log_line(file, 0, "first");
  append_log_line(file, 1, "two\nlines");
  EXPECT_EQ(read_file(file), "1970-01-01 00:00:00 first\n1970-01-01 00:00:01 two\nlines\n");

  // Exactly at the limit the file is kept; once past it the next line starts it afresh.
  std::filesystem::resize_file(file, kLogRestartBytes);
  append_log_line(file, 2, "kept");
  EXPECT_GT(std::filesystem::file_size(file), kLogRestartBytes);
  append_log_line(file, 3, "afresh");
  EXPECT_EQ(read_file(file), "1970-01-01 00:00:03 afresh\n");
}

TEST(ServiceLog, UnwritablePlaceDropsTheLine) {
  TempDir t;
  const auto blocker = t.path / "logs";
  std::ofstream(blocker) << "a file where the folder should be";
  append_log_line(blocker / "service.log", 0, "lost");  // must not throw or crash
  EXPECT_EQ(read_file(blocker), "a file where the folder should be");
}

}  // namespace
}  // namespace quil::service
