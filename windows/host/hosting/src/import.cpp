#include "quil/host/hosting/import.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "quil/host/hosting/hosting.h"
#include "quil/host/state_files.h"
#include "quil/host/worker_log.h"
#include "quil/host/worker_state.h"
#include "quil/platform/console_session.h"
#include "quil/platform/file_identity.h"
#include "quil/platform/owned_fd.h"

namespace quil::host {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNames[] = {"id", "known_hosts", "settings.json", "pairs.json", "identity.key"};

using Fd = quil::OwnedFd;

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// The user's file identity for the length of a scope; `ok` false when it did not take.
struct ActingAs {
  bool ok;
  explicit ActingAs(const std::optional<fsid::Person>& p) : ok(p && fsid::act_as(*p)) {}
  ~ActingAs() { fsid::restore(); }
};

enum class Read { ok, missing, failed };

// One file of the source folder, as the user, without following a link: at most 1 MiB, regular.
Read read_source(int dir, const char* name, std::string& bytes, std::string& error) {
  Fd f(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (f.fd < 0) {
    if (errno == ENOENT) return Read::missing;
    error = errno == ELOOP ? std::string("a link in the place of a file") : errno_text(errno);
    return Read::failed;
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) {
    error = errno_text(errno);
    return Read::failed;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "not a regular file";
    return Read::failed;
  }
  if (static_cast<uint64_t>(st.st_size) > kImportFileLimit) {
    error = "larger than 1 MiB";
    return Read::failed;
  }
  bytes.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno_text(errno);
      return Read::failed;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > kImportFileLimit) {
      error = "larger than 1 MiB";
      return Read::failed;
    }
  }
  return Read::ok;
}

// Writes `bytes` to "<name>.import" in the state folder, flushes it and renames it over the name.
bool install_copy(const fs::path& folder, const std::string& name, const std::string& bytes, std::string& error) {
  const fs::path tmp = folder / (name + ".import");
  const fs::path target = folder / name;
  bool ok = false;
  {
    Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (f.fd >= 0) {
      size_t done = 0;
      ok = true;
      while (done < bytes.size()) {
        ssize_t n = ::write(f.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ok = false;
          break;
        }
        done += static_cast<size_t>(n);
      }
      ok = ok && ::fsync(f.fd) == 0;
    }
    if (!ok) error = errno_text(errno);
  }
  if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) {
    error = errno_text(errno);
    ok = false;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd >= 0) ::fsync(dir.fd);
  return true;
}

std::optional<fsid::Person> person_of(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return fsid::Person{found->pw_uid, found->pw_gid};
}

// Opens <app data>/engine/host, never through a link below the data folder; -1 with errno.
int open_source(const fs::path& app_data) {
  Fd root(::open(app_data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) return -1;
  Fd engine(::openat(root.fd, "engine", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (engine.fd < 0) return -1;
  return ::openat(engine.fd, "host", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

std::optional<fs::path> state_console_app_data() {
  // The same override as the desktop program's own data folder (tests point it at a temporary one).
  if (const char* o = std::getenv("QUIL_APP_DATA"); o && *o) return fs::path(o);
  auto uid = console::console_user();
  if (!uid) return std::nullopt;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(*uid, &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir) return std::nullopt;
  return fs::path(found->pw_dir) / ".local" / "share" / "quilmar-app.desktop";
}

ImportResult state_import_earlier(const fs::path& state_folder) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(state_folder / "identity.key", ec))) return ImportResult::done;
  // At a sign-in screen there is nobody whose state to import. A computer already activated starts
  // its engine without it: waiting for a person would leave it out of reach until someone signs in
  // (a restart to the sign-in screen, the permanent password). One not activated yet keeps waiting,
  // since its engine cannot start anyway and the person who activates it brings their state.
  if (!console::console_user() && state_activated_exists(state_folder)) {
    main_log("nobody at the console to import earlier host state from; starting without it");
    return ImportResult::done;
  }
  return state_import_from(state_folder, state_console_app_data());
}

ImportResult state_import_from(const fs::path& state_folder, const std::optional<fs::path>& app_data) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(state_folder / "identity.key", ec))) return ImportResult::done;
  if (!app_data) return ImportResult::retry;
  const fs::path source = *app_data / "engine" / "host";
  // The files are the console user's: read as that user, or not at all.
  auto uid = console::console_user();
  const std::optional<fsid::Person> person = uid ? person_of(*uid) : std::nullopt;
  std::vector<std::string> copied;
  auto failed = [&](const std::string& error) {
    main_log("importing earlier host state from " + source.string() + " failed (" + error + "); trying again");
    return ImportResult::retry;
  };
  int dir_fd;
  int open_errno;
  {
    ActingAs as(person);
    if (!as.ok) return failed("cannot read as the console user");
    dir_fd = open_source(*app_data);
    open_errno = errno;
  }
  if (dir_fd < 0) {
    if (open_errno == ENOENT) {
      main_log("no earlier host state in " + source.string() + "; starting with a new identity");
      return ImportResult::done;
    }
    return failed(open_errno == ELOOP || open_errno == ENOTDIR ? std::string("a link in the place of a folder")
                                                               : errno_text(open_errno));
  }
  Fd dir(dir_fd);
  for (const char* name : kNames) {
    if (fs::exists(fs::symlink_status(state_folder / name, ec))) continue;  // never replaced
    std::string bytes, error;
    Read r;
    {
      ActingAs as(person);
      if (!as.ok) return failed("cannot read as the console user");
      r = read_source(dir.fd, name, bytes, error);
    }
    if (r == Read::missing) continue;
    if (r == Read::failed) return failed(error);
    const bool installed = install_copy(state_folder, name, bytes, error);
    secure_zero(bytes.data(), bytes.size());
    if (!installed) return failed(error);
    copied.emplace_back(name);
  }
  if (copied.empty()) {
    main_log("no earlier host state in " + source.string() + "; starting with a new identity");
  } else {
    std::string names;
    for (const auto& n : copied) names += (names.empty() ? "" : ", ") + n;
    main_log("imported earlier host state from " + source.string() + ": " + names);
  }
  return ImportResult::done;
}

void import_wait_run(WorkerState& w, fs::path state_folder, const std::function<void()>& pause) {
  for (;;) {
    pause();
    if (state_import_earlier(state_folder) == ImportResult::done) break;
  }
  bridge_imported_resume(w);
}

void import_waiter_start(WorkerState& w, fs::path state_folder) {
  main_log("no console user to import earlier host state from; waiting before starting");
  try {
    std::thread([&w, folder = std::move(state_folder)] {
      import_wait_run(w, folder, [] { std::this_thread::sleep_for(std::chrono::seconds(2)); });
    }).detach();
  } catch (const std::system_error&) {
    std::_Exit(101);
  }
}

void bridge_imported_resume(WorkerState& w) {
  Settings s = settings_load(w.state_folder);
  PairList pairs = pairs_load(w.state_folder);
  bool activated;
  {
    std::lock_guard g(w.bridge_lock);
    BridgeState& b = w.bridge;
    b.address_rotating = settings_address_rotating(s, w.agent);
    b.address_mode_set = s.address_mode.has_value();
    b.accept_requests = s.accept_requests;
    b.known_viewers = std::move(s.known_viewers);
    b.pairs = std::move(pairs);
    bridge_pairs_changed(b);
    // allow_agents keeps its start-up value until the worker restarts.
    activated = b.activated;
  }
  w.imported.store(true);
  if (activated) (void)bridge_engine_start(w);
  bridge_send_status(w);
}

}  // namespace quil::host
