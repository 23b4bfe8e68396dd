#pragma once
// A program started by a test or benchmark with an environment of its own (the caller's, with some
// variables set or, given as "", removed), its output in files; ended (SIGTERM, then waited for) when
// the object goes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "eventually.h"

extern char** environ;

namespace quil::testing {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Child {
public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }
  bool start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::filesystem::path& out, const std::filesystem::path& err, bool keep_env = true) {
    std::vector<std::string> e;
    if (keep_env)
      for (char** p = environ; *p; ++p) {
        std::string kv = *p;
        if (!env.count(kv.substr(0, kv.find('=')))) e.push_back(kv);
      }
    for (const auto& [k, v] : env)
      if (!v.empty()) e.push_back(k + "=" + v);
    std::vector<char*> ea, aa;
    for (auto& s : e) ea.push_back(s.data());
    ea.push_back(nullptr);
    std::vector<std::string> args = argv;
    for (auto& s : args) aa.push_back(s.data());
    aa.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = posix_spawnp(&pid_, aa[0], &fa, nullptr, aa.data(), ea.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = 0;
    return rc == 0;
  }
  // The exit code once it has ended within `ms`; -1 while it runs, -2 for a signal.
  int wait_exit(int ms) {
    if (pid_ <= 0) return status_;
    eventually(
        [&] {
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -2;
          pid_ = 0;
          return true;
        },
        ms);
    return pid_ > 0 ? -1 : status_;
  }
  bool running() { return wait_exit(0) == -1; }
  pid_t pid() const { return pid_; }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
      pid_ = 0;
    }
  }

private:
  pid_t pid_ = 0;
  int status_ = -1;
};

}  // namespace quil::testing
