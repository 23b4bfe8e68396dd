// tervane-desktop after a restart where the password storage is locked: the real program with the
// built front end and a probe script beside it on Xvfb, a private keyring daemon on a private session
// bus (its login collection locked by the test before the start, with the account's session and a
// permanent password stored in it), the account server stand-in on loopback. The window says that
// the storage is unavailable; the settings (reached without the account) show the permanent password
// as locked, not off, and, with no tray on this screen, that closing the window quits. "Try again"
// brings up the keyring's own unlock prompt (its prompter, on the same screen); the person types the
// keyring's password there, and is signed in again with the permanent password in use. Without an
// account service the settings' own row unlocks it. A viewer trying the locked password meanwhile is
// told to the person once, with the unlock, and filed as a password that could not be read; an unlock
// prompt closed without unlocking is said where the person pressed, except in the storage banner,
// which stays as it was. Screenshots go to build/screens/.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "desktop_program.h"
#include "eventually.h"
#include "engine_viewer.h"
#include "in_ci.h"
#include "korvex/viewer.h"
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
    if (std::string m = quil_e2e::desktop_displays(dist, {{&x, "1280x800x24"}, {&other_x, "640x480x24"}}); !m.empty())
      QUIL_COMPONENT_MISSING(m);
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
    quil_e2e::save(quil_e2e::grab_settled_screen(dpy), QUIL_SCREENS_DIR, std::string("desktop-keyring-") + what + ".png");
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
  // The keyring's unlock prompt comes up and the person closes it without unlocking.
  void dismiss_the_unlock_prompt(const char* picture) {
    Window prompt = 0;
    ASSERT_TRUE(eventually([&] { return (prompt = quil_e2e::shown_window(dpy, kPrompt)) != 0; }, 30000))
        << "no unlock prompt" << why();
    shot(picture);
    bool closed = false;
    for (int attempt = 0; attempt < 3 && !closed; ++attempt) {
      x.run("timeout 10 xdotool windowfocus " + std::to_string(prompt));
      x.run("timeout 10 xdotool key Escape");
      closed = eventually([&] { return quil_e2e::shown_window(dpy, kPrompt) == 0; }, 10000);
    }
    ASSERT_TRUE(closed) << "the unlock prompt stayed" << why();
  }
  std::vector<std::string> texts(const char* key) {
    std::vector<std::string> out;
    const json::Value p = page("main");
    const json::Value* v = p.is_object() ? p.find(key) : nullptr;
    if (v && v->is_array())
      for (const auto& e : v->as_array()) out.push_back(e.as_string());
    return out;
  }
  size_t count_of(const char* key, const std::string& words) {
    const auto list = texts(key);
    return static_cast<size_t>(std::ranges::count_if(list, [&](const std::string& e) { return e.find(words) != std::string::npos; }));
  }
  std::string why() {
    shot("failed");
    return "\n" + quil::testing::read_file(t.path / "logs" / "engine.log") + quil::testing::read_file(t.path / "app.err") +
           unread_pages();
  }

  quil_e2e::RendezvousProgram rv;
  quil::testing::TempDir t;
  quil::testing::Xvfb x, other_x;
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

  // Sign in asks the keyring to unlock; its prompt closed without unlocking, the form says that the
  // storage stayed locked. The banner's "Try again", closed the same way, says so in the banner.
  click("welcomeSignIn");
  if (HasFatalFailure()) return;
  // Each field typed into until it holds every key: on a busy machine a key typed just before the
  // click into the next field can go astray, where a person would see it missing and type it again.
  const auto type_into = [&](const char* field, const char* what, const std::string& want) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      click(field);
      if (HasFatalFailure()) return false;
      x.run("timeout 10 xdotool key ctrl+a BackSpace");
      x.run(std::string("timeout 20 xdotool type --delay 20 ") + what);
      if (shows(field == std::string("signInEmail") ? "signInEmailValue" : "signInPasswordLength", want, 5000)) return true;
    }
    return false;
  };
  ASSERT_TRUE(type_into("signInEmail", "ines@example.test", "\"ines@example.test\"")) << value("signInEmailValue") << why();
  ASSERT_TRUE(type_into("signInPassword", "lantern-7-orchard", "17")) << value("signInPasswordLength") << why();
  click("signInSubmit");
  if (HasFatalFailure()) return;
  dismiss_the_unlock_prompt("sign-in-unlock-prompt");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return value("authError").find("stayed locked") != std::string::npos; }, 20000))
      << value("authError") << why();
  EXPECT_EQ(value("signIn"), "true");
  shot("sign-in-stayed-locked");
  // The banner's own retry closed the same way ends without a word: the banner already says the
  // storage is unavailable, and stays as it was.
  const std::string banner_was = value("bannerText");
  ASSERT_FALSE(banner_was.empty()) << why();
  click("retry");
  if (HasFatalFailure()) return;
  dismiss_the_unlock_prompt("banner-unlock-prompt");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(shows("retryBusy", "false", 20000)) << "the retry did not end" << why();
  EXPECT_EQ(value("bannerText"), banner_was);
  shot("banner-retry-failed");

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
      auto row = settled_part("main", "trayRow");
      if (row && row->y >= 0 && row->y + row->h <= 700) break;
      x.run("xdotool mousemove --window " + std::to_string(main) + " 640 400 click 5");
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    shot("no-tray-setting");
    // Back up to the banner's button, below the window's header again.
    for (int turn = 0; turn < 30; ++turn) {
      auto retry = settled_part("main", "retry");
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

// A viewer tries the permanent password while it is locked away: the person is told once, however
// often it tries, with the way to unlock; the security log files each try as a password that could not
// be read. An unlock prompt closed without unlocking is said where it was asked for (the notice, the
// settings' row); the unlock answered at last puts the password back in use and the notice goes.
TEST_F(DesktopKeyring, APasswordTriedWhileLockedIsToldOnceAndAClosedUnlockPromptIsSaid) {
  if (IsSkipped()) return;
  start(false);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return value("notice") == "\"Signing in isn’t available here\""; }, 60000))
      << value("notice") << why();
  click("go");
  if (HasFatalFailure()) return;
  std::string shown;
  ASSERT_TRUE(eventually([&] {
    shown = value("address");
    return shown.size() > 2 && shown != "null";
  }, 60000)) << "no address" << why();

  // An engine viewer on the other screen dials with the right password, three times.
  struct Heard {
    std::atomic<int> refused{0};
  } heard;
  const std::string viewer_dir = (t.path / "viewer").string();
  fs::create_directories(viewer_dir);
  ::setenv("DISPLAY", other_x.display().c_str(), 1);
  ViewerEngine* view = quil_e2e::start_engine_viewer(rv.port(), viewer_dir, "night-laptop", &heard,
                                                     {.on_status = [](void* u, int32_t kind, const char*) {
                                                       if (kind == KVX_STATUS_ATTEMPT_FAILED || kind == KVX_STATUS_REFUSED)
                                                         ++static_cast<Heard*>(u)->refused;
                                                     }});
  ASSERT_NE(view, nullptr);
  const std::string words = "Someone tried to connect with the permanent password";
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int before = heard.refused.load();
    // The address of this minute: read again at each try.
    std::string now = value("address");
    std::erase_if(now, [](char c) { return c < '0' || c > '9'; });
    ConnectRequest request{};
    request.address = std::stoull(now);
    request.password = "orchard-lantern-42";
    int rc = -2;
    ASSERT_TRUE(eventually([&] { return (rc = view_connect(view, &request)) != -2; }, 10000));
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(eventually([&] { return heard.refused.load() > before; }, 30000)) << "the viewer was not turned away" << why();
    if (attempt == 0) {
      ASSERT_TRUE(eventually([&] { return count_of("toasts", words) == 1; }, 20000)) << value("toasts") << why();
      shot("tried-while-locked");
    }
  }
  view_end_session(view);
  EXPECT_TRUE(eventually([&] { return view_stop(view) == 0; }, 10000));
  // Told once, not once per try.
  EXPECT_EQ(count_of("toasts", words), 1u) << value("toasts");

  // The notice's Unlock: the keyring's prompt, closed without unlocking, is said in the notice.
  click("toastUnlock");
  if (HasFatalFailure()) return;
  dismiss_the_unlock_prompt("notice-unlock-prompt");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return count_of("toasts", "Still locked") == 1; }, 20000)) << value("toasts") << why();
  EXPECT_EQ(count_of("toasts", words), 0u) << value("toasts");
  shot("notice-still-locked");

  // The security log files the tries as a password that could not be read, not as one turned off.
  click("securityNav");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return count_of("security", "could not be read") == 1; }, 20000)) << value("security") << why();
  EXPECT_EQ(count_of("security", "turned off here"), 0u) << value("security");
  shot("security-log-locked");

  // The settings' row: the prompt closed again, and the row says so.
  click("settings");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(shows("unattended", "\"locked\"")) << value("unattendedText") << why();
  EXPECT_EQ(value("stillLocked"), "");
  click("unlock");
  if (HasFatalFailure()) return;
  dismiss_the_unlock_prompt("settings-unlock-prompt");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return value("stillLocked").find("Still locked") != std::string::npos; }, 20000))
      << value("stillLocked") << why();
  EXPECT_EQ(value("unattended"), "\"locked\"");
  shot("settings-still-locked");

  // Unlocked at last: the password is in use, and neither the row's word nor the notice stays.
  click("unlock");
  if (HasFatalFailure()) return;
  answer_the_unlock_prompt("settings-unlock-answered");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(shows("unattended", "\"on\"")) << value("unattendedText") << why();
  EXPECT_TRUE(shows("stillLocked", "", 10000)) << value("stillLocked");
  EXPECT_TRUE(eventually([&] { return count_of("toasts", "Still locked") == 0; }, 10000)) << value("toasts");
  shot("unlocked-after-closed-prompt");
  EXPECT_TRUE(app.running());
}

}  // namespace
}  // namespace quil::desktop
