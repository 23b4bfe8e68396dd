#pragma once
// A copy of a program where another user can run it, as an installed program would be: a fresh
// folder under /tmp (searchable by everyone, 0755) holding the copy (0755), both removed at the end.
// A test running as root that hands a program to another user (the drag helper, run as the person
// at the console) runs this copy: the build folder may lie in a folder only root can enter, as in a
// fresh clone under a `mktemp -d` folder or /root.
//
//   quil::testing::StagedProgram helper("/proc/self/exe", "view_host_e2e");
//   ASSERT_TRUE(helper.ok()) << helper.error;
//   options.catcher_program = helper.path.string();
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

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
    path = folder / name;
  }
  ~StagedProgram() {
    std::error_code ec;
    if (!folder.empty()) std::filesystem::remove_all(folder, ec);
  }
  StagedProgram(const StagedProgram&) = delete;
  StagedProgram& operator=(const StagedProgram&) = delete;
  bool ok() const { return error.empty(); }
};

}  // namespace quil::testing
