#pragma once
// tervane-host as the service starts it, in temporary folders of its own (state, pipe folder,
// machine key), with this process's user at the console; for the end-to-end tests (each target
// defines TERVANE_HOST_PROGRAM as the program's path).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "eventually.h"
#include "line_pipe.h"
#include "quil/platform/local_socket.h"

namespace quil_e2e {

// Waits for a condition that another process makes true; bounded (stretched by QUIL_TEST_SLOW), polled.
template <class F>
bool eventually(F f, std::chrono::seconds limit = std::chrono::seconds(10),
                quil::testing::WaitPlace where = quil::testing::WaitPlace::current()) {
  return quil::testing::eventually(std::move(f), static_cast<int>(limit.count() * 1000), where);
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The app's end of the worker's pipe: lines out, lines in.
using AppPipe = quil::testing::LinePipe;

class WorkerProgram {
public:
  std::filesystem::path root, data, run, console_file;
  pid_t pid = -1;
  // Further variables for the worker (the rendezvous server, the display, ...).
  std::vector<std::pair<std::string, std::string>> env;

  explicit WorkerProgram(std::string session) : session_(std::move(session)) {
    std::string t = (std::filesystem::temp_directory_path() / "quil-worker-XXXXXX").native();
    root = ::mkdtemp(t.data());
    ::chmod(root.c_str(), 0755);  // other users reach the pipe's folder in the root cases
    data = root / "data";
    run = root / "run";
    console_file = root / "console-user";
    std::filesystem::create_directories(run);
    ::chmod(run.c_str(), 0755);
    std::ofstream(console_file) << ::getuid();
  }
  ~WorkerProgram() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  WorkerProgram(const WorkerProgram&) = delete;
  WorkerProgram& operator=(const WorkerProgram&) = delete;

  pid_t start() {
    pid_t p = ::fork();
    if (p == 0) {
      ::setenv("QUIL_PROGRAMDATA", data.c_str(), 1);
      ::setenv("QUIL_RUN_DIR", run.c_str(), 1);
      ::setenv("QUIL_MACHINE_KEY", (root / "machine.key").c_str(), 1);
      ::setenv("QUIL_CONSOLE_USER_FILE", console_file.c_str(), 1);
      ::setenv("QUIL_WORKER_SESSION", session_.c_str(), 1);
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      ::execl(TERVANE_HOST_PROGRAM, TERVANE_HOST_PROGRAM, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return p;
  }
  // Starts the worker and waits for its pipe.
  void launch() {
    pid = start();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(run / "host.sock"); }));
  }
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  // A connection to the worker's pipe, waiting for it to accept one.
  quil::local::LocalStream connect_stream() {
    quil::local::LocalStream s;
    EXPECT_TRUE(eventually([&] {
      auto c = quil::local::LocalStream::connect(run / "host.sock");
      if (!c) return false;
      s = std::move(*c);
      return true;
    }));
    return s;
  }
  std::string log() { return read_file(data / "logs" / "engine.log"); }
  bool logged(const std::string& text) { return log().find(text) != std::string::npos; }
  std::filesystem::path state() { return data / "host"; }

private:
  std::string session_;
};

}  // namespace quil_e2e
