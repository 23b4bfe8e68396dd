// A person keeps a computer in tervane-desktop's address book: the real program with the built front
// end on one Xvfb (signed in at the account server stand-in, its keyring on a private bus), an engine
// host with a password on another, the rendezvous program on loopback. Keys and clicks go in through
// XTest; a probe script beside the front end writes where the page's parts are to the engine log.
// Ctrl+N opens the add dialog, the computer is added with its address, a name and its password, then
// connected from its card without being asked for the password; End closes the session and "Session
// ended" says so; once the password changed there, the saved one is told as not accepted; the computer
// is renamed and removed from its details. At the toolkit's scale 1 and 2. A computer whose saved
// password it no longer has (tervane-host over its pipe) offers only asking the person there, and with
// requests off there says that nobody can connect to it now.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "connect_fixture.h"
#include "desktop_program.h"
#include "eventually.h"
#include "host_worker.h"
#include "in_ci.h"
#include "private_keyring.h"
#include "quil/account_server/server.h"
#include "quil/base/json.h"
#include "rendezvous_program.h"
#include "temp_dir.h"
#include "xvfb.h"

// Last: their Xlib macros (None, Bool, Status) would clash with the headers above.
#include "page_probe.h"
#include "x_screen.h"

namespace quil::desktop {
namespace {

namespace fs = std::filesystem;
using quil::testing::eventually;

constexpr const char* kPassword = "a bench in the lab";

using quil_e2e::Box;
using quil_e2e::box_of;
using quil_e2e::grab;
using quil_e2e::px;
using quil_e2e::Shot;

class DesktopBook : public quil::test::Keyring, public ::testing::WithParamInterface<int> {
protected:
  void SetUp() override {
    quil::test::Keyring::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path dist = fs::path(QUIL_SOURCE_DIR) / "web" / "dist";
    const char* view_size = GetParam() == 1 ? "1600x1000x24" : "2800x1800x24";
    if (std::string m = quil_e2e::desktop_displays(dist, {{&host_x, "640x480x24"}, {&view_x, view_size}}); !m.empty())
      QUIL_COMPONENT_MISSING(m);
    ASSERT_NE(rv.port(), 0) << "the rendezvous program did not start";
    ASSERT_EQ(quil_e2e::desktop_world(t.path, rv.port(), "lena@example.test", server), "");
    ::setenv("DISPLAY", host_x.display().c_str(), 1);
    host = std::make_unique<test::PasswordHost>(rv.port(), (t.path / "host").string(), kPassword);
    ASSERT_NE(host->address, 0u) << "the host did not register";
    dpy = XOpenDisplay(view_x.display().c_str());
    ASSERT_TRUE(dpy);
    ASSERT_EQ(quil_e2e::front_end_with_probe(dist, QUIL_PROBE_SCRIPT, t.path / "web"), "");
    ASSERT_TRUE(app.start({QUIL_DESKTOP_PROGRAM},
                          {{"DISPLAY", view_x.display()}, {"WAYLAND_DISPLAY", ""},
                           {"QUIL_WEB_DIR", (t.path / "web").string()}, {"GDK_SCALE", std::to_string(GetParam())}},
                          t.path / "app.out", t.path / "app.err"));
  }

  void TearDown() override {
    app.stop();
    host.reset();
    if (dpy) XCloseDisplay(dpy);
    quil_e2e::desktop_world_end();
  }

  std::string shot_name(const char* what) {
    return std::string("desktop-book-") + what + (GetParam() == 1 ? "" : "-x" + std::to_string(GetParam())) + ".png";
  }
  void save(const Shot& s, const char* what) { quil_e2e::save(s, QUIL_SCREENS_DIR, shot_name(what)); }
  std::string log() { return quil::testing::read_file(t.path / "logs" / "engine.log"); }
  // Every report of the page so far, in order.
  std::vector<json::Value> pages() {
    std::vector<json::Value> out;
    const std::string l = log();
    for (size_t at = l.find("page-probe "); at != std::string::npos; at = l.find("page-probe ", at + 1)) {
      const size_t start = at + 11, end = l.find('\n', start);
      if (auto v = json::parse(l.substr(start, end - start))) out.push_back(std::move(*v));
    }
    return out;
  }
  json::Value page() {
    const std::string l = log();
    const size_t at = l.rfind("page-probe ");
    if (at == std::string::npos) return json::Value();
    const size_t start = at + 11, end = l.find('\n', start);
    return json::parse(l.substr(start, end - start)).value_or(json::Value());
  }
  std::optional<Box> part(const char* name) {
    const json::Value p = page();
    return p.is_object() ? box_of(p.find(name)) : std::nullopt;
  }
  bool page_has(const char* name, int ms = 30000) {
    return eventually([&] { return part(name).has_value(); }, ms);
  }
  std::string text(const char* name) {
    const json::Value p = page();
    const json::Value* v = p.is_object() ? p.find(name) : nullptr;
    return v && v->is_string() ? v->as_string() : "";
  }
  // Whether a dialog's text holds `words`.
  bool dialog_says(const std::string& words) {
    const json::Value p = page();
    const json::Value* list = p.is_object() ? p.find("dialogs") : nullptr;
    if (list && list->is_array())
      for (const json::Value& d : list->as_array())
        if (d.as_string().find(words) != std::string::npos) return true;
    return false;
  }
  size_t dialogs() {
    const json::Value p = page();
    const json::Value* list = p.is_object() ? p.find("dialogs") : nullptr;
    return list && list->is_array() ? list->as_array().size() : 0;
  }
  // The card named `name`: its `what` ("open" the name, "menu" its menu button).
  std::optional<Box> card(const std::string& name, const char* what) {
    const json::Value p = page();
    const json::Value* list = p.is_object() ? p.find("cards") : nullptr;
    if (list && list->is_array())
      for (const json::Value& c : list->as_array())
        if (c.find("name")->as_string() == name) return box_of(c.find(what));
    return std::nullopt;
  }
  size_t tabs() {
    const json::Value p = page();
    const json::Value* v = p.is_object() ? p.find("tabs") : nullptr;
    return v && v->is_array() ? v->as_array().size() : 0;
  }
  std::string why() {
    if (dpy) save(grab(dpy, 0, 0, DisplayWidth(dpy, 0), DisplayHeight(dpy, 0)), "failed");
    return "\n" + log() + quil::testing::read_file(t.path / "app.err");
  }
  void xdo(const std::string& args) { ASSERT_EQ(view_x.run("xdotool " + args), 0) << args; }
  void click(const Box& b) {
    xdo("mousemove --window " + std::to_string(main) + " " + std::to_string(origin.first + px(b.x + b.w / 2, ratio)) +
        " " + std::to_string(origin.second + px(b.y + b.h / 2, ratio)) + " click 1");
  }
  // Types into the field `name` until the probe reports `want` as its value (`value` names it).
  bool type_into(const char* name, const char* value, const std::string& want) {
    for (int i = 0; i < 5; ++i) {
      auto b = part(name);
      if (!b) return false;
      click(*b);
      xdo("key ctrl+a BackSpace");
      xdo("type --delay 20 '" + want + "'");
      if (eventually([&] { return text(value) == want; }, 10000)) return true;
    }
    return false;
  }
  // A press on the card's name opens its details (pressed again should the list still be moving); done
  // once the screen shows them where the page has them, so that the next press finds its button.
  bool open_details(const std::string& name) {
    for (int i = 0; i < 4; ++i) {
      auto b = card(name, "open");
      if (b) click(*b);
      if (page_has("detailsConnect", 20000)) return shows("detailsConnect", blue);
    }
    return false;
  }
  // Finds the main window and where the page lies in it, and waits for the address book to open (this
  // computer's own entry is listed in it).
  void open_window() {
    ASSERT_TRUE(page_has("heading")) << "the overview did not show" << why();
    ASSERT_TRUE(eventually([&] { return (main = quil_e2e::shown_window(dpy, "Quilmar")) != 0; }, 10000)) << why();
    XWindowAttributes mw{};
    ASSERT_TRUE(XGetWindowAttributes(dpy, main, &mw));
    json::Value p = page();
    ratio = p.find("dpr")->number();
    origin = {mw.width - px(p.find("inner")->as_array()[0].number(), ratio),
              mw.height - px(p.find("inner")->as_array()[1].number(), ratio)};
    ASSERT_TRUE(eventually([&] {
      const json::Value now = page();
      const json::Value* c = now.is_object() ? now.find("cards") : nullptr;
      return c && c->is_array() && !c->as_array().empty();
    }, 60000)) << "the address book did not open" << why();
  }
  // Adds a computer with Ctrl+N, its address, name and password typed in, the dialog saved (as
  // `shot` once on the screen) until the book lists it.
  void add_computer(const std::string& address, const std::string& name, const std::string& password, const char* shot) {
    click(*part("heading"));
    xdo("key ctrl+n");
    ASSERT_TRUE(page_has("address")) << "no add dialog" << why();
    ASSERT_TRUE(type_into("address", "typed", address)) << why();
    ASSERT_TRUE(type_into("name", "named", name)) << why();
    // The password: only its length can be seen, so it is typed again until that is right.
    bool typed = false;
    for (int i = 0; i < 5 && !typed; ++i) {
      click(*part("password"));
      xdo("key ctrl+a BackSpace");
      xdo("type --delay 30 '" + password + "'");
      typed = eventually([&] {
        const json::Value now = page();
        const json::Value* n = now.find("passwordLength");
        return n && n->is_number() && n->number() == double(password.size());
      }, 3000);
    }
    ASSERT_TRUE(typed) << why();
    ASSERT_TRUE(shows("save", blue)) << "the add dialog is not on the screen" << why();
    save(window_shot(), shot);
    click(*part("save"));
    ASSERT_TRUE(eventually([&] { return card(name, "open").has_value() && dialogs() == 0; }, 20000))
        << "the computer is not listed" << why();
  }
  // The page's part `b` as the window shows it now.
  Shot part_shot(const Box& b) {
    int mx = 0, my = 0;
    Window child = 0;
    XTranslateCoordinates(dpy, main, DefaultRootWindow(dpy), 0, 0, &mx, &my, &child);
    return grab(dpy, int(mx + origin.first + px(b.x, ratio)), int(my + origin.second + px(b.y, ratio)), int(px(b.w, ratio)),
                int(px(b.h, ratio)));
  }
  // How many pixels of the page's part `name` on the screen pass `looks`, of how many; none while the
  // page has no such part.
  template <class F>
  std::pair<size_t, size_t> count(const char* name, F looks) {
    const auto b = part(name);
    if (!b) return {0, 0};
    const Shot s = part_shot(*b);
    size_t n = 0;
    for (int y = 0; y < s.h; ++y)
      for (int x = 0; x < s.w; ++x) n += looks(s.at(x, y)) ? 1 : 0;
    return {n, size_t(s.w) * size_t(s.h)};
  }
  // Whether the window shows the page's part `name` painted as `looks` says of most of its pixels: the
  // page changes well before the web view's picture does at times (a shot taken between showed the
  // frame from before the dialog opened).
  template <class F>
  bool shows(const char* name, F looks, int ms = 20000) {
    return eventually([&] {
      const auto [n, all] = count(name, looks);
      return all > 0 && 2 * n > all;
    }, ms);
  }
  // Whether the heading is drawn in the dark or the light theme: mostly that theme's page, with some of
  // that theme's ink (a web view that has not painted yet shows neither).
  bool heading_in(bool dark_theme) {
    return eventually([&] {
      const auto [page, all] = count("heading", dark_theme ? dim : bright);
      const size_t ink = count("heading", dark_theme ? bright : dim).first;
      return all > 0 && 2 * page > all && ink > 0;
    }, 20000);
  }
  static bool blue(uint32_t rgb) { return int(rgb & 0xff) > int(rgb >> 16 & 0xff) + 60; }
  static bool red(uint32_t rgb) { return int(rgb >> 16 & 0xff) > int(rgb & 0xff) + 60; }
  static bool dim(uint32_t rgb) { return (rgb >> 16 & 0xff) < 0x40 && (rgb >> 8 & 0xff) < 0x40 && (rgb & 0xff) < 0x40; }
  static bool bright(uint32_t rgb) { return (rgb >> 16 & 0xff) > 0xc0 && (rgb >> 8 & 0xff) > 0xc0 && (rgb & 0xff) > 0xc0; }
  // The window as it looks once the web view has painted what the probe reports: the same picture in
  // two looks half a second apart.
  Shot window_shot() {
    Shot a = window_grab(), b;
    for (int look = 0; look < 20; ++look) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      b = window_grab();
      if (b.bgra == a.bgra) return b;
      a = b;
    }
    return b;
  }
  Shot window_grab() {
    int mx = 0, my = 0;
    Window child = 0;
    XWindowAttributes mw{};
    XGetWindowAttributes(dpy, main, &mw);
    XTranslateCoordinates(dpy, main, DefaultRootWindow(dpy), 0, 0, &mx, &my, &child);
    return grab(dpy, mx, my, mw.width, mw.height);
  }

  quil_e2e::RendezvousProgram rv;
  quil::testing::TempDir t;
  quil::testing::Xvfb host_x, view_x;
  std::unique_ptr<account_server::AccountServer> server;
  std::unique_ptr<test::PasswordHost> host;
  quil::testing::Child app;
  Display* dpy = nullptr;
  Window main = 0;
  double ratio = 1;
  std::pair<long, long> origin{0, 0};
};

TEST_P(DesktopBook, AddsConnectsEndsRenamesAndRemovesAComputer) {
  if (IsSkipped()) return;
  open_window();
  if (HasFatalFailure()) return;

  // This computer's own entry is known as such from the first report of it on: it never offers to
  // connect to itself, nor, in its menu, a way of connecting to it.
  auto own_card = [&]() -> std::string {
    const json::Value now = page();
    const json::Value* self = now.is_object() ? now.find("self") : nullptr;
    return self && self->is_string() ? self->as_string() : "";
  };
  std::string own;
  ASSERT_TRUE(eventually([&] { return !(own = own_card()).empty(); }, 20000)) << "no card is this computer's" << why();
  {
    size_t reports = 0, offered = 0;
    for (const json::Value& report : pages()) {
      const json::Value* c = report.find("cards");
      const json::Value* open = report.find("dialogs");
      if (!c || !c->is_array() || !open || !open->is_array() || !open->as_array().empty()) continue;
      const json::Value* self = report.find("self");
      for (const json::Value& k : c->as_array())
        if (k.find("name")->as_string() == own) ++reports, offered += !self || self->as_string() != own;
    }
    EXPECT_GT(reports, 0u);
    EXPECT_EQ(offered, 0u) << offered << " of " << reports << " reports showed \"" << own << "\" as another computer";
  }
  ASSERT_TRUE(eventually([&] { return card(own, "menu").has_value(); }, 10000)) << why();
  click(*card(own, "menu"));
  std::vector<std::string> items;
  ASSERT_TRUE(eventually([&] {
    const json::Value now = page();
    const json::Value* m = now.is_object() ? now.find("menuItems") : nullptr;
    items.clear();
    if (m && m->is_array())
      for (const json::Value& i : m->as_array()) items.push_back(i.as_string());
    return !items.empty();
  }, 10000)) << "the menu did not open" << why();
  EXPECT_EQ(std::count(items.begin(), items.end(), std::string("Always connect through the relay")), 0);
  EXPECT_EQ(std::count(items.begin(), items.end(), std::string("Details")), 1) << "(menu items changed?)";
  // The screenshot once the screen shows the open menu (its red "Remove").
  EXPECT_TRUE(eventually([&] { return count("menuRemove", red).first > 0; }, 20000)) << "the open menu is not on the screen";
  save(window_shot(), "own-menu");
  ASSERT_TRUE(quil_e2e::key_until(view_x, "Escape", [&] { return page().find("menuItems") == nullptr; })) << why();

  // The header's theme button changes the theme at its first press, on the screen too, and back at
  // its second. (Pressed right after the start, the picture can take seconds to follow on a busy
  // machine at scale 2; later presses take about one.)
  const std::string first = text("theme");
  ASSERT_TRUE(first == "light" || first == "dark") << why();
  ASSERT_TRUE(page_has("themeToggle")) << why();
  click(*part("themeToggle"));
  ASSERT_TRUE(eventually([&] { return !text("theme").empty() && text("theme") != first; }, 20000))
      << "the first press left the theme " << first << why();
  EXPECT_TRUE(heading_in(first == "light")) << "the screen kept the old theme" << why();
  save(window_shot(), "theme");
  click(*part("themeToggle"));
  ASSERT_TRUE(eventually([&] { return text("theme") == first; }, 20000)) << why();
  EXPECT_TRUE(heading_in(first == "dark")) << why();

  // Ctrl+N on the main window opens the add dialog.
  const std::string address = std::to_string(host->address);
  add_computer(address, "Lab bench", kPassword, "add");
  if (HasFatalFailure()) return;

  // Connected from its card (its details), with the saved password: no password dialog. The
  // other computer's screen has a colour of its own; from the press on, the session's screen area
  // shows that or black (nothing yet), never what lay there before (this window's own page).
  Display* host_dpy = XOpenDisplay(host_x.display().c_str());
  ASSERT_TRUE(host_dpy);
  constexpr unsigned long kThere = 0x2e7d32;
  const Window there = XCreateSimpleWindow(host_dpy, DefaultRootWindow(host_dpy), 0, 0, 640, 480, 0, 0, kThere);
  XMapWindow(host_dpy, there);
  XSync(host_dpy, False);
  ASSERT_TRUE(open_details("Lab bench")) << why();
  save(window_shot(), "details");
  click(*part("detailsConnect"));
  size_t looks = 0, wrong = 0, pictured = 0;
  Shot wrong_look;
  const auto watch_until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < watch_until) {
    // The picture's own window, placed in the main window over the session's screen area.
    Window picture = 0;
    XWindowAttributes pa{};
    for (Window c : quil_e2e::children_of(dpy, main))
      if (XGetWindowAttributes(dpy, c, &pa) && pa.map_state == IsViewable && pa.width > 100 && pa.height > 100) picture = c;
    if (!picture) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // Its left half less its rounded corners: the page's notices come over the picture's right
    // (holes in the picture), and its corners show the page beside it.
    int wx = 0, wy = 0;
    Window child = 0;
    XTranslateCoordinates(dpy, picture, DefaultRootWindow(dpy), 0, 0, &wx, &wy, &child);
    const int in = int(px(12, ratio));
    const Shot s = grab(dpy, wx + in, wy + in, pa.width / 2 - in, pa.height - 2 * in);
    size_t black = 0, green = 0;
    for (int y = 0; y < s.h; y += 2)
      for (int x = 0; x < s.w; x += 2) {
        black += quil_e2e::near(s.at(x, y), 0x000000, 16);
        green += quil_e2e::near(s.at(x, y), kThere, 40);
      }
    const size_t all = size_t((s.w + 1) / 2) * size_t((s.h + 1) / 2);
    if (all == 0) continue;
    if (!looks++) save(s, "area-first-look"), save(window_grab(), "session-first-look");
    if (black + green < all * 97 / 100 && !wrong++) wrong_look = s;
    // Watched until the picture has stood on the screen for a while.
    if (green > all * 9 / 10 && ++pictured >= 20) break;
  }
  save(wrong_look, "area-before-the-picture");
  EXPECT_GE(pictured, 20u) << "the other computer's screen did not show" << why();
  EXPECT_EQ(wrong, 0u) << wrong << " of " << looks << " looks at the screen area showed something else than black or "
                       << "the other computer's screen (saved as " << shot_name("area-before-the-picture") << ")";
  XCloseDisplay(host_dpy);
  ASSERT_TRUE(page_has("end", 60000)) << "the session did not open" << why();
  EXPECT_EQ(tabs(), 2u);
  EXPECT_FALSE(part("password").has_value());

  // End: "Session ended" says who ended it. (A press while the page still lays the tab out for the
  // first picture may miss the moving button: pressed again then.)
  bool ended = false;
  for (int i = 0; i < 4 && !ended; ++i) {
    click(*part("end"));
    ended = eventually([&] { return dialog_says("You ended the session"); }, 5000);
  }
  ASSERT_TRUE(ended) << why();
  EXPECT_TRUE(eventually([&] { return tabs() == 1; }, 10000)) << why();
  save(window_shot(), "ended");
  click(*part("endedClose"));
  ASSERT_TRUE(eventually([&] { return dialogs() == 0; }, 10000)) << why();

  // The password changed there: the saved one is told as not accepted, with the way on (typing the
  // current one or asking the person there), never as a computer that did not answer.
  ASSERT_TRUE(host->change_password("another bench in the lab"));
  ASSERT_TRUE(open_details("Lab bench")) << why();
  click(*part("detailsConnect"));
  const std::string note = "That computer did not accept the saved password";
  ASSERT_TRUE(eventually([&] { return text("passwordNote").rfind(note, 0) == 0; }, 60000))
      << "the changed password was not told as such: " << text("passwordNote") << why();
  EXPECT_EQ(text("askPerson"), "Ask the person there instead");
  EXPECT_EQ(text("failed"), "");
  save(window_shot(), "password-changed");
  click(*part("passwordCancel"));
  ASSERT_TRUE(eventually([&] { return dialogs() == 0; }, 10000)) << why();

  // Renamed from its details.
  ASSERT_TRUE(open_details("Lab bench")) << why();
  click(*part("detailsEdit"));
  ASSERT_TRUE(page_has("name")) << why();
  EXPECT_EQ(text("typed"), address.substr(0, 3) + " " + address.substr(3, 3) + " " + address.substr(6));
  ASSERT_TRUE(type_into("name", "named", "Lab desk")) << why();
  ASSERT_TRUE(shows("save", blue)) << "the edit dialog is not on the screen" << why();
  save(window_shot(), "edit");
  click(*part("save"));
  ASSERT_TRUE(eventually([&] { return card("Lab desk", "open").has_value() && !card("Lab bench", "open"); }, 20000))
      << why();

  // Removed from its details, after the question.
  ASSERT_TRUE(open_details("Lab desk")) << why();
  click(*part("detailsRemove"));
  ASSERT_TRUE(page_has("removeConfirm")) << why();
  ASSERT_TRUE(shows("removeConfirm", red)) << "the question is not on the screen" << why();
  save(window_shot(), "remove");
  click(*part("removeConfirm"));
  // The card can leave before the question has: a click meanwhile lands on the question's backdrop.
  EXPECT_TRUE(eventually([&] { return !card("Lab desk", "open").has_value() && dialogs() == 0; }, 20000)) << why();

  // Account -> Devices: the list comes promptly, and this computer is listed as itself (its host name,
  // its system, added moments ago).
  click(*part("accountChip"));
  ASSERT_TRUE(page_has("menuDevices", 5000)) << why();
  click(*part("menuDevices"));
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::string line;
  ASSERT_TRUE(eventually([&] {
    const json::Value now = page();
    const json::Value* list = now.is_object() ? now.find("devices") : nullptr;
    if (list && list->is_array())
      for (const json::Value& d : list->as_array())
        if (d.find("mine")->as_bool() && d.find("name")->as_string() == host) line = d.find("line")->as_string();
    return !line.empty();
  }, 10000)) << "this computer is not listed" << why();
  EXPECT_TRUE(line.starts_with("Linux · added ")) << line;
  EXPECT_EQ(line.find("January"), std::string::npos) << line;
  const json::Value shown = page();
  EXPECT_FALSE(shown.find("devicesFailed") && shown.find("devicesFailed")->as_bool());
  // The web view paints the page a moment after the page reports it (a look at once can still find
  // the removal's dialog on the window). For the screenshot alone: nothing is judged by it.
  quil::testing::quiet_for(std::chrono::seconds(2));
  save(window_shot(), "devices");
  EXPECT_TRUE(app.running());
}

// A computer of the book whose saved password that computer no longer has (tervane-host, its
// permanent password cleared there): the dialog says it is not taking a password now and offers only
// asking the person there, never a field to type one into; asking then reaches the person. With
// requests turned off there as well, asking ends saying that nobody can connect to it now, and
// connecting again says so again with no dialog on the way.
TEST_P(DesktopBook, ASavedPasswordThatComputerHasNoMore) {
  if (IsSkipped()) return;
  quil_e2e::HostWorker worker("book-e2e");
  worker.launch(rv.port(), host_x.display());
  if (HasFatalFailure()) return;
  const std::string password = "the old tower password";
  worker.send(R"({"t":"hello"})");
  worker.send(R"({"t":"activate"})");
  worker.send(R"({"t":"set_address_mode","mode":"fixed"})");
  worker.send(R"({"t":"set_unattended","command_id":"p1","connection_generation":1,"password":")" + password + R"("})");
  ASSERT_TRUE(eventually([&] {
    worker.drain();
    return worker.status_is("online", true) && worker.status_is("unattended", true) &&
           worker.status_is("accept_requests", true) && !worker.address().empty();
  }, 30000)) << "the worker is not hosting with a password: " << json::compact_text(worker.status) << worker.log();
  open_window();
  if (HasFatalFailure()) return;
  std::string address;
  for (char ch : worker.address())
    if (ch >= '0' && ch <= '9') address += ch;
  add_computer(address, "Lab tower", password, "tower-add");
  if (HasFatalFailure()) return;
  worker.send(R"({"t":"clear_unattended","command_id":"p2","connection_generation":1})");
  ASSERT_TRUE(eventually([&] { worker.drain(); return worker.status_is("unattended", false); }, 20000)) << worker.log();

  // Whether a password field showed at any look while an attempt ran.
  bool field_shown = false;
  const auto look = [&](const std::function<bool()>& done) {
    return [&, done] {
      worker.drain();
      field_shown = field_shown || part("passwordField").has_value();
      return done();
    };
  };
  const auto connect = [&] {
    ASSERT_TRUE(open_details("Lab tower")) << why();
    click(*part("detailsConnect"));
  };
  connect();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually(look([&] { return part("passwordPrimary").has_value(); }), 60000))
      << "no dialog after the saved password" << why();
  EXPECT_EQ(text("passwordBody").rfind("That computer isn’t taking a permanent password now", 0), 0u) << text("passwordBody");
  EXPECT_EQ(text("passwordPrimaryText"), "Ask the person there instead");
  EXPECT_EQ(text("askPerson"), "") << "asking the person there is offered twice";
  EXPECT_TRUE(eventually([&] { worker.drain(); return worker.password_stale >= 1; }, 10000))
      << "that computer heard no password" << worker.log();
  ASSERT_TRUE(shows("passwordPrimary", blue)) << "the dialog is not on the screen" << why();
  save(window_shot(), "saved-password-absent");
  EXPECT_FALSE(field_shown) << "a password field was offered where no password exists";

  // Requests on there: asking reaches the person, and the viewer waits for that answer.
  click(*part("passwordPrimary"));
  ASSERT_TRUE(eventually(look([&] { return worker.incoming >= 1 && text("progress") == "awaiting_host"; }), 60000))
      << "the person there was not asked: " << worker.incoming << " requests" << why() << worker.log();
  EXPECT_FALSE(part("passwordPrimary").has_value());
  save(window_shot(), "saved-password-asked");
  ASSERT_TRUE(part("progressCancel").has_value()) << why();
  click(*part("progressCancel"));
  ASSERT_TRUE(eventually([&] { return text("progress").empty(); }, 20000)) << why();

  // Requests off there too: nobody can connect, said once asking meets that.
  worker.send(R"({"t":"set_accept","on":false})");
  ASSERT_TRUE(eventually([&] { worker.drain(); return worker.status_is("accept_requests", false); }, 20000)) << worker.log();
  const auto says_nobody = [&] {
    const std::string failed = text("failure");
    EXPECT_NE(failed.find("Nobody can connect to"), std::string::npos) << failed;
    EXPECT_NE(failed.find("it takes no requests and has no permanent password"), std::string::npos) << failed;
  };
  connect();
  if (HasFatalFailure()) return;
  const int heard = worker.incoming;
  bool asked = false;
  ASSERT_TRUE(eventually(look([&] {
    if (const auto ask = part("passwordPrimary"); ask && !asked) {
      click(*ask);
      asked = true;
    }
    return !text("failure").empty();
  }), 90000)) << "the attempt did not end" << why();
  says_nobody();
  EXPECT_TRUE(asked) << "no dialog came between the saved password and the end";
  EXPECT_EQ(worker.incoming, heard) << "a request reached the person there with requests off";
  save(window_shot(), "saved-password-nobody");

  // Connected again: the saved password, then the request, and the same words without a dialog.
  size_t dialog_looks = 0;
  connect();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually(look([&] {
    dialog_looks += part("passwordPrimary").has_value();
    return !text("failure").empty();
  }), 90000)) << "the second attempt did not end" << why();
  says_nobody();
  EXPECT_EQ(dialog_looks, 0u) << "the dialog came back on the second attempt";
  EXPECT_FALSE(field_shown) << "a password field was offered where no password exists";
  save(window_shot(), "saved-password-nobody-again");
  EXPECT_FALSE(worker.in_session());
  EXPECT_TRUE(app.running());
}

INSTANTIATE_TEST_SUITE_P(Scales, DesktopBook, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& i) { return "x" + std::to_string(i.param); });

}  // namespace
}  // namespace quil::desktop
