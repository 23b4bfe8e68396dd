#pragma once
// The quil-rendezvous program as a child process on a free loopback port, for the end-to-end tests
// (each test target defines QUIL_RENDEZVOUS_PROGRAM as the program's path).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace quil_e2e {

class RendezvousProgram {
public:
  // `extra`: further options, e.g. {"--impair", "h2v:loss=0.05"}.
  explicit RendezvousProgram(std::vector<std::string> extra = {}) {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args = {QUIL_RENDEZVOUS_PROGRAM, "--port", "0", "--log", "/dev/null"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      close(out[0]);
      return;
    }
    FILE* f = fdopen(out[0], "r");
    char line[128] = {};
    unsigned p = 0;
    if (f && std::fgets(line, sizeof line, f) && std::sscanf(line, "listening on 127.0.0.1:%u", &p) == 1)
      port_ = static_cast<uint16_t>(p);
    if (f) std::fclose(f);
  }
  ~RendezvousProgram() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  RendezvousProgram(const RendezvousProgram&) = delete;
  RendezvousProgram& operator=(const RendezvousProgram&) = delete;

  // 0 when the program did not start or did not say where it listens.
  uint16_t port() const { return port_; }

private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace quil_e2e
