#pragma once
// Shared pieces of the bridge's tests: temporary folders, environment guards, and a pipe standing in
// for a standard handle.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quil/bridge/routing.h"

namespace quil::bridge::testing {

// A test writes to pipes whose reader may have gone; that must fail the write, not end the test.
inline const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "quil-bridge-XXXXXX").native();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Sets (or, with nullopt, unsets) environment variables and puts them back afterwards.
class EnvGuard {
public:
  EnvGuard(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      if (value)
        ::setenv(name, value->c_str(), 1);
      else
        ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A pipe in the place of a standard handle: the code under test gets `fd()`, the test the other end.
class StdPipe {
public:
  // in: the code reads (the test writes); otherwise the code writes (the test reads).
  explicit StdPipe(bool in) : in_(in) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_ = fds[0];
    write_ = fds[1];
  }
  ~StdPipe() {
    close_test_end();
    close_code_end();
  }
  int fd() const { return in_ ? read_ : write_; }
  void write(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::write(write_, s.data(), s.size());
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Ends the code's input (in) or lets the test read to the end (out).
  void close_test_end() {
    int& fd = in_ ? write_ : read_;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  void close_code_end() {
    int& fd = in_ ? read_ : write_;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // The next line the code wrote, without "\n"; none after `timeout` or at the end.
  std::optional<std::string> line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{read_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::read(read_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Everything the code wrote until it closed its end (or until nothing came for `quiet`).
  std::vector<std::string> lines(std::chrono::milliseconds quiet = std::chrono::seconds(10)) {
    std::vector<std::string> out;
    while (auto l = line(quiet)) out.push_back(*l);
    return out;
  }

private:
  bool in_;
  int read_ = -1;
  int write_ = -1;
  std::string buf_;
};

// Waits until every reader thread has ended, so nothing outlives the test that started it.
inline bool readers_ended(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (bridge_readers_running() != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace quil::bridge::testing
