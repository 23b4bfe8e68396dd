#pragma once
// The person at the console for a test process, through the platform's override file
// (QUIL_CONSOLE_USER_FILE, console_session.h): set on construction, the file and the variable gone on
// destruction.
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace quil::testing {

class ConsoleUser {
 public:
  explicit ConsoleUser(std::optional<uid_t> uid) : path_("/tmp/quil-console-user-" + std::to_string(getpid())) {
    set(uid);
    setenv("QUIL_CONSOLE_USER_FILE", path_.c_str(), 1);
  }
  ~ConsoleUser() {
    unsetenv("QUIL_CONSOLE_USER_FILE");
    std::remove(path_.c_str());
  }
  ConsoleUser(const ConsoleUser&) = delete;
  ConsoleUser& operator=(const ConsoleUser&) = delete;
  // None: nobody sits at the console.
  void set(std::optional<uid_t> uid) {
    std::ofstream out(path_, std::ios::trunc);
    if (uid) out << *uid;
  }

 private:
  std::string path_;
};

// The user "nobody", whom a test running as root hands its helpers to.
inline constexpr uid_t kNobody = 65534;

}  // namespace quil::testing
