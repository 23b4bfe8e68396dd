#include "log.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>

#include "quil/base/clock.h"

namespace kvx {
namespace {

constexpr long kLogRestartBytes = 2 * 1024 * 1024;
constexpr size_t kMessageBytes = 1024;

// The process's log file. The lock keeps a line from being written to a file that log_open is closing.
std::mutex g_log_mutex;
FILE* g_log_file = nullptr;
// Where it lies, how many bytes it holds, and whether it is a plain file that rolls over at the
// limit while the process runs (a device such as /dev/null is never renamed).
std::string g_log_path;
long g_log_bytes = 0;
bool g_log_rolls = false;

// The full file becomes "<path>.1" (replacing an older one) and a new one is begun, so a process
// that logs without end keeps at most two files of about the limit. Under g_log_mutex.
void roll_over_locked() {
  std::fclose(g_log_file);
  const std::string previous = g_log_path + ".1";
  // Should the rename fail, the file is emptied instead: the limit holds either way.
  (void)::rename(g_log_path.c_str(), previous.c_str());
  g_log_file = file_open_utf8(g_log_path.c_str(), "wb");
  g_log_bytes = 0;
}

void write_all(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void vlog(const char* tag, const char* format, va_list args) {
  char message[kMessageBytes];
  int n = std::vsnprintf(message, sizeof message, format ? format : "", args);
  if (n < 0) message[0] = 0;

  const uint64_t wall = quil::wall_us();
  const time_t secs = static_cast<time_t>(wall / 1'000'000);
  const unsigned ms = static_cast<unsigned>((wall / 1000) % 1000);
  struct tm lt {};
  localtime_r(&secs, &lt);
  if (!tag) tag = "";

  // Each line leaves in one write so lines of different threads never mix.
  char line[kMessageBytes + 64];
  int len = std::snprintf(line, sizeof line, "%02d:%02d:%02d.%03u %-6s %s\n", lt.tm_hour, lt.tm_min, lt.tm_sec, ms,
                          tag, message);
  if (len > 0) {
    if (static_cast<size_t>(len) >= sizeof line) {  // only a very long tag gets here: keep the line end
      len = static_cast<int>(sizeof line - 1);
      line[len - 1] = '\n';
    }
    write_all(2, line, static_cast<size_t>(len));
  }

  std::lock_guard<std::mutex> lock(g_log_mutex);
  // The same rule as at open, checked before each line: a file already over the limit rolls over.
  if (g_log_file && g_log_rolls && g_log_bytes > kLogRestartBytes) roll_over_locked();
  if (g_log_file) {
    const int written = std::fprintf(g_log_file, "%04d-%02d-%02d %02d:%02d:%02d.%03u %-6s %s\n", lt.tm_year + 1900,
                                     lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, ms, tag, message);
    std::fflush(g_log_file);
    if (written > 0) g_log_bytes += written;
  }
}

void to_reading(uint64_t us, ClockReading* out) {
  out->seconds = static_cast<int64_t>(us / 1'000'000);
  out->nanoseconds = static_cast<int64_t>(us % 1'000'000) * 1000;
}

uint64_t from_reading(const ClockReading& r) {
  return static_cast<uint64_t>(r.seconds) * 1'000'000u + static_cast<uint64_t>(r.nanoseconds) / 1000u;
}

}  // namespace

void clock_read(int kind, ClockReading* out) {
  if (!out) return;
  to_reading(kind == 1 ? quil::mono_us() : quil::wall_us(), out);
}

void log_print(const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog(tag, format, args);
  va_end(args);
}

long utf16_units(const char* s) {
  long units = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  while (*p) {
    unsigned c = *p;
    int extra;
    unsigned cp;
    if (c < 0x80) {
      extra = 0;
      cp = c;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return -1;
    }
    ++p;
    for (int i = 0; i < extra; ++i, ++p) {
      if ((*p & 0xc0) != 0x80) return -1;
      cp = (cp << 6) | (*p & 0x3f);
    }
    // Overlong forms, surrogates and code points past U+10FFFF do not convert.
    static const unsigned min_cp[] = {0, 0x80, 0x800, 0x10000};
    if (cp < min_cp[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return -1;
    units += cp >= 0x10000 ? 2 : 1;
  }
  return units;
}

FILE* file_open_utf8(const char* path, const char* mode) {
  if (!path || !mode) return nullptr;
  long units = utf16_units(path);
  if (units < 0 || units + 1 > 1024) return nullptr;
  size_t mode_len = std::strlen(mode);
  if (mode_len + 1 > 8) return nullptr;
  char m[16];
  std::snprintf(m, sizeof m, "%se", mode);  // close-on-exec: engine files never leak into child processes
  return std::fopen(path, m);
}

}  // namespace kvx

extern "C" uint64_t clock_now_us(void) {
  kvx::ClockReading r;
  kvx::clock_read(1, &r);
  return kvx::from_reading(r);
}

extern "C" uint64_t clock_wall_us(void) {
  kvx::ClockReading r;
  kvx::clock_read(0, &r);
  return kvx::from_reading(r);
}

extern "C" void log_print_wrap(const char* tag, const char* text) { kvx::log_print(tag, "%s", text ? text : ""); }

extern "C" int log_open(const char* path) {
  FILE* f = kvx::file_open_utf8(path, "ab");
  if (!f) return -1;
  struct stat st {};
  const bool known = ::fstat(fileno(f), &st) == 0;
  long bytes = known ? static_cast<long>(st.st_size) : 0;
  if (known && st.st_size > kvx::kLogRestartBytes) {
    std::fclose(f);
    f = kvx::file_open_utf8(path, "wb");
    if (!f) return -1;
    bytes = 0;
  }
  std::lock_guard<std::mutex> lock(kvx::g_log_mutex);
  if (kvx::g_log_file) std::fclose(kvx::g_log_file);
  kvx::g_log_file = f;
  kvx::g_log_path = path;
  kvx::g_log_bytes = bytes;
  kvx::g_log_rolls = known && S_ISREG(st.st_mode);
  return 0;
}
