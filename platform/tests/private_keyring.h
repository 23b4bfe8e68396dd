#pragma once
// A private Secret Service for tests: a session bus and a keyring daemon unlocked with a throw-away
// password, in a temporary HOME. A test suite derives from `Keyring`; without either program its tests
// are skipped, except under CI=true, where they fail. The bus starts what a desktop's would (gvfs, the
// accessibility bus, ...), as it does for a person; its end takes all of that away with the folder
// (session_cleanup.h).
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "in_ci.h"
#include "session_cleanup.h"

namespace quil::test {

namespace fs = std::filesystem;

inline bool have(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

class Keyring : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!have("dbus-daemon") || !have("gnome-keyring-daemon")) {
      missing_ = true;
      return;
    }
    home_ = fs::temp_directory_path() / ("quil-keyring-" + std::to_string(::getpid()));
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all);
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    // The bus forks away and prints its address and pid.
    FILE* p = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    char addr[512] = {}, pid[32] = {};
    if (!p || !fgets(addr, sizeof addr, p) || !fgets(pid, sizeof pid, p)) {
      if (p) pclose(p);
      missing_ = true;
      return;
    }
    pclose(p);
    addr[strcspn(addr, "\n")] = 0;
    bus_pid_ = std::atoi(pid);
    setenv("DBUS_SESSION_BUS_ADDRESS", addr, 1);
    keyring_pid_ = start_keyring();
    if (keyring_pid_ <= 0 || !wait_for_secrets()) missing_ = true;
  }
  // In the foreground, so that its id is ours to stop; the password goes in on stdin.
  static pid_t start_keyring() {
    int in[2];
    if (::pipe(in) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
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
    return pid;
  }
  // The daemon owns the Secret Service name once it serves; bounded, it starts in about 0.35 s here.
  static bool wait_for_secrets() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    bool owned = false;
    for (int i = 0; i < 250 && !owned; ++i) {
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
      if (r) {
        gboolean has = FALSE;
        g_variant_get(r, "(b)", &has);
        g_variant_unref(r);
        owned = has;
      }
      if (!owned) ::usleep(20'000);
    }
    g_object_unref(bus);
    return owned;
  }
  // The keyring, then the bus and everything it started (a FUSE daemon among them may have mounted
  // itself in the runtime folder), then the folder. A clean-up that leaves nothing behind passes
  // whatever it met on the way; only what is left (a folder, a mount, a process) fails the suite.
  static void TearDownTestSuite() {
    if (keyring_pid_ > 0) {
      ::kill(keyring_pid_, SIGTERM);
      ::waitpid(keyring_pid_, nullptr, 0);
    }
    if (std::string left = end_private_session(bus_pid_, home_); !left.empty())
      ADD_FAILURE() << "the private session's clean-up: " << left;
    keyring_pid_ = 0;
    bus_pid_ = 0;
    home_.clear();
  }
  void SetUp() override {
    if (missing_) {
      QUIL_COMPONENT_MISSING("a session bus or the keyring daemon could not be started");
    }
  }

  static inline bool missing_ = false;
  static inline int bus_pid_ = 0;
  static inline pid_t keyring_pid_ = 0;
  static inline fs::path home_;
};

}  // namespace quil::test
