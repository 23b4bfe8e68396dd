#pragma once
// Every thread's stack of a running program and of what it started (a web view's own processes, say),
// taken with gdb: a failed test's report then says what a program that stopped answering was doing.
#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "command_output.h"

namespace quil::testing {

// `root` and its descendants, parents first.
inline std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> out{root};
  std::vector<std::pair<pid_t, pid_t>> parent_of;  // (pid, parent)
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    // The name in parentheses may hold spaces: the fields after its closing one are fixed.
    const size_t close = line.rfind(')');
    int ppid = 0;
    char state = 0;
    if (close == std::string::npos || std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    parent_of.emplace_back(pid_t(std::stol(name)), pid_t(ppid));
  }
  for (size_t i = 0; i < out.size(); ++i)
    for (const auto& [pid, parent] : parent_of)
      if (parent == out[i]) out.push_back(pid);
  return out;
}

// At most `most` processes of the tree, each thread's innermost 25 frames; "" without gdb.
inline std::string process_stacks(pid_t root, size_t most = 6) {
  if (root <= 0 || command_output("command -v gdb").empty()) return "";
  std::string out;
  const auto pids = process_tree(root);
  for (size_t i = 0; i < pids.size() && i < most; ++i) {
    const std::string pid = std::to_string(pids[i]);
    out += "---- process " + pid + ": " +
           command_output("tr '\\0' ' ' < /proc/" + pid + "/cmdline 2>/dev/null | cut -c1-200") + "\n";
    // Bounded: reading a large program's symbols takes a while on a busy machine.
    out += command_output("timeout 40 gdb -p " + pid +
                          " -batch -nx -q -ex 'set pagination off' -ex 'set print thread-events off'"
                          " -ex 'thread apply all bt 25' 2>&1 | grep -E '^(Thread |#[0-9])' | head -300");
  }
  return out;
}

}  // namespace quil::testing
