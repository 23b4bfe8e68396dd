// tervane-desktop after a restart where the password storage is locked: the real program with the
// built front end and a probe script beside it on Xvfb, a private keyring daemon on a private session
// bus (its login collection locked by the test before the start, with the account's session and a
// permanent password stored in it), the account server stand-in on loopback. The window says that
// the storage is unavailable; the settings (reached without the account) show the permanent password
// as locked, not off, and, with no tray on this screen, that closing the window quits. "Try again"
// brings up the keyring's own unlock prompt (its prompter, on the same screen); the person types the
// keyring's password there, and is signed in again with the permanent password in use. Without an
// account service the settings' own row unlocks it. Screenshots go to build/screens/.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <memory>
#include <string>
#include <map>
#include <thread>

#include "child_process.h"
#include "desktop_program.h"
#include "eventually.h"
#include "in_ci.h"
#include "private_keyring.h"
#include "quil/account_server/server.h"
#include "quil/base/json.h"
#include "quil/platform/credentials.h"
#include "rendezvous_program.h"
#include "temp_dir.h"
#include "xvfb.h"
// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include "page_probe.h"

namespace quil::desktop {
namespace {

namespace fs = std::filesystem;
using quil::testing::eventually;

constexpr const char* kKeyringPassword = "throwaway";  // private_keyring.h's
constexpr const char* kPrompt = "Unlock Login Keyring";
constexpr const char* kPermanentPasswordEntry = "host-unattended-password";  // where the host keeps it

// Locks the keyring's default collection, as a restart without an unlocking login leaves it.
std::string lock_default_collection() {
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  if (!service) return err ? err->message : "no Secret Service";
  SecretCollection* coll =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
  std::string out;
  if (!coll) {
    out = "no default collection";
  } else {
    GList* objs = g_list_append(nullptr, coll);
    secret_service_lock_sync(service, objs, nullptr, nullptr, &err);
    g_list_free(objs);
    if (err) out = err->message;
    g_object_unref(coll);
  }
  if (err) g_error_free(err);
  g_object_unref(service);
  return out;
}

// The bus starts the keyring's prompter on demand with its activation environment: a session puts
// its display there, as this does.
bool prompter_display(const std::string& display) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariantBuilder env;
  g_variant_builder_init(&env, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&env, "{ss}", "DISPLAY", display.c_str());
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "UpdateActivationEnvironment", g_variant_new("(a{ss})", &env), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r) g_variant_unref(r);
  g_object_unref(bus);
  return r != nullptr;
}

class DesktopKeyring : public quil::test::Keyring, public quil_e2e::ProbedPages {
protected:
  void SetUp() override {
    quil::test::Keyring::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path dist = fs::path(QUIL_SOURCE_DIR) / "web" / "dist";
    if (std::string m = quil_e2e::desktop_displays(dist, {{&x, "1280x800x24"}}); !m.empty()) QUIL_COMPONENT_MISSING(m);
    if (!fs::exists("/usr/libexec/gcr-prompter")) QUIL_COMPONENT_MISSING("the keyring's prompter (gcr-prompter) is not installed");
    ASSERT_NE(rv.port(), 0) << "the rendezvous program did not start";
  }
  // The program started after a restart that left the keyring locked: with the account service and
  // its account signed in on an earlier day, or with no account service at all.
  void start(bool account_service) {
    const fs::path dist = fs::path(QUIL_SOURCE_DIR) / "web" / "dist";
    std::map<std::string, std::string> env = {
        {"DISPLAY", x.display()}, {"WAYLAND_DISPLAY", ""}, {"QUIL_WEB_DIR", (t.path / "web").string()}};
    if (account_service) {
      // The account's address book keeps a computer, which the overview lists once the book is read.
      auto book = json::parse(R"({"computers":[{"id":"c-lab","name":"Lab bench","address":"123456789"}],)"
                              R"("groups":[],"pairs":{},"passwords":{}})");
      ASSERT_TRUE(book);
      ASSERT_EQ(quil_e2e::desktop_world(t.path, rv.port(), "ines@example.test", server, &*book), "");
    } else {
      // No account service (its address is empty once trimmed); the page's storage in this test's own
      // places, so that the choice made in another test does not carry over.
      quil_e2e::desktop_places(t.path);
      ::setenv("TERVANE_RV", ("127.0.0.1:" + std::to_string(rv.port())).c_str(), 1);
      env.insert({{"TERVANE_API_URL", "/"}, {"XDG_DATA_HOME", (t.path / "data").string()},
                  {"XDG_CONFIG_HOME", (t.path / "config").string()}});
    }
    // A permanent password set on an earlier day.
    ASSERT_TRUE(credentials::keystore_put(kPermanentPasswordEntry, "orchard-lantern-42"));
    ASSERT_TRUE(prompter_display(x.display()));
    ASSERT_EQ(lock_default_collection(), "");
    dpy = XOpenDisplay(x.display().c_str());
    ASSERT_TRUE(dpy);
    probe_log = t.path / "logs" / "engine.log";
    probe_dpy = dpy;
    ASSERT_EQ(quil_e2e::front_end_with_probe(dist, QUIL_PROBE_SCRIPT, t.path / "web"), "");
    ASSERT_TRUE(app.start({QUIL_DESKTOP_PROGRAM}, env, t.path / "app.out", t.path / "app.err"));
  }
  void TearDown() override {
    app.stop();
    if (dpy) XCloseDisplay(dpy);
    quil_e2e::desktop_world_end();
  }

  std::string value(const char* key) {
    const json::Value p = page("main");
    const json::Value* v = p.is_object() ? p.find(key) : nullptr;
    return v ? json::to_text(*v) : "";
  }
  bool shows(const char* key, const std::string& want, int ms = 30000) {
    return eventually([&] { return value(key) == want; }, ms);
  }
  void click(const char* name) {
    std::optional<quil_e2e::Box> b;
    ASSERT_TRUE(eventually([&] { return (b = settled_part("main", name)).has_value(); }, 20000)) << "no " << name << why();
    const std::string args = main_click(*b);
    ASSERT_FALSE(args.empty()) << why();
    ASSERT_EQ(x.run("xdotool " + args), 0);
  }
  void shot(const char* what) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    quil_e2e::save(quil_e2e::grab_screen(dpy), QUIL_SCREENS_DIR, std::string("desktop-keyring-") + what + ".png");
  }
  // The keyring's own unlock prompt comes up over the program; the person types the keyring's
  // password there (the prompter holds the keyboard while it shows).
  void answer_the_unlock_prompt(const char* picture) {
    Window prompt = 0;
    ASSERT_TRUE(eventually([&] { return (prompt = quil_e2e::shown_window(dpy, kPrompt)) != 0; }, 30000))
        << "no unlock prompt" << why();
    shot(picture);
    bool answered = false;
    for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
      x.run("timeout 10 xdotool windowfocus " + std::to_string(prompt));
      x.run("timeout 10 xdotool key ctrl+a BackSpace");
      x.run(std::string("timeout 20 xdotool type --delay 30 ") + kKeyringPassword);
      x.run("timeout 10 xdotool key Return");
      answered = eventually([&] { return quil_e2e::shown_window(dpy, kPrompt) == 0; }, 10000);
    }
    ASSERT_TRUE(answered) << "the unlock prompt stayed" << why();
  }
  std::string why() {
    shot("failed");
    return "\n" + quil::testing::read_file(t.path / "logs" / "engine.log") + quil::testing::read_file(t.path / "app.err");
  }

  quil_e2e::RendezvousProgram rv;
  quil::testing::TempDir t;
  quil::testing::Xvfb x;
  std::unique_ptr<account_server::AccountServer> server;
  quil::testing::Child app;
  Display* dpy = nullptr;
};

TEST_F(DesktopKeyring, TryAgainUnlocksThePasswordStorageAndTheLockedPasswordIsShownAsLocked) {
  if (IsSkipped()) return;
  start(true);
  if (HasFatalFailure()) return;
  // The sign-in screen, with the storage's notice: the stored session cannot be read.
  ASSERT_TRUE(eventually([&] { return !value("banner").empty() && value("banner") != "null"; }, 60000))
      << "no password storage notice" << why();
  EXPECT_EQ(value("signIn"), "true");
  shot("locked-sign-in");

  // Without the account, to the settings: the permanent password is locked away, not off; and this
  // screen has no tray, so closing the window quits.
  click("withoutAccount");
  if (HasFatalFailure()) return;
  click("settings");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(shows("unattended", "\"locked\"")) << value("unattendedText") << why();
  EXPECT_NE(value("unattendedText").find("Locked"), std::string::npos) << value("unattendedText");
  EXPECT_TRUE(eventually([&] { return value("trayText").find("no tray on this desktop") != std::string::npos; }, 10000))
      << value("trayText");
  ASSERT_FALSE(value("banner").empty()) << "the storage notice went away while locked";
  shot("locked-settings");
  // Further down, the background setting as this desktop has it, scrolled to with the wheel.
  {
    const Window main = quil_e2e::shown_window(dpy, "Quilmar");
    for (int turn = 0; turn < 30; ++turn) {
      auto row = part("main", "trayRow");
      if (row && row->y >= 0 && row->y + row->h <= 700) break;
      x.run("xdotool mousemove --window " + std::to_string(main) + " 640 400 click 5");
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    shot("no-tray-setting");
    // Back up to the banner's button, below the window's header again.
    for (int turn = 0; turn < 30; ++turn) {
      auto retry = part("main", "retry");
      if (retry && retry->y >= 110) break;
      x.run("xdotool mousemove --window " + std::to_string(main) + " 640 400 click 4");
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
  }

  // "Try again": the keyring's own prompt comes up, over the program.
  click("retry");
  if (HasFatalFailure()) return;
  answer_the_unlock_prompt("unlock-prompt");
  if (HasFatalFailure()) return;

  // Back in: the notice is gone, the account is read again, and the permanent password is in use.
  ASSERT_TRUE(shows("banner", "null")) << why();
  ASSERT_TRUE(shows("unattended", "\"on\"")) << value("unattendedText") << why();
  EXPECT_EQ(value("signIn"), "false");
  shot("unlocked-settings");
  // The address book is read as at any sign-in: the overview lists its computer.
  click("overview");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(eventually([&] { return value("cards").find("Lab bench") != std::string::npos; }, 60000))
      << "the overview lists " << value("cards") << why();
  shot("unlocked-overview");
  EXPECT_TRUE(app.running());
}

// Without an account service there is no account to read, so no banner either: the permanent password
// shown as locked is unlocked from its own row, with the keyring's prompt, and is in use again.
TEST_F(DesktopKeyring, WithoutAnAccountServiceTheLockedPasswordIsUnlockedFromItsOwnRow) {
  if (IsSkipped()) return;
  start(false);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return value("notice") == "\"Signing in isn’t available here\""; }, 60000))
      << value("notice") << why();
  click("go");
  if (HasFatalFailure()) return;
  click("settings");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(shows("unattended", "\"locked\"")) << value("unattendedText") << why();
  EXPECT_EQ(value("banner"), "null");
  // What it says to do is on the row itself.
  EXPECT_EQ(value("unattendedText").find("above"), std::string::npos) << value("unattendedText");
  shot("no-service-locked");
  click("unlock");
  if (HasFatalFailure()) return;
  answer_the_unlock_prompt("no-service-unlock-prompt");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(shows("unattended", "\"on\"")) << value("unattendedText") << why();
  EXPECT_EQ(value("unlock"), "null");
  shot("no-service-unlocked");
  EXPECT_TRUE(app.running());
}

}  // namespace
}  // namespace quil::desktop
