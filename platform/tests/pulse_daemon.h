#pragma once
// A PulseAudio daemon of the test's own: `pulseaudio -n` with null sinks and its native socket in a
// private folder; PULSE_SERVER (and the runtime and state paths) point this process and its children
// at it. Stopped with the object. Under CI=true a daemon that does not start is a failure; elsewhere
// the test that needs it skips.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "in_ci.h"

extern char** environ;

namespace quil::testing {

class PulseDaemon {
public:
  // Each entry of `sinks` is the argument list of one module-null-sink, e.g.
  // "sink_name=host_sink format=float32le rate=44100 channels=6"; the first is the default sink.
  explicit PulseDaemon(std::vector<std::string> sinks = {"sink_name=test_sink"}) {
    char tmpl[] = "/tmp/kvx-pulse-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    socket_ = dir_ + "/native";
    setenv("PULSE_RUNTIME_PATH", dir_.c_str(), 1);
    setenv("PULSE_STATE_PATH", dir_.c_str(), 1);
    const std::string load = "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket_;
    std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--system=false",
                                     "--disallow-exit", "--use-pid-file=no", "--log-target=stderr"};
    for (const auto& s : sinks) args.push_back("--load=module-null-sink " + s);
    args.push_back(load);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", 1, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", 1, 0);
    if (posix_spawnp(&pid_, "pulseaudio", &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    if (pid_ == 0) return;
    for (int i = 0; i < 100 && access(socket_.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (access(socket_.c_str(), F_OK) == 0) setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
    else stop();
    if (ok() && !sinks.empty()) {
      // The default sink is the first one made, whatever the daemon picked.
      const std::string first = sinks[0].substr(sinks[0].find('=') + 1);
      pactl("set-default-sink " + first.substr(0, first.find(' ')));
    }
  }
  ~PulseDaemon() { stop(); }
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = 0;
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
    dir_.clear();
  }
  bool ok() const { return pid_ > 0; }

  // Runs pactl against this daemon; its standard output.
  static std::string pactl(const std::string& args) {
    std::string out;
    if (FILE* f = popen(("pactl " + args + " 2>/dev/null").c_str(), "r")) {
      char line[512];
      while (fgets(line, sizeof line, f)) out += line;
      pclose(f);
    }
    return out;
  }

private:
  pid_t pid_ = 0;
  std::string dir_, socket_;
};

}  // namespace quil::testing

// Leaves the test when `daemon` did not start: a failure under CI, a skip elsewhere.
#define QUIL_NEED_PULSE(daemon)                                                        \
  do {                                                                                 \
    if (!(daemon).ok()) {                                                              \
      QUIL_COMPONENT_MISSING("PulseAudio could not be started");                       \
    }                                                                                  \
  } while (0)
