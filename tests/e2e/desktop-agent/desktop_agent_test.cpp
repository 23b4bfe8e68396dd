// tervane-desktop started as the agent edition ("--edition=agent", as its package's launcher starts
// it): the real program with the built front end and a probe script beside it, on an Xvfb and a
// private session bus of the test's own. The person sets the administrator password, quits from the
// tray with it, starts the program again and unlocks the settings with the same password (kept, and
// only as a verifier: the password is nowhere in the program's files); five wrong tries bring the
// wait, which outlives a restart and holds back the right password until it is over, and the tray's
// quit then asks for the password before the program ends. Keys and clicks go in with xdotool; the tray's menu is read and
// clicked over the bus as a tray host does. With the rendezvous program on loopback, the locked view's
// online line says the round trip the engine measured and nothing no source gave; the main edition,
// started on the same data, sees none of the agent edition's entries, and those an older version kept
// in the storage both shared move to the agent edition's own (its password still unlocks). Screenshots
// go to build/screens/.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "desktop_program.h"
#include "eventually.h"
#include "in_ci.h"
#include "private_keyring.h"
#include "rendezvous_program.h"
#include "temp_dir.h"
#include "tray_view.h"
#include "xvfb.h"
// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include "page_probe.h"

namespace quil::desktop {
namespace {

namespace fs = std::filesystem;
using quil::testing::eventually;
using quil::testing::TrayView;
using quil_e2e::Box;

constexpr const char* kPassword = "a long admin password";

// Whether a file below `dir` holds `needle` (as UTF-8 or as UTF-16, as a web view's storage keeps text).
bool any_file_holds(const fs::path& dir, const std::string& needle) {
  std::string wide;
  for (char c : needle) wide += std::string{c, '\0'};
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(needle) != std::string::npos || bytes.find(wide) != std::string::npos) return true;
  }
  return false;
}

// Whether some process still has a file below `dir` open (the web view's storage process outlives the
// program it served for a moment, and writes its files as it ends).
bool files_open_below(const fs::path& dir) {
  const std::string prefix = dir.string() + "/";
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    std::error_code fd_ec;
    for (auto it = fs::directory_iterator(proc.path() / "fd", fd_ec); !fd_ec && it != fs::directory_iterator();
         it.increment(fd_ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(it->path(), link_ec).string().rfind(prefix, 0) == 0) return true;
    }
  }
  return false;
}

class DesktopAgent : public quil::test::Keyring, public quil_e2e::ProbedPages {
protected:
  void SetUp() override {
    quil::test::Keyring::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path dist = fs::path(QUIL_SOURCE_DIR) / "web" / "dist";
    if (std::string m = quil_e2e::desktop_displays(dist, {{&x, "1280x800x24"}}); !m.empty())
      QUIL_COMPONENT_MISSING(m);
    quil_e2e::desktop_places(t.path);
    dpy = XOpenDisplay(x.display().c_str());
    ASSERT_TRUE(dpy);
    probe_log = t.path / "logs" / "engine.log";
    probe_dpy = dpy;
    ASSERT_EQ(quil_e2e::front_end_with_probe(dist, QUIL_PROBE_SCRIPT, t.path / "web"), "");
    GError* e = nullptr;
    bus = g_dbus_connection_new_for_address_sync(std::getenv("DBUS_SESSION_BUS_ADDRESS"),
                                                 GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                 nullptr, nullptr, &e);
    if (e) g_error_free(e);
    ASSERT_NE(bus, nullptr) << "the private session bus cannot be reached";
  }
  void TearDown() override {
    app.stop();
    if (bus) g_object_unref(bus);
    if (dpy) XCloseDisplay(dpy);
  }

  // The program as the agent edition's launcher starts it (or, with `agent` false, the main edition),
  // the web view's storage and the data folders in this test's places.
  void start(bool agent = true) {
    std::vector<std::string> args = {QUIL_DESKTOP_PROGRAM};
    if (agent) args.push_back("--edition=agent");
    ASSERT_TRUE(app.start(args,
                          {{"DISPLAY", x.display()}, {"WAYLAND_DISPLAY", ""},
                           {"TERVANE_API_URL", "/"}, {"TERVANE_RV", rv},
                           {"QUIL_WEB_DIR", (t.path / "web").string()}, {"XDG_DATA_HOME", (t.path / "data").string()},
                           // Each edition's data folder as the person has it, below XDG_DATA_HOME (empty: unset).
                           {"QUIL_APP_DATA", ""},
                           {"XDG_CONFIG_HOME", (t.path / "config").string()}, {"XDG_CACHE_HOME", (t.path / "cache").string()}},
                          t.path / "app.out", t.path / "app.err"));
  }
  std::string log() { return quil::testing::read_file(probe_log); }
  std::string why() {
    shot("failed");
    return "\n" + quil_e2e::log_tail(log()) + quil::testing::read_file(t.path / "app.err") + unread_pages();
  }
  // The screen once the window has painted what the page changed to (it repaints a while later on a
  // busy machine): something other than the last screenshot, the same in two looks 700 ms apart.
  void shot(const std::string& what) {
    quil_e2e::Shot now = quil_e2e::grab_screen(dpy), before;
    (void)eventually([&] {
      before = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      now = quil_e2e::grab_screen(dpy);
      return now.bgra != last_shot && now.bgra == before.bgra;
    }, 10000);
    last_shot = now.bgra;
    quil_e2e::save(now, QUIL_SCREENS_DIR, "desktop-agent-" + what + ".png");
  }
  std::vector<uint8_t> last_shot;
  std::string rv = "127.0.0.1:9";
  void xdo(const std::string& args) { ASSERT_EQ(x.run("xdotool " + args), 0) << args; }
  int number(const char* name) {
    const json::Value p = page("main");
    const json::Value* v = p.is_object() ? p.find(name) : nullptr;
    return v && v->is_number() ? int(v->number()) : -1;
  }
  void press(const Box& b) {
    // The window takes the edition's title once the page has set the shell's texts.
    std::string args;
    ASSERT_TRUE(eventually([&] { return !(args = click_args("Quilmar Agent", b)).empty(); }, 10000)) << "no agent window";
    xdo(args);
  }
  // Types into the dialog's focused field (the first one when it opens) once the page has it; typed
  // again when a busy machine lost or doubled a key (the field then holds another number of characters).
  void type_into(int field, const std::string& text) {
    ASSERT_TRUE(eventually([&] { return number("focused") == field; }, 5000)) << "field " << field << why();
    auto holds = [&](size_t n) {
      const json::Value p = page("main");
      const json::Value* typed = p.is_object() ? p.find("typed") : nullptr;
      return typed && typed->is_array() && typed->as_array().size() > size_t(field) &&
             typed->as_array()[size_t(field)].number() == double(n);
    };
    bool typed = false;
    for (int attempt = 0; attempt < 3 && !typed; ++attempt) {
      if (attempt > 0) {
        xdo("key ctrl+a BackSpace");
        ASSERT_TRUE(eventually([&] { return holds(0); }, 5000)) << why();
      }
      xdo("type --delay 15 '" + text + "'");
      typed = eventually([&] { return holds(text.size()); }, 5000);
    }
    ASSERT_TRUE(typed) << why();
  }
  // The password dialog asking for the password (not setting one): the password, then Enter.
  void answer(const std::string& password) {
    ASSERT_TRUE(eventually([&] { return text("main", "dialog") == "Administrator password"; }, 10000)) << why();
    type_into(0, password);
    xdo("key Return");
  }
  std::string tray_name() {
    std::string name;
    (void)eventually([&] { return !(name = TrayView(bus, "quilmar_app_agent").find(app.pid())).empty(); }, 20000);
    return name;
  }

  quil::testing::TempDir t;
  quil::testing::Xvfb x;
  quil::testing::Child app;
  Display* dpy = nullptr;
  GDBusConnection* bus = nullptr;
};

TEST_F(DesktopAgent, PasswordSetKeptUnlockedWaitedForAndAskedForOnQuittingFromTheTray) {
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(start());
  // The agent edition's own window and page.
  ASSERT_TRUE(eventually([&] { return part("main", "admin").has_value(); }, 60000)) << "no locked view" << why();
  EXPECT_EQ(text("main", "heading"), "Quilmar Agent");
  EXPECT_TRUE(eventually([&] { return text("main", "title") == "Quilmar Agent"; }, 5000)) << text("main", "title");
  // The window takes the page's title when the page has set it: a moment later on a busy machine.
  EXPECT_TRUE(eventually([&] { return quil_e2e::shown_window(dpy, "Quilmar Agent") != 0; }, 10000)) << "the window's title";
  shot("locked");
  // Its tray: open, then quit; no address to copy.
  std::string tray = tray_name();
  ASSERT_FALSE(tray.empty()) << "no tray item" << why();
  EXPECT_TRUE(eventually([&] { return TrayView(bus, "quilmar_app_agent").labels(tray) == std::vector<std::string>{"Open Quilmar Agent", "-", "Quit"}; }, 10000))
      << ::testing::PrintToString(TrayView(bus, "quilmar_app_agent").labels(tray));

  // No password yet: the first opening of the settings sets one.
  press(*part("main", "admin"));
  ASSERT_TRUE(eventually([&] { return text("main", "dialog") == "Set the administrator password" && number("fields") == 2; }, 10000))
      << why();
  type_into(0, kPassword);
  xdo("key Tab");
  type_into(1, kPassword);
  ASSERT_TRUE(quil_e2e::key_until(x, "Return", [&] { return part("main", "panel").has_value(); }, 15000))
      << "not unlocked" << why();
  shot("password-set");

  // Quit from the tray: the window asks for the password first, and the right one ends the program.
  ASSERT_TRUE(TrayView(bus, "quilmar_app_agent").click(tray, "Quit"));
  ASSERT_TRUE(eventually([&] { return text("main", "asks") == "Enter the administrator password to quit Quilmar."; }, 10000))
      << why();
  shot("quit-asks");
  answer(kPassword);
  EXPECT_EQ(app.wait_exit(20000), 0) << why();
  // Kept as a verifier only: the password is in none of the program's files.
  for (const char* dir : {"data", "config", "cache", "app"}) EXPECT_FALSE(any_file_holds(t.path / dir, kPassword)) << dir;
  EXPECT_FALSE(any_file_holds(std::getenv("HOME"), kPassword));

  // Started again: the password is still set, and unlocks.
  const size_t before = log().size();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(eventually([&] { return log().size() > before && part("main", "admin").has_value(); }, 60000)) << why();
  press(*part("main", "admin"));
  answer(kPassword);
  ASSERT_TRUE(eventually([&] { return part("main", "panel").has_value(); }, 15000)) << "not unlocked" << why();
  shot("unlocked");

  // Locked again; five wrong tries: the first four are wrong, the fifth brings the wait.
  press(*part("main", "lock"));
  ASSERT_TRUE(eventually([&] { return part("main", "admin").has_value(); }, 10000)) << why();
  press(*part("main", "admin"));
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    answer("not the password " + std::to_string(i));
    const std::string want = i < 5 ? "Wrong password" : "Too many attempts. Try again in 30 seconds";
    // The field empties for the next try once the answer is in.
    ASSERT_TRUE(eventually([&] { return text("main", "problem") == want && number("focused") == 0; }, 15000))
        << text("main", "problem") << why();
    if (i < 5) {
      // The next try's answer must be its own: the line changes only when it comes.
      ASSERT_TRUE(eventually([&] {
        const json::Value p = page("main");
        return p.find("typed") && p.find("typed")->as_array()[0].number() == 0;
      }, 5000));
    }
  }
  const auto waited_from = std::chrono::steady_clock::now();
  shot("wait");
  // The wait outlives the program: started again once the page's storage holds the fifth wrong try
  // (the web view writes it a moment later), the right password does not unlock while it lasts.
  const fs::path storage = t.path / "data" / "quilmar-app.agent" / "localstorage";
  ASSERT_TRUE(eventually([&] { return any_file_holds(storage, R"({"wrong":5,"until":)"); }, 20000))
      << "the wait was not written to the page's storage" << why();
  app.stop();
  const size_t again = log().size();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(eventually([&] { return log().size() > again && part("main", "admin").has_value(); }, 60000)) << why();
  press(*part("main", "admin"));
  answer(kPassword);
  ASSERT_TRUE(eventually([&] {
    const std::string p = text("main", "problem");
    return p.rfind("Too many attempts. Try again in ", 0) == 0 && p != "Too many attempts. Try again in 30 seconds";
  }, 15000)) << text("main", "problem") << why();
  EXPECT_FALSE(part("main", "panel").has_value());
  shot("wait-after-restart");

  // Quit from the tray once the wait is over: asked for the password, then the program ends. The wait
  // is the page's own 30 s from the fifth wrong try (a clock, not a condition to poll): a second more.
  xdo("key Escape");
  std::this_thread::sleep_for(std::chrono::seconds(31) - (std::chrono::steady_clock::now() - waited_from));
  ASSERT_TRUE(TrayView(bus, "quilmar_app_agent").click(tray = tray_name(), "Quit"));
  ASSERT_TRUE(eventually([&] { return text("main", "asks") == "Enter the administrator password to quit Quilmar."; }, 10000))
      << why();
  answer(kPassword);
  EXPECT_EQ(app.wait_exit(20000), 0) << why();
}

// The agent edition online with the rendezvous program: its online line says what the engine measured,
// nothing else. Its entries are its own: the main edition's page, started on the same data, has none
// of them, and its host lives in its own data folder. An install of an older version, which kept them
// in the storage and the data folder both editions shared, keeps its password and its host: the
// entries move to the agent edition's storage and leave the main edition's, the data folder is copied
// once.
TEST_F(DesktopAgent, OnlineLineSaysWhatIsMeasuredAndEachEditionKeepsItsOwnEntries) {
  if (IsSkipped()) return;
  // Its answers take 40 ms, so that the round trip shown is the one measured (loopback alone gives 0).
  quil_e2e::RendezvousProgram server({"--impair", "out:delay_ms=40"});
  ASSERT_NE(server.port(), 0) << "the rendezvous program did not start";
  rv = "127.0.0.1:" + std::to_string(server.port());
  const fs::path main_storage = t.path / "data" / "tervane-desktop" / "localstorage";
  const fs::path agent_storage = t.path / "data" / "quilmar-app.agent" / "localstorage";
  const auto edition_page = [&](const std::string& edition, size_t after) {
    return log().size() > after && page("main").is_object() && text("main", "edition") == edition;
  };

  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(eventually([&] { return part("main", "admin").has_value(); }, 60000)) << "no locked view" << why();
  // Registered: online, with the registration's round trip in whole milliseconds and no region (none
  // is known); never the empty places or the 0 ms of a value nobody gave.
  // (Just "Online" between the registration and its round trip, which the engine tells right after.)
  std::string online;
  const std::regex measured("Online · ([0-9]+)\xc2\xa0ms");
  std::smatch ms;
  ASSERT_TRUE(eventually([&] { return std::regex_match(online = text("main", "online"), measured); }, 30000))
      << online << why();
  ASSERT_TRUE(std::regex_match(online, ms, measured));
  EXPECT_GE(std::stoi(ms[1].str()), 40) << online;
  EXPECT_LT(std::stoi(ms[1].str()), 5000) << online;
  shot("online");
  const std::string first_line = "app    Quilmar " + std::string(quil::desktop::kAppVersion) + " on linux x86_64";
  EXPECT_NE(log().find(first_line), std::string::npos) << "the first log line: " << first_line;

  // The administrator password set in the agent edition lives in its own storage only.
  std::optional<Box> admin;
  ASSERT_TRUE(eventually([&] { return (admin = settled_part("main", "admin")).has_value(); }, 10000)) << why();
  press(*admin);
  ASSERT_TRUE(eventually([&] { return number("fields") == 2; }, 10000)) << why();
  type_into(0, kPassword);
  xdo("key Tab");
  type_into(1, kPassword);
  ASSERT_TRUE(quil_e2e::key_until(x, "Return", [&] { return part("main", "panel").has_value(); }, 15000))
      << "not unlocked" << why();
  EXPECT_GE(number("agentEntries"), 1);
  // The web view writes the page's storage a moment later.
  EXPECT_TRUE(eventually([&] { return any_file_holds(agent_storage, "tervane.agent.admin-password"); }, 20000)) << why();
  app.stop();
  EXPECT_FALSE(any_file_holds(main_storage, "tervane.agent.")) << "the main edition's storage";
  // What it keeps lives in its own data folder; the main edition's is not made.
  const fs::path main_data = t.path / "data" / "quilmar-app.desktop", agent_data = t.path / "data" / "quilmar-app.agent";
  EXPECT_TRUE(fs::is_regular_file(agent_data / "engine" / "host" / "identity.key")) << why();
  EXPECT_FALSE(fs::exists(main_data)) << "the agent edition wrote into the main edition's data folder";

  // The main edition on the same data: its page sees none of the agent edition's entries.
  size_t before = log().size();
  ASSERT_NO_FATAL_FAILURE(start(false));
  ASSERT_TRUE(eventually([&] { return edition_page("main", before); }, 60000)) << "no main page" << why();
  EXPECT_EQ(number("agentEntries"), 0);
  shot("main-edition");
  app.stop();

  // An install of the older layout: the agent edition's entries in the storage both editions shared,
  // none of its own. Its next start moves them; the password it had still unlocks.
  ASSERT_TRUE(eventually([&] { return !files_open_below(t.path / "data"); }, 15000)) << "the storage is still open";
  ASSERT_TRUE(fs::is_directory(main_storage));
  for (const auto& f : fs::directory_iterator(main_storage)) fs::remove(f.path());
  for (const auto& f : fs::directory_iterator(agent_storage))
    fs::copy_file(f.path(), main_storage / f.path().filename(), fs::copy_options::overwrite_existing);
  // The data folder both editions shared then: the agent edition's host (its key and address) in
  // quilmar-app.desktop.
  const fs::path host_key = fs::path("engine") / "host" / "identity.key", host_id = fs::path("engine") / "host" / "id";
  const std::string key = quil::testing::read_file(agent_data / host_key), id = quil::testing::read_file(agent_data / host_id);
  ASSERT_FALSE(key.empty());
  fs::remove_all(main_data);
  fs::create_directories(main_data);
  fs::rename(agent_data / "engine", main_data / "engine");
  fs::remove_all(agent_data);
  before = log().size();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(eventually([&] { return edition_page("agent", before) && part("main", "admin").has_value(); }, 60000))
      << why();
  EXPECT_NE(log().find("the agent edition's page entries moved to its own storage: ", before), std::string::npos) << why();
  // Its data folder copied once from the shared one: the same host (key and address), the shared one
  // left as it was.
  EXPECT_NE(log().find("the data folder copied from " + main_data.string() + " to " + agent_data.string(), before),
            std::string::npos)
      << why();
  EXPECT_EQ(quil::testing::read_file(agent_data / host_key), key);
  EXPECT_EQ(quil::testing::read_file(agent_data / host_id), id);
  EXPECT_EQ(quil::testing::read_file(main_data / host_key), key);
  // Pressed once the online line and the address's timer have come (they move the button down).
  ASSERT_TRUE(eventually([&] { return std::regex_match(online = text("main", "online"), measured); }, 30000))
      << online << why();
  ASSERT_TRUE(eventually([&] { return (admin = settled_part("main", "admin")).has_value(); }, 10000)) << why();
  press(*admin);
  answer(kPassword);
  ASSERT_TRUE(eventually([&] { return part("main", "panel").has_value(); }, 15000)) << "not unlocked" << why();
  shot("moved-unlocked");
  app.stop();
  // And the main edition's page no longer has them.
  before = log().size();
  ASSERT_NO_FATAL_FAILURE(start(false));
  ASSERT_TRUE(eventually([&] { return edition_page("main", before); }, 60000)) << "no main page" << why();
  EXPECT_EQ(number("agentEntries"), 0);
  app.stop();
  // A later start copies nothing again.
  before = log().size();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(eventually([&] { return edition_page("agent", before); }, 60000)) << why();
  EXPECT_EQ(log().find("the data folder copied", before), std::string::npos);
  EXPECT_EQ(quil::testing::read_file(agent_data / host_key), key);
  app.stop();
}

}  // namespace
}  // namespace quil::desktop
