#include "quil/service/service_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <system_error>

#include "quil/platform/places.h"

namespace quil::service {

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // write errors are ignored: the log never fails its caller
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

std::string log_stamp(int64_t unix_seconds) {
  if (unix_seconds < 0) unix_seconds = 0;
  const int64_t days = unix_seconds / 86400;
  const int64_t secs = unix_seconds % 86400;
  int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60));
  return buf;
}

void append_log_line(const std::filesystem::path& file, int64_t unix_seconds, std::string_view message) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);  // the open below decides
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kLogRestartBytes) flags |= O_TRUNC;
  const int fd = ::open(file.c_str(), flags, 0644);
  if (fd < 0) return;
  std::string line = log_stamp(unix_seconds);
  line += ' ';
  line.append(message);
  line += '\n';
  write_all(fd, line.data(), line.size());
  ::close(fd);
}

std::filesystem::path service_log_path() { return places::program_data() / "logs" / "service.log"; }

void service_log(std::string_view message) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  append_log_line(service_log_path(), std::chrono::duration_cast<std::chrono::seconds>(now).count(), message);
}

}  // namespace quil::service
