// A second computer of the same account, as a person sets it up: two tervane-desktop programs with
// the built front end (a probe script beside it writes what each main window shows to its engine
// log), each on an Xvfb, a session bus and a keyring of its own; an engine host with a password on a
// third Xvfb; the rendezvous program and the account server stand-in on loopback.
//
// The first computer is signed in and keeps "Lab bench" (with its password) in its address book.
// On the second the person signs in with the same e-mail and password: the address book shows as
// locked with this computer's device code, and nothing new is made at the server (no first key, no
// recovery record of its own). The first computer asks about the new device with the same code; set
// aside, the request waits on its devices page with that code, and the person approves it there. The second computer then lists "Lab bench", and a computer the first adds
// afterwards; it connects to "Lab bench" from its card with the saved password, and ends the session. The first computer's devices page lists both, this
// one marked. The stand-in still answers over HTTPS at the end. Screenshots go to build/screens/.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "child_process.h"
#include "connect_fixture.h"
#include "desktop_program.h"
#include "eventually.h"
#include "in_ci.h"
#include "own_keyring.h"
#include "private_keyring.h"
#include "session_cleanup.h"
#include "quil/account_server/extras.h"
#include "quil/account_server/server.h"
#include "quil/base/json.h"
#include "quil/platform/http.h"
#include "rendezvous_program.h"
#include "temp_dir.h"
#include "xvfb.h"
// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include "page_probe.h"

namespace quil::desktop {
namespace {

namespace fs = std::filesystem;
using quil::testing::eventually;
using quil_e2e::Box;

constexpr int kWidth = 1280, kHeight = 800;
constexpr const char* kEmail = "mira.holt@example.test";
// The password desktop_world's sign-in gives the account.
constexpr const char* kSecret = "correct horse battery";
constexpr const char* kHostPassword = "a bench in the lab";

// One of the two programs: its screen, its places, its log and the window it shows.
struct Computer : quil_e2e::ProbedPages {
  std::string name;
  quil::testing::Xvfb x;
  Display* dpy = nullptr;
  quil::testing::Child app;
  fs::path root;

  ~Computer() {
    app.stop();
    if (dpy) XCloseDisplay(dpy);
  }
  std::string value(const char* key) {
    const json::Value p = page("main");
    const json::Value* v = p.is_object() ? p.find(key) : nullptr;
    return v ? json::to_text(*v) : "";
  }
  std::string text_of(const char* key) { return text("main", key); }
  bool press(const Box& b) {
    const std::string click = main_click(b);
    return !click.empty() && x.run("xdotool " + click) == 0;
  }
  bool press_part(const char* key, int ms = 30000) {
    std::optional<Box> b;
    if (!eventually([&] { return (b = settled_part("main", key)).has_value(); }, ms)) return false;
    return press(*b);
  }
  // `text` typed into the field `key` until `holds` sees all of it there. On a busy machine xdotool can
  // lose a field's last keys just before what comes next; a person who saw keys missing would empty
  // the field and type it again, and so does this, up to three times.
  bool type_into(const char* key, const std::string& text, const std::function<bool()>& holds, int delay_ms = 40) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!press_part(key) || x.run("xdotool key ctrl+a BackSpace") != 0 ||
          x.run("xdotool type --delay " + std::to_string(delay_ms) + " '" + text + "'") != 0)
        return false;
      if (eventually(holds, 10000)) return true;
    }
    return false;
  }
  // A press in the window `kind` ("main", or a private window: the request window, the pill), as
  // `how` says ("click 1", or a held press).
  bool press_in(const std::string& kind, const Box& b, const std::string& how = "click 1") {
    const Window w = kind == "main" ? quil_e2e::shown_window(dpy, "Quilmar") : private_window(kind);
    const json::Value p = page(kind);
    const json::Value* inner = p.is_object() ? p.find("inner") : nullptr;
    if (!w || !inner || !inner->is_array()) return false;
    const double ratio = p.find("dpr") ? p.find("dpr")->number() : 1;
    XWindowAttributes a{};
    XGetWindowAttributes(dpy, w, &a);
    const long ox = a.width - quil_e2e::px(inner->as_array()[0].number(), ratio);
    const long oy = a.height - quil_e2e::px(inner->as_array()[1].number(), ratio);
    return x.run("xdotool mousemove --window " + std::to_string(w) + " " + std::to_string(ox + quil_e2e::px(b.x + b.w / 2, ratio)) +
                 " " + std::to_string(oy + quil_e2e::px(b.y + b.h / 2, ratio)) + " " + how) == 0;
  }
  std::optional<Box> card(const std::string& card_name) {
    const json::Value p = page("main");
    const json::Value* list = p.is_object() ? p.find("cards") : nullptr;
    if (list && list->is_array())
      for (const json::Value& c : list->as_array())
        if (c.find("name")->as_string() == card_name) return quil_e2e::box_of(c.find("open"));
    return std::nullopt;
  }
  bool dialog_says(const std::string& words) {
    const json::Value p = page("main");
    const json::Value* list = p.is_object() ? p.find("dialogs") : nullptr;
    if (list && list->is_array())
      for (const json::Value& d : list->as_array())
        if (d.as_string().find(words) != std::string::npos) return true;
    return false;
  }
  void shot(const std::string& what) {
    quil_e2e::save(quil_e2e::grab_settled_screen(dpy), QUIL_SCREENS_DIR, "desktop-second-computer-" + name + "-" + what + ".png");
  }
  std::string log() { return quil::testing::read_file(probe_log); }
  // The colour the screen shows at the CSS point (x, y) of the main window's page; none without one.
  std::optional<uint32_t> colour_at(double css_x, double css_y) {
    const auto at = main_on_screen(css_x, css_y);
    if (!at) return std::nullopt;
    const quil_e2e::Shot s = quil_e2e::grab(dpy, int(at->first), int(at->second), 1, 1);
    if (s.bgra.empty()) return std::nullopt;
    return s.at(0, 0);
  }
};

struct Answer {
  int status = -1;
  std::string body;
};

asio::awaitable<void> exchange(const http::HttpClient* c, http::Request req, Answer* out) {
  auto r = co_await c->send(std::move(req));
  if (r) {
    out->status = r->status();
    auto b = co_await r->read_all();
    if (b) out->body = *b;
  }
}

class DesktopSecondComputer : public quil::test::Keyring {
protected:
  void SetUp() override {
    quil::test::Keyring::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path dist = fs::path(QUIL_SOURCE_DIR) / "web" / "dist";
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
    first.name = "first";
    second.name = "second";
    if (std::string m = quil_e2e::desktop_displays(dist, {{&first.x, size}, {&second.x, size}, {&host_x, "640x480x24"}});
        !m.empty())
      QUIL_COMPONENT_MISSING(m);
    if (!quil::test::have("dbus-send")) QUIL_COMPONENT_MISSING("dbus-send is not installed");
    ASSERT_NE(rv.port(), 0) << "the rendezvous program did not start";

    // The computer to reach, kept in the first computer's book with its password.
    ::setenv("DISPLAY", host_x.display().c_str(), 1);
    host = std::make_unique<test::PasswordHost>(rv.port(), (t.path / "host").string(), kHostPassword);
    ASSERT_NE(host->address, 0u) << "the host did not register";
    auto book = json::parse(R"({"computers":[{"id":"c-lab","name":"Lab bench","address":")" +
                            std::to_string(host->address) + R"("}],"groups":[],"pairs":{},"passwords":{"c-lab":")" +
                            kHostPassword + R"("}})");
    ASSERT_TRUE(book);

    // The first computer: its account signed in in this process's keyring, as on its first day.
    first.root = t.path / "first";
    ASSERT_EQ(quil_e2e::desktop_world(first.root, rv.port(), kEmail, server, &*book, &recovery_key), "");
    account = server->account_id(kEmail);
    ASSERT_FALSE(account.empty());
    recovery = server->book().recovery(account);
    ASSERT_TRUE(recovery) << "the first computer saved no recovery key";

    // The second computer: nobody signed in, a keyring and places of its own.
    second.root = t.path / "second";
    ASSERT_EQ(second_keyring.start(second.root / "home"), "");
    for (Computer* c : {&first, &second}) {
      c->dpy = XOpenDisplay(c->x.display().c_str());
      ASSERT_TRUE(c->dpy);
      c->probe_dpy = c->dpy;
      c->probe_log = c->root / "logs" / "engine.log";
      ASSERT_EQ(quil_e2e::front_end_with_probe(dist, QUIL_PROBE_SCRIPT, c->root / "web"), "");
    }
    ASSERT_TRUE(first.app.start({QUIL_DESKTOP_PROGRAM},
                                {{"DISPLAY", first.x.display()}, {"WAYLAND_DISPLAY", ""},
                                 {"QUIL_WEB_DIR", (first.root / "web").string()}},
                                first.root / "app.out", first.root / "app.err"));
    const fs::path home = second.root / "home";
    std::map<std::string, std::string> env{{"DISPLAY", second.x.display()},
                                           {"WAYLAND_DISPLAY", ""},
                                           {"QUIL_WEB_DIR", (second.root / "web").string()},
                                           {"HOME", home.string()},
                                           {"XDG_RUNTIME_DIR", (home / "run").string()},
                                           {"XDG_DATA_HOME", (home / "data").string()},
                                           {"XDG_CONFIG_HOME", (home / "config").string()},
                                           {"XDG_CACHE_HOME", (home / "cache").string()},
                                           {"DBUS_SESSION_BUS_ADDRESS", second_keyring.bus},
                                           {"QUIL_USER_RUN_DIR", (second.root / "run").string()},
                                           {"QUIL_USER_TEMP_DIR", (second.root / "run").string()},
                                           {"QUIL_LOG_DIR", (second.root / "logs").string()},
                                           {"QUIL_APP_DATA", (second.root / "app").string()}};
    for (const char* d : {"config", "cache", "data"}) fs::create_directories(home / d);
    for (const char* d : {"run", "logs", "app"}) fs::create_directories(second.root / d);
    ASSERT_TRUE(second.app.start({QUIL_DESKTOP_PROGRAM}, env, second.root / "app.out", second.root / "app.err"));
  }

  void TearDown() override {
    first.app.stop();
    second.app.stop();
    host.reset();
    quil_e2e::desktop_world_end();
  }

  std::string why() {
    first.shot("failed");
    second.shot("failed");
    std::string help;
    for (const auto& line : server->assistance().requests()) help += line + "\n";
    return "\nthe stand-in's remote-help requests:\n" + help + "\nfirst computer:\n" + quil_e2e::log_tail(first.log(), 40) + quil::testing::read_file(first.root / "app.err") +
           "\nsecond computer:\n" + quil_e2e::log_tail(second.log(), 40) + quil::testing::read_file(second.root / "app.err") +
           first.unread_pages() + second.unread_pages();
  }

  // A GET of the stand-in's over HTTPS with a fresh connection, bounded.
  Answer ask_stand_in(const std::string& path) {
    auto client = http::HttpClient::create({.user_agent = "t", .ca_file = (first.root / "ca.pem").string()});
    if (!client) return {};
    http::Request req;
    req.method = "GET";
    req.url = server->base_url() + path;
    Answer a;
    asio::io_context io;
    asio::co_spawn(io, exchange(&*client, std::move(req), &a), [](std::exception_ptr) {});
    io.run_for(std::chrono::seconds(20));
    return a;
  }

  quil_e2e::RendezvousProgram rv;
  quil::testing::TempDir t;
  quil::testing::Xvfb host_x;
  std::unique_ptr<account_server::AccountServer> server;
  std::unique_ptr<test::PasswordHost> host;
  quil_e2e::OwnKeyring second_keyring;
  Computer first, second;
  std::string account;
  std::optional<account_server::BookDesk::Recovery> recovery;
  std::string recovery_key;  // as the first computer showed it to be saved

  // The second computer signed in with the same e-mail and password, typed into its sign-in screen;
  // its book shown as locked. Its device code.
  std::string second_signed_in() {
    std::string code;
    [&] {
      ASSERT_TRUE(eventually([&] { return second.part("main", "greet") || second.part("main", "email"); }, 90000))
          << "no sign-in on the second computer" << why();
      if (second.part("main", "greet")) {
        ASSERT_TRUE(second.press_part("greet")) << why();
      }
      ASSERT_TRUE(second.type_into("email", kEmail, [&] { return second.text_of("typed") == kEmail; }))
          << second.value("typed") << why();
      ASSERT_TRUE(second.type_into("password", kSecret,
                                   [&] { return second.value("secret") == std::to_string(std::strlen(kSecret)); }))
          << second.value("secret") << why();
      ASSERT_EQ(second.x.run("xdotool key Return"), 0);
      ASSERT_TRUE(eventually([&] { return !(code = second.text_of("lockedCode")).empty(); }, 60000))
          << "the second computer does not show its book as locked" << why();
    }();
    return code;
  }
};

TEST_F(DesktopSecondComputer, IsLetInByTheFirstWithItsCodeAndConnectsFromTheBook) {
  if (IsSkipped()) return;
  ASSERT_TRUE(eventually([&] { return first.card("Lab bench").has_value(); }, 90000))
      << "the first computer does not list its computer" << why();
  first.shot("book");

  // The second computer: the same e-mail and password. Locked, with its code and the recovery key's
  // way in; nothing of its own made at the server.
  const std::string code = second_signed_in();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9]{3} [0-9]{3}"))) << code;
  EXPECT_TRUE(second.part("main", "lockedRecovery").has_value());
  second.shot("locked");
  EXPECT_EQ(server->count("/v1/keys/device"), 1u) << "a device made a book key of its own";
  const auto after_sign_in = server->book().recovery(account);
  ASSERT_TRUE(after_sign_in);
  EXPECT_EQ(after_sign_in->wrapped_key, recovery->wrapped_key) << "the recovery record was replaced";
  EXPECT_EQ(after_sign_in->check, recovery->check);

  // The first computer asks about the new device with the same code; allowed there.
  ASSERT_TRUE(eventually([&] { return first.text_of("requestCode") == code; }, 60000))
      << "the first computer shows no request with " << code << " (" << first.value("requestCode") << ")" << why();
  first.shot("request");
  // Set aside, the request waits on the devices page, with the same code and the approval.
  ASSERT_TRUE(quil_e2e::key_until(first.x, "Escape", [&] { return first.text_of("requestCode").empty(); }, 20000)) << why();
  ASSERT_TRUE(first.press_part("accountChip")) << why();
  ASSERT_TRUE(first.press_part("menuDevices", 10000)) << why();
  ASSERT_TRUE(eventually([&] { return first.text_of("pendingRow").find(code) != std::string::npos; }, 30000))
      << first.value("pendingRow") << why();
  first.shot("devices-pending");
  ASSERT_TRUE(first.press_part("pendingAllow")) << why();
  ASSERT_TRUE(eventually([&] { return first.text_of("pendingRow").empty(); }, 20000)) << why();

  // The second computer opens the book and lists the first's computer.
  ASSERT_TRUE(eventually([&] { return second.card("Lab bench").has_value(); }, 60000))
      << "the second computer does not list the first's computers" << why();
  EXPECT_EQ(second.text_of("lockedCode"), "");
  second.shot("book");

  // A computer the first adds later shows on the second as well.
  ASSERT_TRUE(first.press_part("overview")) << why();
  ASSERT_TRUE(eventually([&] { return first.card("Lab bench").has_value(); }, 20000)) << why();
  ASSERT_TRUE(first.press_part("heading")) << why();
  ASSERT_EQ(first.x.run("xdotool key ctrl+n"), 0);
  ASSERT_TRUE(first.type_into("addAddress", "234567891", [&] {
    std::string typed = first.text_of("addTyped");
    std::erase(typed, ' ');
    return typed == "234567891";
  })) << first.value("addTyped") << why();
  ASSERT_TRUE(first.type_into("addName", "Print room", [&] { return first.text_of("addNamed") == "Print room"; }))
      << first.value("addNamed") << why();
  ASSERT_TRUE(first.press_part("addSave")) << why();
  ASSERT_TRUE(eventually([&] { return first.card("Print room").has_value(); }, 20000)) << why();
  ASSERT_TRUE(eventually([&] { return second.card("Print room").has_value(); }, 60000))
      << "a computer added on the first does not show on the second" << why();

  // Connected from its card with the saved password: the session opens, End ends it.
  bool details = false;
  for (int i = 0; i < 4 && !details; ++i) {
    if (auto b = second.card("Lab bench")) second.press(*b);
    details = eventually([&] { return second.part("main", "detailsConnect").has_value(); }, 5000);
  }
  ASSERT_TRUE(details) << why();
  ASSERT_TRUE(second.press_part("detailsConnect")) << why();
  ASSERT_TRUE(eventually([&] { return second.part("main", "end").has_value(); }, 90000))
      << "the session did not open" << why();
  second.shot("session");
  bool ended = false;
  for (int i = 0; i < 4 && !ended; ++i) {
    second.press_part("end", 5000);
    ended = eventually([&] { return second.dialog_says("You ended the session"); }, 5000);
  }
  ASSERT_TRUE(ended) << why();
  second.shot("ended");

  // The first computer's devices: both, this one marked as such.
  ASSERT_TRUE(first.press_part("accountChip")) << why();
  ASSERT_TRUE(first.press_part("menuDevices", 10000)) << why();
  ASSERT_TRUE(eventually([&] {
    const json::Value p = first.page("main");
    const json::Value* d = p.is_object() ? p.find("devices") : nullptr;
    return d && d->is_array() && d->as_array().size() == 2;
  }, 30000)) << first.value("devices") << why();
  const json::Value listed = *first.page("main").find("devices");
  int mine = 0, pending = 0;
  for (const json::Value& d : listed.as_array()) {
    mine += d.find("mine")->as_bool();
    pending += d.find("pending")->as_bool();
  }
  EXPECT_EQ(mine, 1) << json::to_text(listed);
  EXPECT_EQ(pending, 0) << json::to_text(listed);
  first.shot("devices");

  // Still one book key and the first recovery record; the stand-in answers a fresh connection.
  EXPECT_EQ(server->count("/v1/keys/device"), 1u);
  EXPECT_EQ(server->book().recovery(account)->wrapped_key, recovery->wrapped_key);
  const Answer answer = ask_stand_in("/__test/count?path=/v1/keys");
  EXPECT_EQ(answer.status, 200) << "the stand-in no longer answers";
  EXPECT_TRUE(first.app.running());
  EXPECT_TRUE(second.app.running());
}

// The request comes up on the first computer's overview, where its connect field lies under the
// dialog's middle: the dialog is drawn whole above the page, its device row (the new device's name and
// its waiting icon) there on the screen, and approving it there lets the second computer in.
TEST_F(DesktopSecondComputer, TheNewDeviceIsApprovedOnTheOverview) {
  if (IsSkipped()) return;
  ASSERT_TRUE(eventually([&] { return first.card("Lab bench").has_value() && first.part("main", "connect"); }, 90000))
      << "the first computer does not show its overview" << why();
  const std::string code = second_signed_in();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return first.text_of("requestCode") == code; }, 60000))
      << "the first computer shows no request with " << code << " (" << first.value("requestCode") << ")" << why();
  std::string device;
  for (const auto& d : server->book().devices(account))
    if (d.status == "pending") device = d.name;
  ASSERT_FALSE(device.empty()) << "the stand-in has no waiting device";
  ASSERT_TRUE(first.part("main", "connect").has_value()) << "the request did not come up on the overview" << why();
  // Nothing of the page over the dialog (the probe leaves an empty list out of its report).
  ASSERT_TRUE(eventually([&] { return first.part("main", "requestIcon") && first.value("requestOver").empty(); }, 20000))
      << "over the request: " << first.value("requestOver") << why();
  EXPECT_NE(first.text_of("requestLine").find(device), std::string::npos) << first.value("requestLine");
  first.shot("request-overview");
  // On the screen: the waiting icon's own amber ground at its left edge, not the connect field's white.
  const auto icon = first.part("main", "requestIcon");
  ASSERT_TRUE(icon);
  std::optional<uint32_t> ground;
  ASSERT_TRUE(eventually([&] {
    ground = first.colour_at(icon->x + 4, icon->y + icon->h / 2);
    return ground && quil_e2e::near(*ground, 0xfcf1d1, 14) && !quil_e2e::near(*ground, 0xffffff, 6);
  }, 10000)) << "the device row's icon shows as " << std::hex << ground.value_or(0) << why();

  ASSERT_TRUE(first.press_part("requestAllow")) << why();
  ASSERT_TRUE(eventually([&] { return first.text_of("requestCode").empty(); }, 20000)) << why();
  ASSERT_TRUE(eventually([&] { return second.card("Lab bench").has_value(); }, 60000))
      << "the second computer was not let in" << why();
  second.shot("book-after-overview");
  for (const auto& d : server->book().devices(account)) EXPECT_EQ(d.status, "active") << d.name;
}

// Remote help by code between the two: the second computer, nobody signed in there, asks for a code
// on its sign-in screen; the first, signed in, types the code into its connect box; the person on the
// second holds "Accept"; the helper's session opens on the first and its End ends the help on both.
TEST_F(DesktopSecondComputer, HelpByCodeJoinsAndEnds) {
  if (IsSkipped()) return;
  ASSERT_TRUE(eventually([&] { return first.part("main", "connect").has_value(); }, 90000))
      << "the first computer shows no connect box" << why();
  ASSERT_TRUE(eventually([&] { return second.part("main", "guestEntry").has_value(); }, 90000))
      << "the second computer's sign-in screen offers no one-time help" << why();
  std::string code;
  for (int attempt = 0; attempt < 3 && code.empty(); ++attempt) {
    second.press_part("guestEntry", 5000);
    (void)eventually([&] { return second.text_of("helpState") == "inviting" && !(code = second.text_of("helpCode")).empty(); },
                     20000);
  }
  ASSERT_FALSE(code.empty()) << "no help code on the second computer" << why();
  second.shot("help-code");

  // The helper types the code as it is read out, and joins.
  std::string digits = code;
  std::erase(digits, ' ');
  ASSERT_TRUE(first.type_into("connect", code, [&] {
    std::string typed = first.text_of("connectTyped");
    std::erase(typed, ' ');
    return typed == digits;
  }, 60)) << first.value("connectTyped") << why();
  ASSERT_EQ(first.x.run("xdotool key Return"), 0);

  // The request on the second computer, in its main window or its request window: held to accept.
  std::string where;
  ASSERT_TRUE(eventually([&] {
    for (const char* k : {"main", "incoming"})
      if (second.part(k, "accept")) return (where = k), true;
    return false;
  }, 60000)) << "no request on the second computer; the helper's progress: " << first.value("step") << " "
             << first.value("connectFailed") << why();
  second.shot("help-request");
  bool accepted = false;
  for (int attempt = 0; attempt < 3 && !accepted; ++attempt) {
    const auto accept = second.settled_part(where, "accept");
    if (!accept) break;
    ASSERT_TRUE(second.press_in(where, *accept, "mousedown 1 sleep 2 mouseup 1"));
    accepted = eventually([&] { return !second.part(where, "accept") || second.text_of("helpState") == "active"; }, 10000);
  }
  ASSERT_TRUE(accepted) << "the request was not accepted" << why();

  // The helper's session opens; its End ends the help on both sides.
  ASSERT_TRUE(eventually([&] { return first.part("main", "end").has_value(); }, 90000))
      << "the helper's session did not open: " << first.value("step") << " " << first.value("connectFailed") << why();
  ASSERT_TRUE(eventually([&] { return second.text_of("helpState") == "active"; }, 30000)) << why();
  first.shot("help-session");
  second.shot("help-active");
  bool ended = false;
  for (int i = 0; i < 4 && !ended; ++i) {
    first.press_part("end", 5000);
    ended = eventually([&] { return first.dialog_says("You ended the session"); }, 5000);
  }
  ASSERT_TRUE(ended) << why();
  ASSERT_TRUE(eventually([&] { return second.text_of("helpState") == "ended"; }, 30000))
      << "the help did not end on the second computer: " << second.value("helpState") << why();
  first.shot("help-ended");
  second.shot("help-ended");
  // The code was good for this help only: the helper is not offered to connect to it again.
  EXPECT_FALSE(first.dialog_says("Connect again")) << first.value("dialogs");
  EXPECT_NE(first.log().find("remote help join: opening the view: open"), std::string::npos) << "the join left no trace in the log";

  const Answer answer = ask_stand_in("/__test/count?path=/v1/assistance/inspect");
  EXPECT_EQ(answer.status, 200) << "the stand-in no longer answers";
  EXPECT_TRUE(first.app.running());
  EXPECT_TRUE(second.app.running());
}

// The recovery key the first computer saved opens the book on the second, after that one signed in
// (a computer signing in later never replaces the account's recovery record).
TEST_F(DesktopSecondComputer, TheSavedRecoveryKeyOpensTheBookOnTheSecond) {
  if (IsSkipped()) return;
  ASSERT_FALSE(recovery_key.empty());
  ASSERT_TRUE(eventually([&] { return first.card("Lab bench").has_value(); }, 90000)) << why();
  EXPECT_FALSE(second_signed_in().empty());
  if (HasFatalFailure()) return;
  ASSERT_TRUE(second.press_part("lockedRecovery")) << why();
  ASSERT_TRUE(second.type_into("recoveryKey", recovery_key,
                               [&] { return second.value("recoveryTyped") == std::to_string(recovery_key.size()); }, 30))
      << second.value("recoveryTyped") << why();
  second.shot("recovery-key");
  ASSERT_TRUE(second.press_part("recoverySubmit")) << why();
  ASSERT_TRUE(eventually([&] { return second.card("Lab bench").has_value(); }, 60000))
      << "the recovery key did not open the book: " << second.value("recoveryError") << why();
  second.shot("recovered");
  EXPECT_EQ(server->count("/v1/keys/device"), 1u);
  EXPECT_EQ(server->book().recovery(account)->wrapped_key, recovery->wrapped_key) << "the recovery record was replaced";
  // The second computer is one of the account's active devices now: nothing waits for approval.
  const auto devices = server->book().devices(account);
  EXPECT_EQ(devices.size(), 2u);
  for (const auto& d : devices) EXPECT_EQ(d.status, "active") << d.name;
  EXPECT_TRUE(second.app.running());
}

}  // namespace
}  // namespace quil::desktop
