#include "fx_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "fx_state.h"
#include "korvex/log.h"
#include "korvex/wire_bytes.h"

namespace kvx {
namespace {

constexpr size_t kEntryHead = 19;

void append_le(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool name_readable(const char* name, size_t m) {
  if (name[0] == '/') return false;
  size_t comp = 0;
  for (size_t i = 0; i <= m; ++i) {
    if (i == m || name[i] == '/') {
      const size_t len = i - comp;
      if (len == 0) return false;
      if (name[comp] == '.' && (len == 1 || (len == 2 && name[comp + 1] == '.'))) return false;
      comp = i + 1;
      continue;
    }
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == '\\') return false;
  }
  return true;
}

// Opens one component below dirfd (or a whole path with AT_FDCWD) without following a link,
// only when it is a plain file or folder, and without opening anything else first (a FIFO or a
// device is never opened for reading).
int open_plain(int dirfd, const char* name, bool must_be_folder) {
  const int probe = openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (probe < 0) return -1;
  struct stat a {};
  const bool ok = fstat(probe, &a) == 0 && (S_ISDIR(a.st_mode) || (!must_be_folder && S_ISREG(a.st_mode)));
  if (!ok) {
    close(probe);
    return -1;
  }
  const int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | (S_ISDIR(a.st_mode) ? O_DIRECTORY : 0));
  close(probe);
  if (fd < 0) return -1;
  struct stat b {};
  if (fstat(fd, &b) != 0 || b.st_dev != a.st_dev || b.st_ino != a.st_ino) {
    close(fd);
    return -1;
  }
  return fd;
}

// The root must be spelt exactly as the file system resolves it: no links, no "//", no "/./".
bool resolves_to_itself(int fd, const std::string& root) {
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  std::string buf(root.size() + 2, '\0');
  const ssize_t n = readlink(proc, buf.data(), buf.size());
  if (n >= 0) return static_cast<size_t>(n) == root.size() && buf.compare(0, root.size(), root) == 0;
  char* real = realpath(root.c_str(), nullptr);
  if (!real) return false;
  const bool same = root == real;
  std::free(real);
  return same;
}

bool dot_name(const std::string& s, size_t from) { return from < s.size() && s[from] == '.'; }

// What the listing needs to know of one path.
struct Found {
  int kind = -1;  // 0 file, 1 folder, 2 link, -1 neither
  uint64_t size = 0;
  uint64_t time = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
};

Found found_from_stat(const struct stat& st) {
  Found f;
  f.kind = S_ISREG(st.st_mode) ? 0 : S_ISDIR(st.st_mode) ? 1 : S_ISLNK(st.st_mode) ? 2 : -1;
  f.size = f.kind == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  f.time = fx_time_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  return f;
}

Found find(bool checked, const std::string& path, const std::string& root) {
  Found f;
  if (checked) {
    const int fd = fx_open_checked(path, root);
    if (fd < 0) return f;
    struct stat st {};
    if (fstat(fd, &st) == 0) f = found_from_stat(st);
    close(fd);
    return f;
  }
  f.kind = fx_stat_path(path, &f.size, &f.time, &f.dev, &f.ino);
  return f;
}

struct Builder {
  BuiltListing& offer;
  bool checked = false;
  bool failed = false;

  // False when the listing is full (the whole listing then fails) or the name is left out.
  bool add(int kind, const Found& f, const std::string& name, const std::string& path, int source) {
    if (failed) return false;
    if (name.size() > kFxMaxName) {
      // A cut name could end in '/' or leave its folder; the reader would refuse everything.
      log_print("fx", "a name of %zu bytes is too long to give: left out", name.size());
      return false;
    }
    for (char c : name)
      if (static_cast<unsigned char>(c) < 0x20 || c == '\\') {
        log_print("fx", "a name the other side could not take is left out");
        return false;
      }
    if (offer.listed.size() >= kFxMaxListed) {
      failed = true;
      return false;
    }
    ListedItem item;
    item.kind = kind;
    item.size = kind == 1 ? 0 : f.size;
    item.mtime_ms = f.time;
    item.name = name;
    item.path = path;
    item.source = source;
    item.dev = f.dev;
    item.ino = f.ino;
    offer.listed.push_back(std::move(item));
    return true;
  }

  void folder(const std::string& path, const std::string& rel, const std::string& root, int source, int depth) {
    std::vector<std::string> names;
    bool listed = false;
    if (checked) {
      const int fd = fx_open_checked(path, root);
      if (fd >= 0) {
        listed = fx_list_dir_checked(fd, &names);
        close(fd);
      }
    } else {
      listed = fx_list_dir(path, &names);
    }
    if (!listed) return;  // counts as empty
    for (const std::string& n : names) {
      if (failed) return;
      const std::string child = fx_join(path, n);
      const std::string child_rel = rel + "/" + n;
      const Found f = find(checked, child, root);
      if (f.kind == 0) {
        add(0, f, child_rel, child, source);
      } else if (f.kind == 1) {
        if (add(1, f, child_rel, child, source) && depth <= kFxMaxDepth)
          folder(child, child_rel, root, source, depth + 1);
      }
    }
  }
};

}  // namespace

bool fx_utf8_valid(const std::string& t) {
  size_t i = 0;
  while (i < t.size()) {
    const auto c = static_cast<unsigned char>(t[i]);
    int more = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      more = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + more >= t.size()) return false;
    for (int k = 1; k <= more; ++k) {
      const auto d = static_cast<unsigned char>(t[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr uint32_t kLeast[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
}

uint64_t fx_time_ms(int64_t seconds, int64_t nanoseconds) {
  if (seconds < 0) return 0;
  return static_cast<uint64_t>(seconds) * 1000 + static_cast<uint64_t>(nanoseconds) / 1'000'000;
}

std::string fx_join(const std::string& base, const std::string& name) {
  if (!base.empty() && base.back() == '/') return base + name;
  return base + "/" + name;
}

int fx_next_listing_entry(const uint8_t* bytes, size_t length, size_t* position, ListingEntry* entry) {
  size_t pos = *position;
  if (pos == 0) {
    if (length < 4) return -1;
    pos = 4;
    *position = 4;
  }
  if (pos >= length) return 0;
  if (length - pos < kEntryHead) return -1;
  const uint8_t* p = bytes + pos;
  const size_t m = static_cast<size_t>(get_le(p + 17, 2));
  if (m < 1 || m > kFxMaxName || p[0] > 2 || length - pos - kEntryHead < m) return -1;
  const char* name = reinterpret_cast<const char*>(p + kEntryHead);
  if (!name_readable(name, m)) return -1;
  entry->kind = p[0];
  entry->size = get_le(p + 1, 8);
  entry->time = get_le(p + 9, 8);
  std::memcpy(entry->name, name, m);
  entry->name[m] = '\0';
  *position = pos + kEntryHead + m;
  return 1;
}

std::vector<uint8_t> fx_listing_bytes(const std::vector<ListedItem>& listed) {
  std::vector<uint8_t> out;
  size_t total = 4;
  for (const ListedItem& it : listed) total += kEntryHead + it.name.size();
  out.reserve(total);
  append_le(out, listed.size(), 4);
  for (const ListedItem& it : listed) {
    append_le(out, static_cast<uint64_t>(it.kind), 1);
    append_le(out, it.size, 8);
    append_le(out, it.mtime_ms, 8);
    append_le(out, it.name.size(), 2);
    out.insert(out.end(), it.name.begin(), it.name.end());
  }
  return out;
}

BuiltListing fx_build_listing(std::vector<OfferSource>& sources, bool checked) {
  BuiltListing out;
  Builder b{out, checked};
  try {
    out.listed.reserve(64);
    for (size_t i = 0; i < sources.size() && !b.failed; ++i) {
      OfferSource& src = sources[i];
      const int index = static_cast<int>(i);
      if (src.kind == kFxItemPicture) {
        if (!src.picture_made) {
          uint8_t* bytes = nullptr;
          uint64_t len = 0;
          const int rc = src.make_picture ? src.make_picture(src.arg, &bytes, &len) : -1;
          if (rc == 0 && bytes && len > 0) {
            src.picture.assign(bytes, bytes + len);
            src.picture_made = true;
          }
          std::free(bytes);
        }
        if (!src.picture_made) {
          log_print("fx", "a picture offered could not be made");
          continue;
        }
        Found f;
        f.kind = 2;
        f.size = src.picture.size();
        b.add(2, f, src.name, std::string(), index);
        continue;
      }
      const Found f = find(checked, src.path, src.path);
      if (f.kind != 0 && f.kind != 1) {
        log_print("fx", "something offered is not there any more or is not a file or a folder");
        continue;
      }
      if (f.kind == 0) {
        b.add(0, f, src.name, src.path, index);
      } else if (b.add(1, f, src.name, src.path, index)) {
        b.folder(src.path, src.name, src.path, index, 1);
      }
    }
    if (!b.failed) out.bytes = fx_listing_bytes(out.listed);
  } catch (const std::bad_alloc&) {
    b.failed = true;
  }
  int files = 0, folders = 0;
  uint64_t total = 0;
  for (const ListedItem& it : out.listed) {
    if (it.kind == 1) {
      ++folders;
    } else {
      ++files;
      total += it.size;
    }
  }
  if (b.failed) {
    out.listed = {};
    out.bytes = {};
    out.state = kFxListingFailed;
  } else {
    out.total = total;
    out.state = kFxListingBuilt;
  }
  log_print("fx", "listed %d files and %d folders, %.1f MB%s", files, folders, total / 1048576.0,
            b.failed ? ": too many, not given" : "");
  return out;
}

int fx_open_checked(const std::string& path, const std::string& root) {
  if (!fx_utf8_valid(path) || !fx_utf8_valid(root)) return -1;
  const size_t slash = root.rfind('/');
  if (slash == std::string::npos || dot_name(root, slash + 1) || slash + 1 == root.size()) return -1;
  if (path.compare(0, root.size(), root) != 0) return -1;
  if (path.size() != root.size() && path[root.size()] != '/') return -1;
  const bool root_is_path = path.size() == root.size();
  int fd = open_plain(AT_FDCWD, root.c_str(), !root_is_path);
  if (fd < 0) return -1;
  if (!resolves_to_itself(fd, root)) {
    close(fd);
    return -1;
  }
  size_t at = root.size() + 1;
  while (at <= path.size() && !root_is_path) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string comp = path.substr(at, end - at);
    const bool whole = end == path.size();
    if (comp.empty() || comp[0] == '.') {
      close(fd);
      return -1;
    }
    const int next = open_plain(fd, comp.c_str(), !whole);
    close(fd);
    if (next < 0) return -1;
    fd = next;
    at = end + 1;
  }
  return fd;
}

int fx_stat_path(const std::string& path, uint64_t* size, uint64_t* time_ms, uint64_t* dev, uint64_t* ino) {
  struct stat st {};
  if (!fx_utf8_valid(path) || lstat(path.c_str(), &st) != 0) return -1;
  const Found f = found_from_stat(st);
  *size = f.size;
  *time_ms = f.time;
  *dev = f.dev;
  *ino = f.ino;
  return f.kind;
}

namespace {

bool read_names(DIR* d, bool skip_dots, std::vector<std::string>* names) {
  if (!d) return false;
  while (const dirent* e = readdir(d)) {
    const char* n = e->d_name;
    if (skip_dots ? n[0] == '.' : (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0)) continue;
    names->emplace_back(n);
  }
  closedir(d);
  std::sort(names->begin(), names->end());  // std::string compares bytes as unsigned: UTF-8 order
  return true;
}

}  // namespace

bool fx_list_dir(const std::string& path, std::vector<std::string>* names) {
  return read_names(opendir(path.c_str()), false, names);
}

bool fx_list_dir_checked(int fd, std::vector<std::string>* names) {
  const int copy = dup(fd);
  if (copy < 0) return false;
  DIR* d = fdopendir(copy);
  if (!d) {
    close(copy);
    return false;
  }
  return read_names(d, true, names);
}

void fx_sanitize_name(std::string& name) {
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20 || std::strchr("<>:\"|?*", c)) c = '_';
  size_t keep = name.size();
  while (keep > 0 && (name[keep - 1] == '.' || name[keep - 1] == ' ')) name[--keep] = '_';
  const auto upper = [&](size_t i) { return static_cast<char>(std::toupper(static_cast<unsigned char>(name[i]))); };
  const auto is = [&](const char* word) {
    for (size_t i = 0; i < 3; ++i)
      if (i >= keep || upper(i) != word[i]) return false;
    return true;
  };
  if (is("CON") || is("PRN") || is("AUX") || is("NUL")) {
    if (keep == 3 || name[3] == '.') name[0] = '_';
  } else if (is("COM") || is("LPT")) {
    if (keep == 3 || name[3] == '.') {
      name[0] = '_';
    } else if (name[3] >= '1' && name[3] <= '9' && (keep == 4 || name[4] == '.')) {
      name[0] = '_';
    }
  }
}

}  // namespace kvx
