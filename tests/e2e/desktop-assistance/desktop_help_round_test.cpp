// A whole remote-help round through tervane-desktop's own screens: the real program with the built
// front end (and a probe script beside it that writes what the pages show to the engine log) on one
// Xvfb, nobody signed in; a helper's engine with its picture window on a second Xvfb; the rendezvous
// program and the account server stand-in on loopback. The person opens one-time help from the
// sign-in screen, reads the code off the page; the helper joins by it; the person holds "Accept" on
// the request; the session pill comes up and the help stays in progress well past the time the back
// end gives an unconfirmed indicator, so the pill's own heartbeat keeps it; "End" in the pill ends
// it; the person reports the helper from the help screen and the report reaches the stand-in once.
// Screenshots of both screens at every step go to build/screens/.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "child_process.h"
#include "client_fixture.h"
#include "desktop_program.h"
#include "eventually.h"
#include "helper_app.h"
#include "in_ci.h"
#include "private_keyring.h"
#include "quil/account_server/extras.h"
#include "quil/account_server/sign_in_client.h"
#include "quil/base/json.h"
#include "quil/desktop/account/account.h"
#include "quil/desktop/account/auth_commands.h"
#include "quil/desktop/engine/views.h"
#include "rendezvous_program.h"
#include "temp_dir.h"
#include "xvfb.h"
// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include "page_probe.h"
#include <X11/extensions/shape.h>

namespace quil::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quil::testing::eventually;
using quil_e2e::Box;

constexpr int kWidth = 1280, kHeight = 800;
// The person's desktop: a colour the pages never use.
constexpr unsigned long kDesktop = 0x2e7d32;
// What the person writes about the helper.
constexpr const char* kDetails = "asked for my bank card";
// The account the person signs in with after the help.
constexpr const char* kEmail = "lena.hart@example.test";
constexpr const char* kSecret = "correct horse battery";

class DesktopHelpRound : public quil::test::Keyring, public quil_e2e::ProbedPages {
protected:
  void SetUp() override {
    quil::test::Keyring::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path dist = fs::path(QUIL_SOURCE_DIR) / "web" / "dist";
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
    if (std::string m = quil_e2e::desktop_displays(dist, {{&person_x, size}, {&helper_x, size}}); !m.empty())
      QUIL_COMPONENT_MISSING(m);
    ASSERT_NE(rv.port(), 0) << "the rendezvous program did not start";

    // Nobody signed in on the person's computer: the program opens on the sign-in screen.
    ASSERT_EQ(quil_e2e::desktop_world(t.path, rv.port(), nullptr, server), "");

    // The program's windows come and go while the test looks at them: an X error about one that
    // just went is no reason to end the test's process (Xlib's own handler would).
    previous_x_error = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    person_dpy = XOpenDisplay(person_x.display().c_str());
    helper_dpy = XOpenDisplay(helper_x.display().c_str());
    ASSERT_TRUE(person_dpy && helper_dpy);
    probe_log = t.path / "logs" / "engine.log";
    probe_dpy = person_dpy;
    const Window desk = XCreateSimpleWindow(person_dpy, DefaultRootWindow(person_dpy), 0, 0, kWidth, kHeight, 0, 0, kDesktop);
    XMapWindow(person_dpy, desk);
    XSync(person_dpy, False);
    // The helper's screen: a plain window that holds the helper's picture windows.
    holder = XCreateSimpleWindow(helper_dpy, DefaultRootWindow(helper_dpy), 0, 0, kWidth, kHeight, 0, 0, 0x808080);
    XMapWindow(helper_dpy, holder);
    XSync(helper_dpy, False);

    ASSERT_EQ(quil_e2e::front_end_with_probe(dist, QUIL_PROBE_SCRIPT, t.path / "web"), "");
    ASSERT_TRUE(start_app());
  }
  bool start_app() {
    return app.start({QUIL_DESKTOP_PROGRAM},
                     {{"DISPLAY", person_x.display()}, {"WAYLAND_DISPLAY", ""}, {"QUIL_WEB_DIR", (t.path / "web").string()}},
                     t.path / "app.out", t.path / "app.err");
  }

  void TearDown() override {
    helper.reset();
    app.stop();
    if (helper_dpy) XCloseDisplay(helper_dpy);
    if (person_dpy) XCloseDisplay(person_dpy);
    quil_e2e::desktop_world_end();
    ::unsetenv("DISPLAY");
    XSetErrorHandler(previous_x_error);
  }
  XErrorHandler previous_x_error = nullptr;

  std::string log() { return quil::testing::read_file(t.path / "logs" / "engine.log"); }
  // The help screen's button whose text is `label`, with whether it is enabled.
  std::optional<std::pair<Box, bool>> action(const std::string& label) {
    const json::Value p = page("main");
    const json::Value* all = p.is_object() ? p.find("actions") : nullptr;
    if (!all || !all->is_array()) return std::nullopt;
    for (const json::Value& a : all->as_array()) {
      const json::Value* t = a.is_object() ? a.find("text") : nullptr;
      if (!t || !t->is_string() || t->as_string() != label) continue;
      if (auto b = quil_e2e::box_of(&a)) return std::pair{*b, !a.find("disabled")->as_bool()};
    }
    return std::nullopt;
  }
  // The shown window whose page is `kind`: the main window by its name, a private window (request
  // window or pill) by the size its page reports.
  Window window_of(const std::string& kind) {
    return kind == "main" ? quil_e2e::shown_window(person_dpy, "Quilmar") : private_window(kind);
  }
  // The middle of the page's part `b` in window pixels: the web view fills its window below whatever
  // the toolkit puts above it.
  std::string middle(const std::string& kind, Window w, const Box& b) {
    const json::Value p = page(kind);
    const double ratio = p.find("dpr") ? p.find("dpr")->number() : 1;
    XWindowAttributes a{};
    XGetWindowAttributes(person_dpy, w, &a);
    const auto& inner = p.find("inner")->as_array();
    const long ox = a.width - quil_e2e::px(inner[0].number(), ratio), oy = a.height - quil_e2e::px(inner[1].number(), ratio);
    return std::to_string(ox + quil_e2e::px(b.x + b.w / 2, ratio)) + " " +
           std::to_string(oy + quil_e2e::px(b.y + b.h / 2, ratio));
  }
  // A press of the mouse where a person would press, with `how` ("click 1", or a held press).
  bool press(const std::string& kind, const Box& b, const std::string& how = "click 1") {
    const Window w = window_of(kind);
    if (!w) return false;
    xdo("mousemove --window " + std::to_string(w) + " " + middle(kind, w, b) + " " + how);
    return true;
  }
  // Whether the screen shows the page's part `b` painted: some pixel of it passes `painted` (the
  // page changes before its window's picture does, and a screenshot taken between shows the old one).
  template <class F>
  bool shown(const std::string& kind, const Box& b, F painted) {
    const Window w = window_of(kind);
    if (!w) return false;
    int wx = 0, wy = 0;
    Window c = 0;
    XTranslateCoordinates(person_dpy, w, DefaultRootWindow(person_dpy), 0, 0, &wx, &wy, &c);
    const json::Value p = page(kind);
    XWindowAttributes a{};
    XGetWindowAttributes(person_dpy, w, &a);
    const auto& inner = p.find("inner")->as_array();
    const double ratio = p.find("dpr")->number();
    const long ox = a.width - quil_e2e::px(inner[0].number(), ratio), oy = a.height - quil_e2e::px(inner[1].number(), ratio);
    const quil_e2e::Shot s = quil_e2e::grab(person_dpy, int(wx + ox + quil_e2e::px(b.x, ratio)), int(wy + oy + quil_e2e::px(b.y, ratio)),
                                            int(quil_e2e::px(b.w, ratio)), int(quil_e2e::px(b.h, ratio)));
    for (int y = 0; y < s.h; ++y)
      for (int x = 0; x < s.w; ++x)
        if (painted(s.at(x, y))) return true;
    return false;
  }
  static bool dark(uint32_t rgb) { return (rgb >> 16 & 0xff) < 0x60 && (rgb >> 8 & 0xff) < 0x60 && (rgb & 0xff) < 0x60; }
  static bool blue(uint32_t rgb) { return int(rgb & 0xff) > int(rgb >> 16 & 0xff) + 60; }
  // The screenshot once the screen has held still for a moment (a page's paint reaches the screen a
  // little after the page changed); at most 2 s, as a ticking clock on the screen never holds still.
  void still_shots(const std::string& what) {
    for (int look = 0; look < 8; ++look) {
      const quil_e2e::Shot a = quil_e2e::grab_screen(person_dpy);
      std::this_thread::sleep_for(250ms);
      if (a.bgra == quil_e2e::grab_screen(person_dpy).bgra) break;
    }
    shots(what);
  }
  void xdo(const std::string& args) { ASSERT_EQ(person_x.run("xdotool " + args), 0) << args; }
  void shots(const std::string& what) {
    quil_e2e::save(quil_e2e::grab_screen(person_dpy), QUIL_SCREENS_DIR, "desktop-help-person-" + what + ".png");
    quil_e2e::save(quil_e2e::grab_screen(helper_dpy), QUIL_SCREENS_DIR, "desktop-help-helper-" + what + ".png");
  }
  // Where the private windows are and where they take the pointer.
  std::string private_windows() {
    std::string out;
    for (Window w : quil_e2e::shown_windows(person_dpy, kPrivateClass)) {
      XWindowAttributes a{};
      XGetWindowAttributes(person_dpy, w, &a);
      int x = 0, y = 0;
      Window c = 0;
      XTranslateCoordinates(person_dpy, w, DefaultRootWindow(person_dpy), 0, 0, &x, &y, &c);
      out += "private window " + std::to_string(w) + " at " + std::to_string(x) + "," + std::to_string(y) + " " +
             std::to_string(a.width) + "x" + std::to_string(a.height) + ", takes the pointer in";
      int count = 0, ordering = 0;
      XRectangle* r = XShapeGetRectangles(person_dpy, w, ShapeInput, &count, &ordering);
      int left = 1 << 20, top = 1 << 20, right = -1, bottom = -1;
      for (int i = 0; i < count; ++i) {
        left = std::min<int>(left, r[i].x), top = std::min<int>(top, r[i].y);
        right = std::max<int>(right, r[i].x + r[i].width), bottom = std::max<int>(bottom, r[i].y + r[i].height);
      }
      if (r) XFree(r);
      out += count ? " " + std::to_string(left) + "," + std::to_string(top) + " to " + std::to_string(right) + "," +
                         std::to_string(bottom) + "\n"
                   : " nothing\n";
    }
    return out;
  }
  std::string why() {
    shots("failed");
    std::string all = "\n" + private_windows();
    if (server)
      for (const auto& line : server->assistance().requests()) all += line + "\n";
    return all + quil_e2e::log_tail(log()) + quil_e2e::log_tail(quil::testing::read_file(t.path / "app.err"), 40) +
           unread_pages();
  }
  // The assistance the person's computer published last, by its path at the stand-in.
  std::string assistance_id() {
    std::string id;
    for (const auto& line : server->assistance().requests()) {
      const std::string mark = "/v1/assistance/";
      const size_t at = line.find(mark);
      if (at == std::string::npos) continue;
      const std::string rest = line.substr(at + mark.size());
      const size_t slash = rest.find('/');
      if (slash != std::string::npos && rest.substr(slash) == "/ready") id = rest.substr(0, slash);
    }
    return id;
  }
  std::string state() { return text("main", "state"); }
  // An account made at the stand-in with a password, not signed in anywhere: "" or what failed.
  std::string account_made(const char* email, const char* secret) {
    auto account = account_setup();
    {
      asio::thread_pool pool(1);
      auto cache = [dir = t.path / "maker"] { return tl::expected<fs::path, std::string>(dir); };
      auto opened = quil::account::test::run(account_storage_retry_worker({*account, pool.get_executor(), cache}));
      pool.join();
      if (!opened) return "opening the store: " + opened.error();
    }
    auto client = account_require_client(*account);
    if (!client) return "no client: " + client.error();
    if (!quil::account::test::run(account_server::stand_in_make_account((*client)->api, email, secret, std::nullopt)))
      return "making the account";
    return "";
  }

  // The round up to the help in progress: one-time help asked for on the sign-in screen, the code
  // read off the page, the helper joined by it and held "Accept" on; the helper's view shows the
  // person's screen, and the pill is up. The time the pill came up is kept. The back end ends a help
  // whose pill has not confirmed itself within seconds of the accept, and a crowded machine can take
  // longer to start the pill's page: a help ended before the pill came up is asked for once more,
  // with a new code.
  void help_in_progress() {
    // The sign-in screen offers one-time help; the person asks for a code with a click.
    ASSERT_TRUE(eventually([&] { return !app.running() || (part("main", "entry") && window_of("main") != 0); }, 60000))
        << "the sign-in screen offers no one-time help" << why();
    ASSERT_TRUE(app.running()) << "tervane-desktop stopped" << why();
    still_shots("sign-in");
    for (int round = 0; round < 2; ++round) {
      bool ended_early = false;
      help_round(round == 0 ? "entry" : "New help code", &ended_early);
      if (HasFatalFailure() || !ended_early) return;
      std::fprintf(stderr, "the help ended before its pill came up (the pill's page started late): once more\n");
    }
    FAIL() << "the help ended before its pill came up, twice" << why();
  }
  // One round from the press that asks for a code (the sign-in screen's entry, or the help screen's
  // action `ask` after an ended help) to the pill up; `ended_early` when the help ended before.
  void help_round(const std::string& ask, bool* ended_early) {
    std::string code;
    for (int attempt = 0; attempt < 3 && code.empty(); ++attempt) {
      if (ask == "entry") {
        if (auto entry = part("main", "entry")) {
          ASSERT_TRUE(press("main", *entry));
        }
      } else if (auto again = action(ask); again && again->second) {
        ASSERT_TRUE(press("main", again->first));
      }
      (void)eventually([&] { return state() == "inviting" && !(code = text("main", "code")).empty(); }, 20000);
    }
    ASSERT_FALSE(code.empty()) << "no help code on the page" << why();
    EXPECT_EQ(state(), "inviting");
    (void)eventually([&] { auto b = part("main", "codeBox"); return b && shown("main", *b, dark); }, 10000);
    still_shots("code");

    // The helper joins by the code the person read out (as the page groups it: "012 345 678").
    std::erase(code, ' ');
    ASSERT_EQ(code.size(), 9u) << code;
    ::setenv("DISPLAY", helper_x.display().c_str(), 1);
    helper.reset();  // a helper whose help ended joins again from a fresh start
    helper = std::make_unique<quil_e2e::HelperApp>(*server, holder);
    ASSERT_TRUE(helper->client) << "the helper is not signed in";
    auto joined = helper->join(code);

    // The helper's request, in the main window's dialog or in the request window: the person holds
    // "Accept", as accepting a one-time helper asks.
    std::string where;
    ASSERT_TRUE(eventually([&] {
      for (const char* k : {"main", "incoming"})
        if (part(k, "accept") && window_of(k) != 0) return (where = k), true;
      return false;
    }, 40000)) << "no request on screen" << why();
    (void)eventually([&] { auto b = part(where, "accept"); return b && shown(where, *b, blue); }, 10000);
    still_shots("request");
    bool accepted = false;
    for (int attempt = 0; attempt < 3 && !accepted; ++attempt) {
      const auto accept = settled_part(where, "accept");
      if (!accept) break;
      ASSERT_TRUE(press(where, *accept, "mousedown 1 sleep 2 mouseup 1"));
      accepted = eventually([&] { return !part(where, "accept") || state() == "active"; }, 10000);
    }
    ASSERT_TRUE(accepted) << "the request was not accepted" << why();

    // The helper's view comes up with the person's screen in it.
    ASSERT_EQ(joined.wait_for(60s), std::future_status::ready) << why();
    const auto view = joined.get();
    if (!view && state() == "ended") return void(*ended_early = true);
    ASSERT_TRUE(view) << view.error() << why();
    Engine& helper_engine = helper->side->engine;
    ASSERT_TRUE(native_place_view(helper_engine, *view, records::Rect{0, 0, kWidth, kHeight, {0, 0, 0, 0}}));
    auto sees = [&] {
      auto st = native_session_stats(helper_engine, *view);
      return st && st->frames > 0;
    };
    (void)eventually([&] { return sees() || state() == "ended"; }, 30000);
    if (!sees() && state() == "ended") return void(*ended_early = true);
    ASSERT_TRUE(sees()) << "the helper sees nothing" << why();

    // The pill comes up, and the help screen says help is in progress with the helper's e-mail.
    ASSERT_TRUE(eventually([&] { return (part("pill", "end") || part("pill", "dot")) && window_of("pill") != 0; }, 30000))
        << "no pill" << why();
    pill_up = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return state() == "active"; }, 20000)) << why();
    EXPECT_EQ(text("main", "helper"), quil_e2e::HelperApp::kEmail);
    still_shots("pill");
  }
  std::chrono::steady_clock::time_point pill_up;

  // One-time help asked for on the sign-in screen, up to its code on the page.
  void help_code_shown() {
    ASSERT_TRUE(eventually([&] { return !app.running() || (part("main", "entry") && window_of("main") != 0); }, 60000))
        << "the sign-in screen offers no one-time help" << why();
    std::string code;
    for (int attempt = 0; attempt < 3 && code.empty(); ++attempt) {
      if (auto entry = settled_part("main", "entry")) {
        ASSERT_TRUE(press("main", *entry));
      }
      (void)eventually([&] { return state() == "inviting" && !(code = text("main", "code")).empty(); }, 20000);
    }
    ASSERT_FALSE(code.empty()) << "no help code on the page" << why();
  }

  // The help screen's way to the sign-in ("Sign in to an account"), which ends the help first, then
  // the sign-in with the account's e-mail and password: once the main window is up, its sidebar
  // shows this computer's address as soon as the host has one. Screenshots "<what>-signed-in".
  void signs_in_from_help_screen(const char* email, const char* secret, const std::string& what) {
    bool left = false;
    for (int attempt = 0; attempt < 3 && !left; ++attempt) {
      if (auto way = settled_part("main", "signIn")) {
        ASSERT_TRUE(press("main", *way));
      }
      left = eventually([&] { return part("main", "greet") || part("main", "email"); }, 15000);
    }
    ASSERT_TRUE(left) << "the help screen did not lead to the sign-in" << why();
    if (auto greet = settled_part("main", "greet")) {
      ASSERT_TRUE(press("main", *greet));
    }
    // Typed as a person types; keys lost on a busy machine are typed again, as a person would.
    auto type_into = [&](const char* field, const std::string& words, const std::function<bool()>& holds) {
      for (int attempt = 0; attempt < 3; ++attempt) {
        std::optional<Box> b;
        if (!eventually([&] { return (b = settled_part("main", field)).has_value(); }, 20000) || !press("main", *b))
          return false;
        xdo("key ctrl+a BackSpace");
        xdo("type --delay 40 '" + words + "'");
        if (eventually(holds, 10000)) return true;
      }
      return false;
    };
    ASSERT_TRUE(type_into("email", email, [&] { return text("main", "typed") == email; })) << why();
    ASSERT_TRUE(type_into("password", secret, [&] {
      const json::Value p = page("main");
      const json::Value* n = p.is_object() ? p.find("secret") : nullptr;
      return n && n->is_number() && n->number() == double(std::strlen(secret));
    })) << why();
    xdo("key Return");
    ASSERT_TRUE(eventually([&] { return part("main", "sidebar").has_value(); }, 60000))
        << "no main window after the sign-in" << why();
    const auto framed = std::chrono::steady_clock::now();

    // The host registers with the rendezvous program on loopback within a second or two even on a
    // loaded machine; 12 s stays below the 15 s after which another round would have started it.
    std::string address;
    const bool shown = eventually([&] { return !(address = text("main", "address")).empty(); }, 12000);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - framed);
    still_shots(what + "-signed-in");
    ASSERT_TRUE(shown) << "the sidebar has no address card " << took.count() << " ms after the main window came up"
                       << why();
    std::erase(address, ' ');
    EXPECT_EQ(address.size(), 9u) << address;
  }

  // The pill's window on a screen without a compositor (Xvfb has none) covers only the pill it
  // draws: what lies under the rest of its window stays in sight. A window of a colour nothing else
  // has is put right under the pill's window, over the main window's header; around the drawn pill
  // the screen shows that colour, on the pill it does not; the window's own shape lies within the
  // drawn pill. (The pill folds and unfolds by itself: each look is taken while it holds still.)
  void pill_covers_only_what_it_draws() {
    constexpr unsigned long kUnder = 0xff00ff;
    const Window pill = window_of("pill");
    ASSERT_NE(pill, 0u) << why();
    XWindowAttributes a{};
    XGetWindowAttributes(person_dpy, pill, &a);
    int px = 0, py = 0;
    Window c = 0;
    XTranslateCoordinates(person_dpy, pill, DefaultRootWindow(person_dpy), 0, 0, &px, &py, &c);
    // From the moment it is up: the window's shape never reaches its top or bottom rows, where the
    // pill never draws (no shape, or the whole window, would). Watched for 2 s: the shape is set as
    // the pill comes up, and one it set wrong shows from then on.
    std::string covering;
    for (auto until = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < until && covering.empty();) {
      int count = 0, ordering = 0;
      XRectangle* r = XShapeGetRectangles(person_dpy, pill, ShapeBounding, &count, &ordering);
      for (int i = 0; i < count && covering.empty(); ++i)
        if (r[i].y < 2 || r[i].y + r[i].height > a.height - 2)
          covering = "the pill's window shows " + std::to_string(r[i].x) + "," + std::to_string(r[i].y) + " " +
                     std::to_string(r[i].width) + "x" + std::to_string(r[i].height) + " of its " +
                     std::to_string(a.width) + "x" + std::to_string(a.height);
      if (r) XFree(r);
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(covering, "") << why();
    const Window under = XCreateSimpleWindow(person_dpy, DefaultRootWindow(person_dpy), px, py, unsigned(a.width),
                                             unsigned(a.height), 0, 0, kUnder);
    XMapWindow(person_dpy, under);
    XWindowChanges below{};
    below.sibling = pill;
    below.stack_mode = Below;
    XConfigureWindow(person_dpy, under, CWSibling | CWStackMode, &below);
    XSync(person_dpy, False);
    std::string seen;
    const bool kept = eventually([&] {
      // The pill's window as it is now (folded or not), still over the coloured window, and the
      // page laid out for that size.
      const auto before = part("pill", "pill");
      const json::Value p = page("pill");
      const json::Value* inner = p.is_object() ? p.find("inner") : nullptr;
      XWindowAttributes now{};
      XGetWindowAttributes(person_dpy, pill, &now);
      if (!before || !inner || !inner->is_array() || long(inner->as_array()[0].number()) != now.width ||
          long(inner->as_array()[1].number()) != now.height)
        return false;
      int nx = 0, ny = 0;
      XTranslateCoordinates(person_dpy, pill, DefaultRootWindow(person_dpy), 0, 0, &nx, &ny, &c);
      if (nx < px || ny < py || nx + now.width > px + a.width || ny + now.height > py + a.height) return false;
      const quil_e2e::Shot s = quil_e2e::grab(person_dpy, nx, ny, now.width, now.height);
      int count = 0, ordering = 0;
      XRectangle* r = XShapeGetRectangles(person_dpy, pill, ShapeBounding, &count, &ordering);
      std::vector<XRectangle> shape(r, r + (r ? count : 0));
      if (r) XFree(r);
      const auto after = part("pill", "pill");
      if (!after || after->x != before->x || after->y != before->y || after->w != before->w || after->h != before->h)
        return false;
      const Box& b = *before;
      // The drawn pill in window pixels, and a margin of 2 pixels for its antialiased edge.
      const long l = quil_e2e::px(b.x, 1) - 2, t = quil_e2e::px(b.y, 1) - 2;
      const long rr = quil_e2e::px(b.x + b.w, 1) + 2, bb = quil_e2e::px(b.y + b.h, 1) + 2;
      int covered = 0, seen_under = 0;
      for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x) {
          const bool on_pill = x >= l && x < rr && y >= t && y < bb;
          const bool is_under = quil_e2e::near(s.at(x, y), kUnder, 8);
          if (!on_pill && !is_under) ++covered;
          if (on_pill && is_under && x >= l + 30 && x < rr - 30 && y >= t + 12 && y < bb - 12) ++seen_under;
        }
      int outside = 0;
      for (const XRectangle& q : shape)
        if (q.x < l || q.y < t || q.x + q.width > rr || q.y + q.height > bb) ++outside;
      seen = "pill drawn at " + std::to_string(l + 2) + "," + std::to_string(t + 2) + " to " + std::to_string(rr - 2) +
             "," + std::to_string(bb - 2) + " in a window of " + std::to_string(now.width) + "x" + std::to_string(now.height) +
             "; pixels around it not showing what lies under: " + std::to_string(covered) +
             "; under-colour pixels inside it: " + std::to_string(seen_under) + "; " + std::to_string(shape.size()) +
             " shape rectangles, " + std::to_string(outside) + " reaching beyond the pill";
      return covered == 0 && seen_under == 0 && !shape.empty() && outside == 0;
    }, 15000);
    still_shots("pill-over-header");
    XDestroyWindow(person_dpy, under);
    XSync(person_dpy, False);
    EXPECT_TRUE(kept) << seen << why();
  }

  quil_e2e::RendezvousProgram rv;
  quil::testing::TempDir t;
  quil::testing::Xvfb person_x, helper_x;
  std::unique_ptr<account_server::AccountServer> server;
  quil::testing::Child app;
  Display* person_dpy = nullptr;
  Display* helper_dpy = nullptr;
  Window holder = 0;
  std::unique_ptr<quil_e2e::HelperApp> helper;
};

TEST_F(DesktopHelpRound, CodeAskedOnThePageHelperJoinsPillKeepsItEndedFromThePillReportedFromThePage) {
  if (IsSkipped()) return;
  help_in_progress();
  if (HasFatalFailure()) return;
  pill_covers_only_what_it_draws();

  // The back end ends a help session whose pill has not confirmed itself for 6 s: 12 s on, it is
  // still in progress, the pill still shown, and what appears on the person's screen then (a square
  // of a colour nothing else has) reaches the helper's picture.
  std::this_thread::sleep_until(pill_up + 12s);
  EXPECT_EQ(state(), "active") << why();
  EXPECT_NE(window_of("pill"), 0u);
  constexpr unsigned long kSquare = 0xd81b60;
  XSetWindowAttributes over{};
  over.override_redirect = True;
  over.background_pixel = kSquare;
  const Window square = XCreateWindow(person_dpy, DefaultRootWindow(person_dpy), 40, kHeight - 140, 100, 100, 0,
                                      CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &over);
  XMapRaised(person_dpy, square);
  XSync(person_dpy, False);
  EXPECT_TRUE(eventually([&] {
    const quil_e2e::Shot s = quil_e2e::grab(helper_dpy, 90, kHeight - 90, 1, 1);
    return !s.bgra.empty() && quil_e2e::near(s.at(0, 0), kSquare);
  }, 20000)) << "the helper's picture no longer follows the person's screen" << why();
  still_shots("alive");
  XDestroyWindow(person_dpy, square);
  XSync(person_dpy, False);

  // "End" in the pill: it folds itself a few seconds after it unfolded, so a press on its dot
  // unfolds it first when "End" is not shown.
  bool ended = false;
  for (int attempt = 0; attempt < 4 && !ended; ++attempt) {
    if (!part("pill", "end")) {
      const auto dot = part("pill", "dot");
      ASSERT_TRUE(dot) << why();
      ASSERT_TRUE(press("pill", *dot));
      if (!eventually([&] { return part("pill", "end").has_value(); }, 5000)) continue;
    }
    const auto end = settled_part("pill", "end");
    if (!end || !press("pill", *end)) continue;
    ended = eventually([&] { return state() == "ended"; }, 15000);
  }
  ASSERT_TRUE(ended) << "help did not end from the pill" << why();
  EXPECT_TRUE(eventually([&] { return quil_e2e::shown_windows(person_dpy, kPrivateClass).empty(); }, 20000))
      << "the pill stayed" << why();
  EXPECT_EQ(text("main", "helper"), quil_e2e::HelperApp::kEmail);
  still_shots("ended");

  // The person reports the helper afterwards from the help screen: "Report", the details typed into
  // the dialog, "Send report"; the button then says "Report sent".
  const std::string id = assistance_id();
  ASSERT_FALSE(id.empty()) << why();
  ASSERT_TRUE(eventually([&] { return action("Report") && action("Report")->second; }, 20000)) << "no Report button" << why();
  bool dialog = false;
  for (int attempt = 0; attempt < 3 && !dialog; ++attempt) {
    ASSERT_TRUE(press("main", action("Report")->first));
    dialog = eventually([&] { return part("main", "details").has_value(); }, 5000);
  }
  ASSERT_TRUE(dialog) << "no report dialog" << why();
  bool typed = false;
  for (int attempt = 0; attempt < 3 && !typed; ++attempt) {
    ASSERT_TRUE(press("main", *part("main", "details")));
    xdo("key ctrl+a BackSpace");
    xdo(std::string("type --delay 20 '") + kDetails + "'");
    typed = eventually([&] { return text("main", "detailsValue") == kDetails; }, 5000);
  }
  ASSERT_TRUE(typed) << why();
  still_shots("report");
  ASSERT_TRUE(part("main", "send")) << why();
  ASSERT_TRUE(press("main", *part("main", "send")));
  ASSERT_TRUE(eventually([&] { return action("Report sent").has_value(); }, 30000)) << "the report was not sent" << why();
  EXPECT_FALSE(action("Report sent")->second) << "a sent report can be sent again";
  const auto reports = server->assistance().reports(id);
  ASSERT_EQ(reports.size(), 1u) << why();
  EXPECT_EQ(reports[0].details, kDetails);
  still_shots("reported");
  EXPECT_TRUE(app.running());
}

// One-time help asked for on the sign-in screen, then left for the sign-in by the help screen's own
// way ("Sign in to an account"): once the main window is up, its sidebar shows this computer's address
// as soon as the host has one. The program's other rounds start the host again only every 15 s; a
// sidebar left waiting for one of them would show no address card for that long.
TEST_F(DesktopHelpRound, SignedInFromTheHelpScreenTheSidebarShowsTheAddress) {
  if (IsSkipped()) return;
  ASSERT_EQ(account_made(kEmail, kSecret), "");
  help_code_shown();
  if (HasFatalFailure()) return;
  still_shots("code-before-sign-in");
  signs_in_from_help_screen(kEmail, kSecret, "code");
  EXPECT_TRUE(app.running()) << why();
}

// The same way to the sign-in while a helper is connected: it ends the help there and then.
TEST_F(DesktopHelpRound, SignedInFromTheHelpScreenWhileHelpedTheSidebarShowsTheAddress) {
  if (IsSkipped()) return;
  ASSERT_EQ(account_made(kEmail, kSecret), "");
  help_in_progress();
  if (HasFatalFailure()) return;
  signs_in_from_help_screen(kEmail, kSecret, "helped");
}

// The account was signed in on this computer (its address book opened here) and signed out again: the
// help screen's way to the sign-in, and the sidebar after signing in again. The program, started with
// nobody known, is started again on such a computer (its log, which the probe writes to, begun anew).
TEST_F(DesktopHelpRound, SignedInAgainFromTheHelpScreenTheSidebarShowsTheAddress) {
  if (IsSkipped()) return;
  app.stop();
  fs::remove(probe_log);
  ASSERT_EQ(quil_e2e::desktop_sign_in(kEmail), "");
  {
    auto account = account_setup();
    auto out = quil::account::test::run(auth_sign_out(*account, nullptr));
    ASSERT_TRUE(out) << "signing out: " << out.error();
  }
  ASSERT_TRUE(start_app());
  help_code_shown();
  if (HasFatalFailure()) return;
  signs_in_from_help_screen(kEmail, kSecret, "again");
  EXPECT_TRUE(app.running()) << why();
}

// The pill's window destroyed from outside the program while the help runs: help cannot go on
// without the window that shows the person it runs, so it ends; the program goes on (the toolkit's
// requests on the dead window meet X errors that must not end it) and offers a new code.
TEST_F(DesktopHelpRound, PillWindowDestroyedDuringHelpEndsIt) {
  if (IsSkipped()) return;
  help_in_progress();
  if (HasFatalFailure()) return;
  const Window pill = window_of("pill");
  ASSERT_NE(pill, 0u) << why();
  XDestroyWindow(person_dpy, pill);
  XSync(person_dpy, False);
  ASSERT_TRUE(eventually([&] { return state() == "ended"; }, 20000)) << "help went on without its pill" << why();
  EXPECT_TRUE(eventually([&] { return quil_e2e::shown_windows(person_dpy, kPrivateClass).empty(); }, 20000))
      << why();
  // The help screen is back to asking for a new code: the person can be helped again.
  EXPECT_TRUE(eventually([&] { return action("New help code") && action("New help code")->second; }, 20000))
      << why();
  still_shots("pill-destroyed");
  EXPECT_TRUE(app.running()) << why();
}

}  // namespace
}  // namespace quil::desktop
