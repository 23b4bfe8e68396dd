#include "quil/platform/web_storage.h"

#include <sqlite3.h>

#include <cstdlib>
#include <memory>
#include <system_error>

#include "quil/platform/private_dir.h"

namespace quil::web_storage {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kStorageFolder = "localstorage";
constexpr std::string_view kSuffix = ".localstorage";
// A web view that runs meanwhile holds the file only for single writes.
constexpr int kBusyMs = 5000;

fs::path base(const char* variable, const char* fallback) {
  const char* v = std::getenv(variable);
  if (v && v[0] == '/') return v;
  const char* home = std::getenv("HOME");
  return fs::path(home && home[0] == '/' ? home : "/") / fallback;
}

struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, Closer>;

tl::expected<Db, std::string> open(const fs::path& file, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) return tl::unexpected(file.string() + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  sqlite3_busy_timeout(db.get(), kBusyMs);
  return db;
}

std::string failure(const fs::path& file, sqlite3* db) { return file.string() + ": " + sqlite3_errmsg(db); }

// The number of entries of `prefix` (keys compared as text, byte for byte), or -1.
long long count_of(sqlite3* db, std::string_view prefix) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM ItemTable WHERE substr(key, 1, ?1) = ?2", -1, &st, nullptr) != SQLITE_OK)
    return -1;
  sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(prefix.size()));
  sqlite3_bind_text(st, 2, prefix.data(), static_cast<int>(prefix.size()), SQLITE_TRANSIENT);
  const long long n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_finalize(st);
  return n;
}

// The whole file, as one consistent state even while a web view writes it, into a new file `to`.
tl::expected<void, std::string> copy_file(sqlite3* src, const fs::path& to) {
  std::error_code ec;
  fs::remove(to, ec);
  auto dst = open(to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!dst) return tl::unexpected(dst.error());
  sqlite3_backup* b = sqlite3_backup_init(dst->get(), "main", src, "main");
  if (!b) return tl::unexpected(failure(to, dst->get()));
  int rc = SQLITE_OK;
  do {
    rc = sqlite3_backup_step(b, -1);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(50);
  } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) return tl::unexpected(to.string() + ": " + sqlite3_errstr(rc));
  return {};
}

tl::expected<size_t, std::string> remove_prefix(sqlite3* db, const fs::path& file, std::string_view prefix) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "DELETE FROM ItemTable WHERE substr(key, 1, ?1) = ?2", -1, &st, nullptr) != SQLITE_OK)
    return tl::unexpected(failure(file, db));
  sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(prefix.size()));
  sqlite3_bind_text(st, 2, prefix.data(), static_cast<int>(prefix.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return tl::unexpected(failure(file, db));
  return static_cast<size_t>(sqlite3_changes(db));
}

}  // namespace

fs::path data_folder(std::string_view name) { return base("XDG_DATA_HOME", ".local/share") / name; }
fs::path cache_folder(std::string_view name) { return base("XDG_CACHE_HOME", ".cache") / name; }

tl::expected<size_t, std::string> move_entries(const fs::path& from, const fs::path& to, std::string_view prefix) {
  const fs::path src_dir = from / kStorageFolder, dst_dir = to / kStorageFolder;
  std::error_code ec;
  if (!fs::is_directory(src_dir, ec)) return 0;
  size_t moved = 0;
  for (auto it = fs::directory_iterator(src_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path file = it->path();
    const std::string name = file.filename().string();
    if (name.size() <= kSuffix.size() || name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0 ||
        !it->is_regular_file(ec))
      continue;
    auto src = open(file, SQLITE_OPEN_READWRITE);
    if (!src) return tl::unexpected(src.error());
    const long long here = count_of(src->get(), prefix);
    if (here <= 0) continue;  // none to move, or no table of entries (not a file of ours to change)
    const fs::path target = dst_dir / name;
    if (!fs::exists(target, ec)) {
      if (auto made = files::ensure_private_dir(dst_dir); !made)
        return tl::unexpected(dst_dir.string() + ": " + std::generic_category().message(made.error()));
      const fs::path part = dst_dir / (name + ".moving");
      if (auto copied = copy_file(src->get(), part); !copied) {
        fs::remove(part, ec);
        return tl::unexpected(copied.error());
      }
      if (fs::rename(part, target, ec); ec) {
        fs::remove(part, ec);
        return tl::unexpected(target.string() + ": " + ec.message());
      }
    }
    auto removed = remove_prefix(src->get(), file, prefix);
    if (!removed) return tl::unexpected(removed.error());
    moved += *removed;
  }
  return moved;
}

}  // namespace quil::web_storage
