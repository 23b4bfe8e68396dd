// Save jobs: a thread per job pulls an offer's listing, recreates its folders and pulls every file
// and picture into a ".part" file that is renamed into place once complete.
#include "fx_save.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "fx_state.h"
#include "korvex/log.h"
#include "quil/platform/owned_fd.h"
#include "quil/platform/text_form.h"

namespace kvx {

struct SaveJob {
  FxEngine* engine = nullptr;
  uint32_t key = 0;
  uint32_t offer = 0;
  uint64_t generation = 0;
  uint32_t kinds = 0;
  std::string folder;
  FxSaveProgress progress = nullptr;
  void* arg = nullptr;
  uint32_t cancelled = 0;
  int32_t code = 0;
  int32_t current = 0;
  int32_t finished = 0;
  uint64_t last_progress = 0;
  std::thread thread;
};

void SaveJobDelete::operator()(SaveJob* job) const { delete job; }

namespace {

constexpr uint64_t kSmallFile = 65'536;
constexpr size_t kMaxListing = 67'108'864;
constexpr uint32_t kReadWaitMs = 1000;
constexpr int kMaxNames = 9999;

// Streams opened ahead for a run of small files.
struct Batch {
  uint32_t first = 0;
  int count = 0;
  int32_t streams[4] = {};
};

int check_locked(SaveJob* job) {
  FxEngine* fx = job->engine;
  if (job->cancelled) return kFxErrCancelled;
  if (job->code) return -job->code;
  if (fx->stopping || !fx->session_up || job->generation != fx->generation) return kFxErrSession;
  if (!fx_kinds_allowed(job->kinds, fx->allowed)) return kFxErrNotAllowed;
  return 0;
}

int check(SaveJob* job) {
  FxLock lk(job->engine->lock);
  return check_locked(job);
}

void release_stream_locked(FxEngine* fx, int32_t number) {
  if (ReceiveStream* s = fx_find_stream(fx, number)) fx_release_stream(fx, *s);
}

void stop_reading(SaveJob* job, int32_t stream) {
  FxEngine* fx = job->engine;
  {
    FxLock lk(fx->lock);
    if (job->current == stream) job->current = 0;
    release_stream_locked(fx, stream);
  }
  fx_wake(fx);
}

// One read for the job: its own time-outs are waited through, the stream's give-up is not.
int64_t job_read(SaveJob* job, int32_t stream, uint8_t* buf, uint64_t len) {
  FxEngine* fx = job->engine;
  for (;;) {
    if (const int c = check(job)) return c;
    const int64_t r = fx_read(fx, stream, buf, len, kReadWaitMs);
    if (const int c = check(job)) return c;
    if (r != kFxErrTimeout) return r;
    FxLock lk(fx->lock);
    if (fx_stream_code(fx, stream) == kFxGaveUp) return kFxErrTimeout;
  }
}

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, std::min<size_t>(n, size_t{1} << 30));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Renames within one folder, never replacing anything.
int rename_noreplace(int dir, const std::string& from, const std::string& to) {
  if (renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: a hard link never replaces either.
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return -1;
  ::unlinkat(dir, from.c_str(), 0);
  return 0;
}

int create_part(int dir, const std::string& name) {
  return ::openat(dir, (name + ".part").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
}

int open_folder_at(int dir, const std::string& name) {
  return ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Where one file is saved: its folder (held open by the caller), its name there and its path for the
// reports.
struct Target {
  int dir = -1;
  std::string name;
  std::string path;
};

struct Saver {
  SaveJob* job;
  FxEngine* fx;
  std::vector<uint8_t> listing;
  uint64_t done = 0;
  uint64_t total = 0;
  int files = 0;
  int folders = 0;
  std::string first_path;
  Batch batch;

  void report(int32_t state, const char* path) {
    if (job->progress) job->progress(job->arg, job->key, done, total, state, path);
  }

  int open_item(uint32_t item, const ListingEntry& e, int32_t from_batch, int32_t* out) {
    {
      FxLock lk(fx->lock);
      int rc = check_locked(job);
      ReceiveStream* s = rc == 0 ? fx_find_stream(fx, from_batch) : nullptr;
      if (s) {
        s->prefetch = 0;
        *out = from_batch;
      } else if (rc == 0) {
        rc = fx_open_stream_locked(fx, job->offer, item, 0, 0, clock_now_us());
        if (rc > 0) {
          *out = rc;
          ReceiveStream* opened = fx_find_stream(fx, rc);
          if (e.kind == kFxItemFile && e.size <= kSmallFile) opened->size_hint = e.size ? e.size : 1;
          fx_stream_set_limit(*opened, e.size);
          rc = 0;
        } else if (rc == 0) {
          rc = kFxErrFailed;
        }
      }
      if (rc) {
        if (from_batch) release_stream_locked(fx, from_batch);
        return rc;
      }
      job->current = *out;
    }
    fx_wake(fx);
    return 0;
  }

  // Copies the item into fd; the bytes written go to *written.
  int copy_item(uint32_t item, const ListingEntry& e, int32_t from_batch, int fd, uint64_t* written) {
    int32_t stream = 0;
    if (const int rc = open_item(item, e, from_batch, &stream)) return rc;
    std::vector<uint8_t> buf(kSmallFile);
    int result = 0;
    for (;;) {
      const int64_t r = job_read(job, stream, buf.data(), buf.size());
      if (r <= 0) {
        result = static_cast<int>(r);
        break;
      }
      if (!write_all(fd, buf.data(), static_cast<size_t>(r))) {
        result = kFxErrWrite;
        break;
      }
      done += static_cast<uint64_t>(r);
      *written += static_cast<uint64_t>(r);
      const uint64_t now = clock_now_us();
      if (now - job->last_progress >= 200'000) {
        job->last_progress = now;
        report(0, nullptr);
      }
    }
    stop_reading(job, stream);
    return result ? result : check(job);
  }

  void close_batch() {
    FxLock lk(fx->lock);
    for (int i = 0; i < batch.count; ++i)
      if (batch.streams[i]) release_stream_locked(fx, batch.streams[i]);
    batch = Batch{};
  }

  // Opens streams ahead for this small file and up to three small files after it.
  void open_batch(uint32_t item, const ListingEntry& e, size_t pos_after) {
    int count = 1;
    uint64_t sizes[4] = {e.size};
    ListingEntry next;
    size_t pos = pos_after;
    while (count < 4 && fx_next_listing_entry(listing.data(), listing.size(), &pos, &next) == 1 &&
           next.kind == kFxItemFile && next.size <= kSmallFile)
      sizes[count++] = next.size;
    if (count < 2) return;
    {
      FxLock lk(fx->lock);
      if (check_locked(job)) return;
      int free_slots = 0;
      for (const ReceiveStream& s : fx->streams) free_slots += s.number == 0;
      if (free_slots <= 1) return;
      count = std::min(count, free_slots);
      batch.first = item;
      for (int i = 0; i < count; ++i) {
        const int rc = fx_open_stream_locked(fx, job->offer, item + i, 0, i > 0, clock_now_us());
        if (rc <= 0) break;
        ReceiveStream* opened = fx_find_stream(fx, rc);
        opened->size_hint = sizes[i] ? sizes[i] : 1;
        fx_stream_set_limit(*opened, sizes[i]);
        batch.streams[i] = rc;
        batch.count = i + 1;
      }
    }
    fx_wake(fx);
  }

  int read_listing() {
    int32_t stream = 0;
    {
      FxLock lk(fx->lock);
      if (const int rc = check_locked(job)) return rc;
      const int rc = fx_open_stream_locked(fx, job->offer, 0, 0, 0, clock_now_us());
      if (rc <= 0) return rc == 0 ? kFxErrFailed : rc;
      stream = job->current = rc;
    }
    fx_wake(fx);
    int result = 0;
    size_t have = 0;
    try {
      listing.resize(kSmallFile);
      for (;;) {
        if (have == listing.size()) {
          if (listing.size() >= kMaxListing) {
            result = kFxErrFailed;
            break;
          }
          listing.resize(listing.size() * 2);
        }
        const int64_t r = job_read(job, stream, listing.data() + have, listing.size() - have);
        if (r <= 0) {
          result = static_cast<int>(r);
          break;
        }
        have += static_cast<size_t>(r);
      }
    } catch (const std::bad_alloc&) {
      result = kFxErrFailed;
    }
    listing.resize(result ? 0 : have);
    stop_reading(job, stream);
    return result;
  }

  // Saves one file or picture entry into its target (".part" open in fd); the path used goes to *saved.
  int save_file(uint32_t item, const ListingEntry& e, size_t pos_after, const Target& t, int fd, std::string* saved) {
    int32_t from_batch = 0;
    if (batch.count && item >= batch.first && item < batch.first + batch.count) {
      from_batch = batch.streams[item - batch.first];
      batch.streams[item - batch.first] = 0;
    } else {
      close_batch();
      if (e.kind == kFxItemFile && e.size <= kSmallFile) {
        open_batch(item, e, pos_after);
        if (batch.count) {
          from_batch = batch.streams[0];
          batch.streams[0] = 0;
        }
      }
    }
    uint64_t written = 0;
    int rc = copy_item(item, e, from_batch, fd, &written);
    if (rc == 0 && written != e.size) {
      log_print("fx", "a file came with %llu bytes where the listing said %llu", static_cast<unsigned long long>(written),
                static_cast<unsigned long long>(e.size));
      rc = kFxErrFailed;
    }
    if (rc == 0 && e.time) {
      const timespec times[2] = {{0, UTIME_OMIT},
                                 {static_cast<time_t>(e.time / 1000), static_cast<long>(e.time % 1000) * 1'000'000}};
      futimens(fd, times);
    }
    if (::close(fd) != 0 && rc == 0) rc = kFxErrWrite;
    if (rc == 0) rc = check(job);
    if (rc != 0) {
      ::unlinkat(t.dir, (t.name + ".part").c_str(), 0);
      return rc;
    }
    const std::string used = fx_finish_part_at(t.dir, t.name);
    if (used.empty()) return kFxErrWrite;
    *saved = t.path.substr(0, t.path.size() - t.name.size()) + used;
    ++files;
    return 0;
  }

  int run() {
    int result = read_listing();
    if (result) return result;
    ListingEntry e;
    size_t pos = 0;
    int rc;
    while ((rc = fx_next_listing_entry(listing.data(), listing.size(), &pos, &e)) == 1)
      if (e.kind != kFxItemFolder) total += e.size;
    if (rc != 0) return kFxErrFailed;

    // Everything is made relative to folders held open, each level opened from the one above without
    // following links: a folder swapped for a link meanwhile is never written through.
    quil::OwnedFd save_dir(::open(job->folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (save_dir.fd < 0) return kFxErrWrite;
    std::unique_ptr<quil::OwnedFd> top_dir;  // the current top-level item, when it is a folder
    pos = 0;
    uint32_t item = 0;
    std::string top_name, top_path;
    while ((rc = fx_next_listing_entry(listing.data(), listing.size(), &pos, &e)) == 1) {
      ++item;
      if ((result = check(job))) break;
      // In form C, as names typed here are: a name stored decomposed elsewhere is found by its spelling.
      const std::string name = quil::text::nfc(e.name);
      const bool is_folder = e.kind == kFxItemFolder;
      std::unique_ptr<quil::OwnedFd> parent;  // the folder of a nested entry
      Target target;
      int fd = -1;
      bool top = false;
      const size_t slash = name.find('/');
      if (slash == std::string::npos) {
        top = true;
        top_name = name;
        top_dir.reset();
        std::string clean = name;
        fx_sanitize_name(clean);
        target.dir = save_dir.fd;
        target.name = fx_create_unique_at(save_dir.fd, clean, is_folder, &fd);
        if (target.name.empty()) {
          result = kFxErrWrite;
          break;
        }
        target.path = fx_join(job->folder, target.name);
        if (is_folder) {
          top_dir = std::make_unique<quil::OwnedFd>(open_folder_at(save_dir.fd, target.name));
          if (top_dir->fd < 0) {
            result = kFxErrWrite;
            break;
          }
        }
        top_path = target.path;
        if (first_path.empty()) first_path = target.path;
      } else {
        if (top_name.empty() || name.compare(0, top_name.size() + 1, top_name + "/") != 0) {
          result = kFxErrFailed;
          break;
        }
        std::vector<std::string> comps;
        std::string path = top_path;
        size_t at = top_name.size() + 1;
        while (at <= name.size()) {
          size_t end = name.find('/', at);
          if (end == std::string::npos) end = name.size();
          std::string comp = name.substr(at, end - at);
          fx_sanitize_name(comp);
          path = fx_join(path, comp);
          comps.push_back(std::move(comp));
          at = end + 1;
        }
        parent = std::make_unique<quil::OwnedFd>(top_dir ? ::dup(top_dir->fd) : -1);
        for (size_t i = 0; parent->fd >= 0 && i + 1 < comps.size(); ++i)
          parent = std::make_unique<quil::OwnedFd>(open_folder_at(parent->fd, comps[i]));
        if (parent->fd < 0) {
          result = kFxErrWrite;
          break;
        }
        target = {parent->fd, comps.back(), path};
        if (is_folder) {
          struct stat st {};
          if (::mkdirat(target.dir, target.name.c_str(), 0777) != 0 &&
              (fstatat(target.dir, target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))) {
            result = kFxErrWrite;
            break;
          }
        } else if ((fd = create_part(target.dir, target.name)) < 0) {
          result = kFxErrWrite;
          break;
        }
      }
      if (is_folder) {
        ++folders;
        continue;
      }
      std::string saved;
      result = save_file(item, e, pos, target, fd, &saved);
      if (result) break;
      if (top && first_path == target.path) first_path = saved;  // the name actually used
    }
    close_batch();
    if (result == 0 && rc != 0) result = kFxErrFailed;
    if (result == 0) result = check(job);
    return result;
  }
};

void save_main(SaveJob* job) {
  Saver s{job, job->engine};
  const int result = s.run();
  const char* suffix = result == 0                ? ""
                       : result == kFxErrCancelled ? ": cancelled"
                       : result == kFxErrWrite     ? ": could not write"
                                                   : ": failed";
  log_print("fx", "saved %d files and %d folders here, %.1f MB of %.1f%s", s.files, s.folders, s.done / 1048576.0,
            s.total / 1048576.0, suffix);
  s.report(result == 0 ? 1 : result, result == 0 ? s.first_path.c_str() : nullptr);
  FxLock lk(job->engine->lock);
  job->finished = 1;
}

void join_finished_locked(FxEngine* fx) {
  for (auto it = fx->save_jobs.begin(); it != fx->save_jobs.end();) {
    if ((*it)->finished) {
      // A finished job only returns from its thread; it takes no lock after setting the flag.
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = fx->save_jobs.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

std::string fx_candidate_name(const std::string& name, int n, bool is_folder) {
  if (n == 1) return name;
  size_t dot = is_folder ? std::string::npos : name.rfind('.');
  if (dot == 0) dot = std::string::npos;
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  return stem + " (" + std::to_string(n) + ")" + ext;
}

std::string fx_create_unique_at(int dir, const std::string& name, bool is_folder, int* fd) {
  *fd = -1;
  for (int n = 1; n <= kMaxNames; ++n) {
    const std::string candidate = fx_candidate_name(name, n, is_folder);
    if (is_folder) {
      if (::mkdirat(dir, candidate.c_str(), 0777) == 0) return candidate;
      if (errno != EEXIST) return std::string();
      continue;
    }
    struct stat st {};
    if (fstatat(dir, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    *fd = create_part(dir, candidate);
    if (*fd >= 0) return candidate;
    if (errno != EEXIST) return std::string();
  }
  return std::string();
}

std::string fx_create_unique(const std::string& folder, const std::string& name, bool is_folder, int* fd) {
  *fd = -1;
  quil::OwnedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return std::string();
  const std::string used = fx_create_unique_at(dir.fd, name, is_folder, fd);
  return used.empty() ? used : fx_join(folder, used);
}

std::string fx_finish_part_at(int dir, const std::string& name) {
  const std::string part = name + ".part";
  if (rename_noreplace(dir, part, name) == 0) return name;
  if (errno != EEXIST) return std::string();
  for (int n = 2; n <= kMaxNames; ++n) {
    const std::string target = fx_candidate_name(name, n, false);
    if (rename_noreplace(dir, part, target) == 0) return target;
    if (errno != EEXIST) return std::string();
  }
  return std::string();
}

std::string fx_finish_part(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  quil::OwnedFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0) return std::string();
  const std::string used = fx_finish_part_at(folder.fd, name);
  return used.empty() ? used : (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + used;
}

int fx_start_save(FxEngine* fx, uint32_t offer, const char* folder, FxSaveProgress progress, void* arg) {
  if (!fx || !folder || !*folder) return kFxErrFailed;
  FxLock lk(fx->lock);
  join_finished_locked(fx);
  if (!fx->session_up || fx->stopping) return kFxErrSession;
  const uint32_t kinds = fx_peer_offer_kinds_locked(fx, offer);
  if (!fx_kinds_allowed(kinds, fx->allowed)) return kFxErrNotAllowed;
  if (fx->save_jobs.size() >= static_cast<size_t>(kFxMaxSaveJobs)) return kFxErrFailed;
  SaveJobPtr job(new SaveJob);
  job->engine = fx;
  int32_t key = fx->next_job + 1;
  if (key <= 0) key = 1;
  fx->next_job = key;
  job->key = static_cast<uint32_t>(key);
  job->offer = offer;
  job->generation = fx->generation;
  job->kinds = kinds;
  job->folder = folder;
  job->progress = progress;
  job->arg = arg;
  SaveJob* raw = job.get();
  try {
    fx->save_jobs.push_back(std::move(job));
    raw->thread = std::thread(save_main, raw);
  } catch (const std::exception&) {
    fx->save_jobs.remove_if([raw](const SaveJobPtr& j) { return j.get() == raw; });
    return kFxErrFailed;
  }
  return key;
}

void fx_cancel_save(FxEngine* fx, int32_t key) {
  if (!fx) return;
  {
    FxLock lk(fx->lock);
    for (auto& job : fx->save_jobs) {
      if (job->finished || job->key != static_cast<uint32_t>(key)) continue;
      job->cancelled = 1;
      if (job->current) release_stream_locked(fx, job->current);
      fx->readers_wake.notify_all();
    }
  }
  fx_wake(fx);
}

void fx_saves_set_code(FxEngine* fx, int code, uint32_t allowed) {
  for (auto& job : fx->save_jobs)
    if (!job->finished && job->code == 0 && (allowed == ~0u || !fx_kinds_allowed(job->kinds, allowed)))
      job->code = code;
}

void fx_saves_join_all(FxEngine* fx, FxLock& held) {
  std::list<SaveJobPtr> jobs;
  jobs.swap(fx->save_jobs);
  held.unlock();
  for (auto& job : jobs)
    if (job->thread.joinable()) job->thread.join();
  held.lock();
}

}  // namespace kvx
