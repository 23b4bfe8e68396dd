#pragma once
// A session bus and a keyring daemon of a second program's own, in its own HOME, for the end-to-end
// tests that run two tervane-desktop programs side by side: a program keeps its account and keys in
// the keyring, and two programs sharing one would be one device. The test process's own (the
// private_keyring.h fixture's) serves the first.
//
//   quil_e2e::OwnKeyring second;
//   ASSERT_EQ(second.start(root / "home"), "");   // then DBUS_SESSION_BUS_ADDRESS=second.bus, HOME=...
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "eventually.h"
#include "session_cleanup.h"

namespace quil_e2e {

struct OwnKeyring {
  std::filesystem::path home;
  std::string bus;
  int bus_pid = 0;
  pid_t keyring_pid = 0;

  std::string start(const std::filesystem::path& at) {
    home = at;
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    // With the program's runtime folder: what the bus starts for it (gvfs's FUSE daemon mounts itself
    // there) stays in its own HOME, not in the first program's.
    const std::string command = "env HOME='" + home.string() + "' XDG_RUNTIME_DIR='" + (home / "run").string() +
                                "' XDG_DATA_HOME='" + (home / "data").string() +
                                "' dbus-daemon --session --fork --print-address=1 --print-pid=1";
    FILE* p = popen(command.c_str(), "r");
    char addr[512] = {}, pid[32] = {};
    if (!p || !fgets(addr, sizeof addr, p) || !fgets(pid, sizeof pid, p)) {
      if (p) pclose(p);
      return "a second session bus could not be started";
    }
    pclose(p);
    addr[strcspn(addr, "\n")] = 0;
    bus = addr;
    bus_pid = std::atoi(pid);
    int in[2];
    if (::pipe(in) != 0) return "pipe";
    keyring_pid = ::fork();
    if (keyring_pid == 0) {
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
      ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
      ::dup2(in[0], 0);
      ::close(in[1]);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    (void)!::write(in[1], "throwaway", 9);
    ::close(in[1]);
    const std::string ask = "dbus-send --bus='" + bus +
                            "' --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                            "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true";
    if (!quil::testing::eventually([&] { return std::system(ask.c_str()) == 0; }, 20000)) return "the second keyring did not start";
    return "";
  }
  // The keyring, the bus and what it started, then the HOME with what they mounted in it.
  ~OwnKeyring() {
    if (keyring_pid > 0) {
      ::kill(keyring_pid, SIGTERM);
      ::waitpid(keyring_pid, nullptr, 0);
    }
    if (std::string left = quil::test::end_private_session(bus_pid, home); !left.empty())
      ADD_FAILURE() << "the second program's session clean-up: " << left;
  }
};

}  // namespace quil_e2e
