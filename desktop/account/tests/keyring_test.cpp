// The credential store against a real Secret Service: a private session bus and a keyring daemon
// unlocked with a throw-away password, in a temporary HOME. Without either program the test is skipped,
// except under CI=true, where it fails.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "quil/account/device_identity.h"
#include "quil/desktop/account/stores.h"
#include "quil/platform/credentials.h"

namespace quil::desktop {
namespace {

namespace fs = std::filesystem;

bool have(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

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
  static void TearDownTestSuite() {
    if (keyring_pid_ > 0) {
      ::kill(keyring_pid_, SIGTERM);
      ::waitpid(keyring_pid_, nullptr, 0);
    }
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
    if (!home_.empty()) fs::remove_all(home_);
  }
  void SetUp() override {
    if (missing_) {
      if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
        FAIL() << "a session bus or the keyring daemon could not be started";
      GTEST_SKIP() << "no session bus or keyring daemon here";
    }
  }

  static inline bool missing_ = false;
  static inline int bus_pid_ = 0;
  static inline pid_t keyring_pid_ = 0;
  static inline fs::path home_;
};

TEST_F(Keyring, ReadWriteRemoveAbsent) {
  using namespace credentials;
  EXPECT_EQ(keystore_get("quil-test-absent").value(), std::nullopt);
  ASSERT_TRUE(keystore_delete("quil-test-absent"));
  ASSERT_TRUE(keystore_put("quil-test-a", "one"));
  ASSERT_TRUE(keystore_put("quil-test-a", "two\nlines é"));  // replaces, one item per entry
  EXPECT_EQ(keystore_get("quil-test-a").value(), "two\nlines é");
  ASSERT_TRUE(keystore_put("quil-test-b", "other"));
  ASSERT_TRUE(keystore_delete("quil-test-a"));
  EXPECT_EQ(keystore_get("quil-test-a").value(), std::nullopt);
  EXPECT_EQ(keystore_get("quil-test-b").value(), "other");

  // The stores over the real keyring: an identity made once, then pinned at the next start.
  AccountSecretStore store;
  auto id = account::device_load_or_create_identity(store);
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(store.write("account-refresh-token", "rt"));
  auto loaded = account_store_load_identity();
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_NE(*loaded, nullptr);
  EXPECT_EQ((*loaded)->read("device-keys").value(), id->stored_text());
}

// Last in this program: the default collection stays locked afterwards.
TEST_F(Keyring, ZLockedIsAFailureNotAbsent) {
  ASSERT_TRUE(credentials::keystore_put("quil-test-locked", "secret"));
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &err);
  ASSERT_NE(service, nullptr);
  SecretCollection* coll = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                            SECRET_COLLECTION_NONE, nullptr, &err);
  ASSERT_NE(coll, nullptr);
  GList* objs = g_list_append(nullptr, coll);
  secret_service_lock_sync(service, objs, nullptr, nullptr, &err);
  g_list_free(objs);
  ASSERT_EQ(err, nullptr);
  auto r = credentials::keystore_get("quil-test-locked");
  ASSERT_FALSE(r) << "read a locked entry as " << (r->has_value() ? "present" : "absent");
  EXPECT_NE(r.error().find("locked"), std::string::npos) << r.error();
  // A pinned identity is still served from memory.
  PinnedIdentityStore pinned(account::device_new_identity().stored_text());
  EXPECT_TRUE(pinned.read("device-keys"));
  g_object_unref(coll);
  g_object_unref(service);
}

TEST(KeyringAbsent, NoBusIsAFailureText) {
  // A process of its own: the Secret Service connection is made once per process.
  const std::string cmd = "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus QUIL_NO_BUS_CHILD=1 '" + self_exe() +
                          "' --gtest_filter=KeyringAbsentChild.* >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(KeyringAbsentChild, Run) {
  if (!std::getenv("QUIL_NO_BUS_CHILD")) return;  // runs only as the child of the test above
  auto r = credentials::keystore_get("anything");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("credential store: ", 0), 0u) << r.error();
  EXPECT_FALSE(credentials::keystore_put("anything", "x"));
}

}  // namespace
}  // namespace quil::desktop
