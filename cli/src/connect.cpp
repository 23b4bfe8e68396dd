#include "quil/bridge/connect.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "quil/base/atomic_file.h"
#include "quil/base/clock.h"
#include "quil/platform/places.h"
#include "quil/platform/process.h"
#include "text.h"

namespace quil::bridge {
namespace fs = std::filesystem;
namespace {

constexpr uint64_t kBusyWaitUs = 500'000;
constexpr int kBusyWaits = 10;
constexpr uint64_t kStartPollUs = 200'000;
constexpr uint64_t kAliveMarginUs = 2'000'000;
constexpr size_t kMarkerMaxBytes = 4096;

// The desktop program's executables that quilmar-cli looks for beside itself, in this order (the
// Windows names without ".exe").
constexpr const char* kDesktopPrograms[] = {"Quilmar", "tervane-desktop"};

void real_sleep(uint64_t us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

void do_sleep(const std::function<void(uint64_t)>& sleep, uint64_t us) {
  if (sleep)
    sleep(us);
  else
    real_sleep(us);
}

// The path the bridge was started by, when it names the running executable: an AI client is set up
// with the link beside the desktop program (build/desktop/app/quilmar-cli points at build/cli/), and
// /proc/self/exe, which resolves links, would only tell the link's target. argv[0] as started (a path
// with a "/" taken from the working folder, a bare name looked up on PATH), kept only when it leads to
// this very file, with its folder's own links resolved so that it compares with /proc/<pid>/exe.
std::optional<fs::path> invoked_exe(const fs::path& self) {
  auto cmdline = read_file("/proc/self/cmdline", 65536);
  if (!cmdline || cmdline->empty()) return std::nullopt;
  const std::string arg0(reinterpret_cast<const char*>(cmdline->data()),
                         std::find(cmdline->begin(), cmdline->end(), uint8_t{0}) - cmdline->begin());
  if (arg0.empty()) return std::nullopt;
  std::vector<fs::path> candidates;
  if (arg0.find('/') != std::string::npos) {
    candidates.push_back(arg0);
  } else if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      if (!dir.empty()) candidates.push_back(fs::path(dir) / arg0);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  for (const auto& c : candidates) {
    std::error_code ec;
    if (!fs::equivalent(c, self, ec) || ec) continue;
    const fs::path folder = fs::canonical(fs::absolute(c, ec).parent_path(), ec);
    if (ec) continue;
    return folder / c.filename();
  }
  return std::nullopt;
}

// Whether `gid` is this user's own group: the user's primary group, named as the user, with no
// other member listed (where each user has a group of their own, folders are often group-writable).
bool own_group(gid_t gid) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* me = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &me) != 0 || !me || me->pw_gid != gid || !me->pw_name)
    return false;
  const std::string name = me->pw_name;
  std::vector<char> gbuf(65536);
  struct group gr {};
  struct group* g = nullptr;
  if (::getgrgid_r(gid, &gr, gbuf.data(), gbuf.size(), &g) != 0 || !g || !g->gr_name || name != g->gr_name)
    return false;
  for (char** m = g->gr_mem; m && *m; ++m)
    if (name != *m) return false;
  return true;
}

// Whether a link's folder may stand for the installation: what lies in it is started as this user
// and its pipe server trusted, so nobody else may have put it there. The folder this user's or
// root's and writable by nobody else (its group only when that is this user's own), and no folder
// above it that another user could rearrange (root's or this user's, and writable by others only
// when sticky, like /tmp).
bool folder_is_own(const fs::path& folder) {
  const uid_t me = ::geteuid();
  if (!folder.is_absolute()) return false;
  fs::path at = folder;
  for (bool first = true;; first = false) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != me)) return false;
    mode_t loose = st.st_mode & 022;
    if ((loose & S_IWGRP) && st.st_uid == me && own_group(st.st_gid)) loose &= ~mode_t{S_IWGRP};
    if (loose != 0 && (first || (st.st_mode & S_ISVTX) == 0)) return false;
    if (at == at.root_path()) return true;
    at = at.parent_path();
  }
}

// The folders this bridge belongs to: the one it was started from (a link's, when that folder is the
// person's own), then its executable's.
std::vector<fs::path> bridge_folders() {
  std::vector<fs::path> out;
  auto exe = proc::self_exe();
  if (!exe || !exe->has_parent_path()) return out;
  if (auto invoked = invoked_exe(*exe);
      invoked && invoked->parent_path() != exe->parent_path() && folder_is_own(invoked->parent_path()))
    out.push_back(invoked->parent_path());
  out.push_back(exe->parent_path());
  return out;
}

// Whether the executable behind `pid` lies in one of this bridge's folders.
bool runs_from_bridge_folder(pid_t pid) {
  auto image = proc::image_path(pid);
  if (!image) return false;
  const std::string text = text::utf8_lossy(image->native());
  for (const auto& folder : bridge_folders())
    if (path_in_folder(text, text::utf8_lossy(folder.native()))) return true;
  return false;
}

// A decimal process id with an optional "+", at most 4294967295; nothing else.
std::optional<uint64_t> parse_pid(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 4294967295u) return std::nullopt;
  }
  return v;
}

json::Value refusal(std::string_view message) {
  return agent::tool_error_result(agent::ToolErrorCode::disabled, message);
}

}  // namespace

fs::path pipe_default_name() {
  return places::user_run_dir() / (std::string(kAppId) + ".mcp." + std::to_string(::geteuid()) + "." +
                                   std::to_string(proc::session_id()) + ".sock");
}

fs::path pipe_marker_path() { return places::user_temp_dir() / (std::string(kAppId) + ".run"); }

BridgeSettings bridge_config_from_env() {
  BridgeSettings s;
  const char* sock = std::getenv("QUILMAR_MCP_SOCKET");
  s.default_pipe = sock == nullptr;
  s.pipe_name = sock ? std::string(sock) : pipe_default_name().native();
  const char* marker = std::getenv("QUILMAR_MCP_MARKER");
  s.marker_path = marker ? fs::path(marker) : pipe_marker_path();
  s.launch = bridge_start_app;
  s.sleep = real_sleep;
  return s;
}

std::optional<std::string> bridge_client_cwd() {
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return text::utf8_lossy(buf);
    }
    if (errno != ERANGE) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

std::string bridge_exe_folder() {
  auto folders = bridge_folders();
  return folders.empty() ? std::string() : text::utf8_lossy(folders.front().native());
}

std::string path_normalize(std::string_view path) {
  std::string s(path);
  for (char& c : s)
    if (c == '/') c = '\\';
  s = text::lower(s);
  if (s.rfind("\\\\?\\", 0) == 0) s.erase(0, 4);
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return s;
}

bool path_in_folder(std::string_view path, std::string_view folder) {
  std::string p = path_normalize(path);
  auto last = p.rfind('\\');
  if (last == std::string::npos) return false;
  return std::string_view(p).substr(0, last) == path_normalize(folder);
}

tl::expected<AgentPipe, OpenError> bridge_open_pipe(const std::string& name, bool default_pipe,
                                                    const std::function<void(uint64_t)>& sleep) {
  int waits = 0;
  for (;;) {
    auto s = local::LocalStream::connect(name);
    if (!s) {
      if (s.error().busy() && waits < kBusyWaits) {
        ++waits;
        do_sleep(sleep, kBusyWaitUs);
        continue;
      }
      return tl::unexpected(OpenError{
          s.error().permission_denied() ? OpenError::Kind::permission_denied : OpenError::Kind::system,
          s.error().code});
    }
    if (default_pipe) {
      // The default pipe must be served by this user's desktop program from this installation; a
      // pipe named in QUILMAR_MCP_SOCKET is taken as it stands.
      auto who = s->peer();
      if (!who || who->uid != ::geteuid()) return tl::unexpected(OpenError{OpenError::Kind::permission_denied, EACCES});
      if (!runs_from_bridge_folder(who->pid)) return tl::unexpected(OpenError{OpenError::Kind::permission_denied, EACCES});
    }
    return AgentPipe(std::move(*s));
  }
}

bool bridge_app_alive(const fs::path& marker, bool default_pipe) {
  auto bytes = read_file(marker.native(), kMarkerMaxBytes);
  if (!bytes) return false;
  std::string_view content(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!json::is_valid_utf8(content)) return false;
  auto pid = parse_pid(text::trim(content));
  if (!pid || !proc::alive(*pid)) return false;
  if (default_pipe && !runs_from_bridge_folder(static_cast<pid_t>(*pid))) return false;
  return true;
}

bool bridge_start_app() {
  auto exe = proc::self_exe();
  if (!exe || !exe->has_filename()) return false;
  fs::path program = *exe;
  // Started through a link, the link's name counts and the desktop program is looked for beside the
  // link first (where the person's set-up put it), then beside the executable.
  const auto invoked = invoked_exe(*exe);
  const fs::path& named = invoked ? *invoked : *exe;
  if (text::lower(text::utf8_lossy(named.stem().native())) == "quilmar-cli") {
    if (!exe->has_parent_path()) return false;
    program.clear();
    for (const auto& folder : bridge_folders()) {
      for (const char* name : kDesktopPrograms) {
        fs::path candidate = folder / name;
        std::error_code ec;
        if (fs::exists(fs::symlink_status(candidate, ec))) {
          program = candidate;
          break;
        }
      }
      if (!program.empty()) break;
    }
    if (program.empty()) return false;
  }
  return proc::spawn_detached(program, {"--hidden"}).has_value();
}

std::variant<AgentPipe, json::Value> bridge_connect_or_start(const BridgeSettings& s) {
  auto open = [&] { return bridge_open_pipe(s.pipe_name, s.default_pipe, s.sleep); };
  auto first = open();
  if (first) return std::move(*first);
  if (first.error().kind == OpenError::Kind::permission_denied) return refusal(kMsgHeldByOther);
  if (bridge_app_alive(s.marker_path, s.default_pipe)) return refusal(kMsgAgentsOff);
  if (!s.launch || !s.launch()) return refusal(kMsgNotRunning);
  const uint64_t deadline = mono_us() + s.start_wait_us;
  while (mono_us() < deadline) {
    do_sleep(s.sleep, kStartPollUs);
    if (auto pipe = open()) return std::move(*pipe);
    if (mono_us() + kAliveMarginUs > deadline && bridge_app_alive(s.marker_path, s.default_pipe)) break;
  }
  return refusal(bridge_app_alive(s.marker_path, s.default_pipe) ? kMsgStartedButOff : kMsgNotRunning);
}

}  // namespace quil::bridge
