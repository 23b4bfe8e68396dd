#include "quil/platform/places.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace quil::places {
namespace fs = std::filesystem;
namespace {

// A set, non-empty variable, else nothing.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? v : nullptr;
}

// An XDG base folder: used only when absolute, as the XDG rules ask.
const char* xdg(const char* name) {
  const char* v = env(name);
  return v != nullptr && v[0] == '/' ? v : nullptr;
}

fs::path home() {
  if (const char* h = env("HOME"); h != nullptr && h[0] == '/') return h;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
      found->pw_dir[0] == '/')
    return found->pw_dir;
  return "/";
}

}  // namespace

fs::path program_data() {
  if (const char* v = env("QUIL_PROGRAMDATA")) return v;
  return "/var/lib/quilmar-app";
}

namespace {
// Set once at the program's start, before any other thread runs; read only afterwards.
std::string& current_app_id() {
  static std::string id(kMainAppId);
  return id;
}
}  // namespace

void set_app_id(std::string_view app_id) {
  if (!app_id.empty()) current_app_id() = std::string(app_id);
}

fs::path app_data_of(std::string_view app_id) {
  if (const char* v = env("QUIL_APP_DATA")) return v;
  fs::path base = xdg("XDG_DATA_HOME") ? fs::path(xdg("XDG_DATA_HOME")) : home() / ".local" / "share";
  return base / std::string(app_id);
}

fs::path app_data() { return app_data_of(current_app_id()); }

fs::path log_dir() {
  if (const char* v = env("QUIL_LOG_DIR")) return v;
  fs::path base = xdg("XDG_STATE_HOME") ? fs::path(xdg("XDG_STATE_HOME")) : home() / ".local" / "state";
  return base / "quilmar-app";
}

fs::path run_dir() {
  if (const char* v = env("QUIL_RUN_DIR")) return v;
  return "/run/quilmar-app";
}

fs::path host_pipe() { return run_dir() / "host.sock"; }

fs::path user_run_dir() {
  if (const char* v = env("QUIL_USER_RUN_DIR")) return v;
  if (const char* v = xdg("XDG_RUNTIME_DIR")) return v;
  // Without a login session (su, runuser, a container, an SSH login without one) there is no
  // runtime folder and an ordinary user cannot make one under /run/user: the person's own folder in
  // /tmp then, made private by whoever uses it (one someone else made first is refused there).
  const uid_t uid = getuid();
  const fs::path session = fs::path("/run/user") / std::to_string(uid);
  struct stat st {};
  if (::lstat(session.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid) return session;
  return fs::path("/tmp") / ("quilmar-app-" + std::to_string(uid));
}

fs::path user_temp_dir() {
  if (const char* v = env("QUIL_USER_TEMP_DIR")) return v;
  return user_run_dir();
}

fs::path user_temp_dir_of(uid_t uid) {
  if (const char* v = env("QUIL_USER_TEMP_DIR")) return v;
  return fs::path("/run/user") / std::to_string(uid);
}

}  // namespace quil::places
