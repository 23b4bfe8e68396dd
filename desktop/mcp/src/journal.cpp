#include "quil/agent/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <system_error>

#include "quil/base/clock.h"

namespace quil::agent {

namespace fs = std::filesystem;

std::string journal_time_stamp(uint64_t wall_us) {
  const time_t secs = static_cast<time_t>(wall_us / 1'000'000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d.%02d.%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string journal_time_stamp() { return journal_time_stamp(wall_us()); }

json::Value journal_mask_args(std::string_view action, const json::Value& args, bool full_log) {
  json::Value out = args;
  if (full_log || (action != "type" && action != "clipboard_write")) return out;
  if (out.find("text")) out.set("text", json::Value("•••"));
  // The array form ["type", text, ...] carries the text right after the kind: masked the same way.
  if (out.is_array() && out.as_array().size() > 1) out.as_array()[1] = json::Value("•••");
  return out;
}

fs::path Journal::rotated(int n) const {
  fs::path p = path_;
  p += "." + std::to_string(n);
  return p;
}

void Journal::append(const JournalEntry& entry) {
  std::lock_guard lock(m_);
  std::error_code ec;
  const auto size = fs::file_size(path_, ec);
  if (!ec && size >= kJournalRotateBytes) {
    fs::remove(rotated(kJournalRotated), ec);
    for (int n = kJournalRotated - 1; n >= 1; --n) fs::rename(rotated(n), rotated(n + 1), ec);
    fs::rename(path_, rotated(1), ec);
  }
  fs::create_directories(path_.parent_path(), ec);
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = json::to_text(entry) + "\n";
  // One write keeps the line whole for readers of the file outside this lock.
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

namespace {

void read_lines(const fs::path& path, std::vector<json::Value>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto v = json::parse(line)) out.push_back(std::move(*v));
    start = end + 1;
  }
}

}  // namespace

std::vector<json::Value> Journal::read_recent(size_t limit) {
  std::lock_guard lock(m_);
  std::vector<json::Value> all;
  if (limit == 0) return all;
  read_lines(rotated(1), all);
  read_lines(path_, all);
  if (all.size() > limit) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(limit));
  return all;
}

void Journal::prune_old(uint64_t now_wall_us) {
  std::lock_guard lock(m_);
  for (int n = 1; n <= kJournalRotated; ++n) {
    struct stat st {};
    const fs::path p = rotated(n);
    if (::stat(p.c_str(), &st) != 0) continue;
    const uint64_t mtime_us =
        static_cast<uint64_t>(st.st_mtim.tv_sec) * 1'000'000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000;
    // Exactly 90 days stays; any fraction of a second more goes. Microseconds drop sub-µs parts,
    // which only ever keeps a file a moment longer.
    if (mtime_us < now_wall_us && now_wall_us - mtime_us > kJournalKeepSeconds * 1'000'000) ::unlink(p.c_str());
  }
}

}  // namespace quil::agent
