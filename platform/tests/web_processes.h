#pragma once
// The page processes of a program with web views, for tests that end them as a crash would.
//
//   for (pid_t p : quil::testing::page_processes(::getpid())) ::kill(p, SIGKILL);
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quil::testing {

inline std::string read_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The program's page processes: WebKit's web processes below it (its children, or theirs).
inline std::vector<pid_t> page_processes(pid_t program) {
  auto stat_of = [](pid_t pid, std::string& comm, pid_t& parent) {
    const std::string st = read_stat(pid);
    const size_t open = st.find('('), close = st.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= st.size()) return false;
    comm = st.substr(open + 1, close - open - 1);
    parent = pid_t(std::atol(st.c_str() + close + 4));
    return true;
  };
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const pid_t pid = pid_t(std::atol(e.path().filename().c_str()));
    std::string comm;
    pid_t up = 0;
    if (pid <= 0 || !stat_of(pid, comm, up) || comm.rfind("WebKitWebProces", 0) != 0) continue;
    std::string c;
    for (int depth = 0; depth < 4 && up > 1; ++depth) {
      if (up == program) {
        out.push_back(pid);
        break;
      }
      if (!stat_of(up, c, up)) break;
    }
  }
  return out;
}

}  // namespace quil::testing
