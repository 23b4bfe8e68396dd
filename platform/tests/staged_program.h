#pragma once
// A copy of a program where another user can run it, as an installed program would be: a fresh
// folder under /tmp (searchable by everyone, 0755) holding the copy (0755), both removed at the end.
// A test running as root that hands a program to another user (the drag helper, run as the person
// at the console) runs this copy: the build folder may lie in a folder only root can enter, as in a
// fresh clone under a `mktemp -d` folder or /root. In a build of shared libraries (the sanitized
// one) the copy needs the project's libraries too: each library the program loads from outside the
// system's folders is copied beside it, where the "$ORIGIN" entry of its run path finds it.
//
//   quil::testing::StagedProgram helper("/proc/self/exe", "view_host_e2e");
//   ASSERT_TRUE(helper.ok()) << helper.error;
//   options.catcher_program = helper.path.string();
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "command_output.h"

namespace quil::testing {

struct StagedProgram {
  std::filesystem::path folder, path;
  std::string error;  // why it was not staged; empty when it was

  StagedProgram(const std::filesystem::path& program, const std::string& name) {
    char tmpl[] = "/tmp/quil-staged-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      error = "no folder for the staged program";
      return;
    }
    folder = tmpl;
    std::error_code ec;
    std::filesystem::copy_file(program, folder / name, ec);
    if (ec) {
      error = "the program was not copied: " + ec.message();
      return;
    }
    if (::chmod(folder.c_str(), 0755) != 0 || ::chmod((folder / name).c_str(), 0755) != 0) {
      error = "the staged program's modes were not set";
      return;
    }
    for (const auto& lib : own_libraries(program)) {
      auto to = folder / lib.filename();
      std::filesystem::copy_file(lib, to, std::filesystem::copy_options::overwrite_existing, ec);
      if (ec || ::chmod(to.c_str(), 0755) != 0) {
        error = "the library " + lib.string() + " was not copied beside the staged program";
        return;
      }
    }
    path = folder / name;
  }
  ~StagedProgram() {
    std::error_code ec;
    if (!folder.empty()) std::filesystem::remove_all(folder, ec);
  }
  StagedProgram(const StagedProgram&) = delete;
  StagedProgram& operator=(const StagedProgram&) = delete;
  bool ok() const { return error.empty(); }

  // The libraries the loader finds for `program` outside /usr and /lib: the project's own, in a build
  // of shared libraries; none in a static build.
  static std::vector<std::filesystem::path> own_libraries(const std::filesystem::path& program) {
    std::vector<std::filesystem::path> found;
    auto resolved = std::filesystem::canonical(program);
    if (resolved.string().find('\'') != std::string::npos) return found;
    std::istringstream lines(command_output("ldd '" + resolved.string() + "' 2>/dev/null"));
    for (std::string l; std::getline(lines, l);) {
      auto arrow = l.find("=> /");
      if (arrow == std::string::npos) continue;
      auto start = arrow + 3;
      auto end = l.find(" (", start);
      std::string lib = l.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (lib.rfind("/usr/", 0) == 0 || lib.rfind("/lib", 0) == 0) continue;
      found.emplace_back(lib);
    }
    return found;
  }
};

// Whether `uid` (with no supplementary groups) may run the program at `path`: every folder on the
// way searchable and the file executable by them. Asked in a child that becomes that user.
inline bool runnable_by(uid_t uid, const std::filesystem::path& path) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
    ::_exit(::access(path.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// For a test program that is itself the helper another user runs (a host in this process starts its
// drag helper, as the person at the console, from this program's own path). Run as root from a folder
// that `uid` may not enter, the program runs again at once from a copy staged where they may, with the
// same arguments, and the copy's folder goes when that run exits. Called before main (from a
// namespace-scope initializer); where no copy is needed, or none can be made, it returns and the test
// runs where it is (and says why its helper did not start).
inline void run_again_from_staged_copy(const char* name, uid_t uid) {
  static const char* const kFolderVariable = "QUIL_STAGED_COPY_FOLDER";
  if (const char* folder = ::getenv(kFolderVariable)) {
    // This is the staged run: its folder goes at the end.
    static std::string staged_folder;
    staged_folder = folder;
    ::unsetenv(kFolderVariable);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(staged_folder, ec);
    });
    return;
  }
  if (::geteuid() != 0) return;
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || runnable_by(uid, self)) return;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  StagedProgram copy(self, name);
  if (!copy.ok()) return;
  std::vector<char*> argv;
  for (size_t at = 0; at < args.size(); at = args.find('\0', at) + 1) {
    argv.push_back(args.data() + at);
    if (args.find('\0', at) == std::string::npos) break;
  }
  if (argv.empty()) return;
  const std::string program = copy.path.string();
  argv[0] = const_cast<char*>(program.c_str());
  argv.push_back(nullptr);
  ::setenv(kFolderVariable, copy.folder.c_str(), 1);
  ::execv(program.c_str(), argv.data());
  ::unsetenv(kFolderVariable);  // not run again: the copy goes with `copy`
}

}  // namespace quil::testing
