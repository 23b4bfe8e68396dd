#pragma once
// The end of a private desktop session a test started: its session bus and everything the bus
// started, then what they mounted, then its folder. A session bus on a desktop starts more than the
// test asked for: gvfs's daemon, activated by the first program that uses GIO, starts its FUSE daemon,
// which mounts itself in the session's runtime folder ($XDG_RUNTIME_DIR/gvfs); the document portal
// does the same at $XDG_RUNTIME_DIR/doc. Removed while such a daemon is still serving or ending, the
// folder gives "Transport endpoint is not connected" (or "Software caused connection abort"), and a
// daemon ended without unmounting leaves the mount behind. So the session's processes end first,
// whatever mount is left is taken off, and only then is the folder removed.
//
//   std::string left = quil::test::end_private_session(bus_pid, home);   // "" when nothing is left
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "eventually.h"

extern char** environ;

namespace quil::test {

// The processes of session `sid` (a bus started with --fork leads a session of its own, and what it
// starts stays in it), other than this one; zombies left out: they hold nothing.
inline std::vector<pid_t> session_processes(pid_t sid) {
  std::vector<pid_t> out;
  if (sid <= 0) return out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // pid (comm) state ppid pgrp session ...: comm may hold spaces and parentheses, so after the last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0, session = 0;
    if (rest >> state >> ppid >> pgrp >> session && session == sid && state != 'Z') out.push_back(pid_t(pid));
  }
  ::closedir(d);
  return out;
}

// Ends every process of session `sid`: asked first (a FUSE daemon asked to end unmounts itself), the
// ones still there after `grace` killed. Whether none is left.
inline bool end_session(pid_t sid, std::chrono::milliseconds grace = std::chrono::milliseconds(5000)) {
  for (pid_t p : session_processes(sid)) ::kill(p, SIGTERM);
  // One of them may be this process's child: reaped here, it stops counting (no other child is).
  auto gone = [&] {
    for (pid_t p : session_processes(sid)) ::waitpid(p, nullptr, WNOHANG);
    return session_processes(sid).empty();
  };
  if (quil::testing::eventually(gone, int(grace.count()))) return true;
  for (pid_t p : session_processes(sid)) ::kill(p, SIGKILL);
  return quil::testing::eventually(gone, 5000);
}

// The mount points at or under `dir`, deepest first (a mount inside a mount comes off first).
inline std::vector<std::filesystem::path> mounts_under(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::weakly_canonical(dir, ec);
  const std::string prefix = (ec ? dir : base).string();
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    // id parent major:minor root mount-point ...; the kernel writes space, tab, newline and backslash
    // in a path as octal escapes.
    std::istringstream f(line);
    std::string id, parent, dev, root, point;
    if (!(f >> id >> parent >> dev >> root >> point)) continue;
    std::string path;
    for (size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        path += char(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        path += point[i];
      }
    }
    if (path == prefix || path.rfind(prefix + "/", 0) == 0) out.emplace_back(path);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.native().size() > b.native().size(); });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Takes `point` off, detached: root may unmount anything; another user only their own FUSE mounts,
// through fusermount (FUSE 3's or 2's). Whether it is off.
inline bool unmount(const std::filesystem::path& point) {
  if (::umount2(point.c_str(), MNT_DETACH) == 0) return true;
  for (const char* tool : {"fusermount3", "fusermount"}) {
    std::vector<std::string> args = {tool, "-u", "-z", "-q", point.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, tool, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    int st = 0;
    if (rc == 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0) return true;
  }
  return false;
}

// Removes `dir` with everything in it, taking off what is mounted inside first; tried a few times
// (a daemon that was just killed may still hold its mount for a moment). "" when nothing is left,
// else what is: the error and the mounts still there.
inline std::string remove_session_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  for (int attempt = 0; attempt < 10; ++attempt) {
    for (const auto& m : mounts_under(dir)) unmount(m);
    ec.clear();
    std::filesystem::remove_all(dir, ec);
    if (!std::filesystem::exists(dir)) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(100 * (attempt + 1)));
  }
  std::string left = dir.string() + " is left behind (" + (ec ? ec.message() : "not removed") + ")";
  for (const auto& m : mounts_under(dir)) left += "; still mounted: " + m.string();
  return left;
}

// The whole end of a private session: the processes of the session led by `bus_pid` (the bus and what
// it started), then `home` with what was mounted in it. "" when nothing is left behind, else what is.
inline std::string end_private_session(pid_t bus_pid, const std::filesystem::path& home) {
  std::string left;
  if (bus_pid > 0 && !end_session(bus_pid)) left = "processes of the session bus " + std::to_string(bus_pid) + " did not end";
  if (!home.empty()) {
    if (std::string f = remove_session_folder(home); !f.empty()) left += (left.empty() ? "" : "; ") + f;
  }
  return left;
}

}  // namespace quil::test
