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

// Never through a symbolic link: a link planted where a storage file goes would have this program
// write the person's entries (or delete them) in whatever file it points at.
tl::expected<Db, std::string> open(const fs::path& file, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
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

// Runs `sql` with the prefix's length as ?1 and the prefix as ?2; the rows it changed, or -1.
long long run_with_prefix(sqlite3* db, const char* sql, std::string_view prefix) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return -1;
  sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(prefix.size()));
  sqlite3_bind_text(st, 2, prefix.data(), static_cast<int>(prefix.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  return rc == SQLITE_DONE ? sqlite3_changes(db) : -1;
}

// In one transaction: the `prefix` entries of `file` that `target` lacks go there (the target's own,
// written since, are newer and stay), then all of them leave `file`. The target is opened itself,
// without following a link, and the source attached to it.
tl::expected<size_t, std::string> merge_prefix(const fs::path& file, const fs::path& target, std::string_view prefix) {
  auto dst = open(target, SQLITE_OPEN_READWRITE);
  if (!dst) return tl::unexpected(dst.error());
  sqlite3* db = dst->get();
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "ATTACH DATABASE ?1 AS source", -1, &st, nullptr) != SQLITE_OK)
    return tl::unexpected(failure(target, db));
  sqlite3_bind_text(st, 1, file.c_str(), -1, SQLITE_TRANSIENT);
  const int attached = sqlite3_step(st);
  sqlite3_finalize(st);
  if (attached != SQLITE_DONE) return tl::unexpected(failure(file, db));
  std::string error;
  long long removed = -1;
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    error = failure(target, db);
  } else if (run_with_prefix(db,
                             "INSERT OR IGNORE INTO main.ItemTable (key, value) SELECT key, value "
                             "FROM source.ItemTable WHERE substr(key, 1, ?1) = ?2",
                             prefix) < 0) {
    error = failure(target, db);
  } else if ((removed = run_with_prefix(db, "DELETE FROM source.ItemTable WHERE substr(key, 1, ?1) = ?2", prefix)) < 0 ||
             sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    error = failure(file, db);
  }
  if (!error.empty() && !sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "DETACH DATABASE source", nullptr, nullptr, nullptr);
  if (!error.empty()) return tl::unexpected(error);
  return static_cast<size_t>(removed);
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
    // A link in place of a storage file is none of the web view's (it writes files of its own).
    if (name.size() <= kSuffix.size() || name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0 ||
        it->is_symlink(ec) || !it->is_regular_file(ec))
      continue;
    auto src = open(file, SQLITE_OPEN_READWRITE);
    if (!src) return tl::unexpected(src.error());
    const long long here = count_of(src->get(), prefix);
    if (here <= 0) continue;  // none to move, or no table of entries (not a file of ours to change)
    const fs::path target = dst_dir / name;
    // A link where the target goes is not followed: the move stops, the entries stay where they are.
    if (fs::is_symlink(target, ec)) return tl::unexpected(target.string() + ": a symbolic link, not a storage file");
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
    // The target may have been made by the agent edition's own web view after a move that failed:
    // what it lacks goes there before anything leaves `from`.
    src->reset();  // the merge opens its own connection to the target and attaches this file
    auto removed = merge_prefix(file, target, prefix);
    if (!removed) return tl::unexpected(removed.error());
    moved += *removed;
  }
  return moved;
}

}  // namespace quil::web_storage
