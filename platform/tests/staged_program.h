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
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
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

}  // namespace quil::testing
