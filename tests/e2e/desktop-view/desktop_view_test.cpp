// A person connects from tervane-desktop's main window: the real program with the built front end on
// one Xvfb, an engine host with a password on another, the rendezvous program and the account server
// stand-in on loopback (the desktop signed in beforehand, its keyring on a private bus). Keys and
// clicks go in through XTest where a person would type and click; a small probe script beside the
// front end writes where the page's parts are to the engine log. The tab opens, the picture window
// (an X child of the main window) lies exactly over the screen area with rounded corners, the main
// window shows the host's screen inside the tab, a click on the picture reaches the host's window under
// it, a file dragged from another program (a GTK window) is the page's over the page and the host's
// over the picture (under a window manager, openbox, as on a desktop), a file copied on the host shows its toast through a hole in the picture window, and
// "End" closes the session and takes the picture window away; and when the page's process dies during
// a session the page comes back to it, its picture and its End; with two sessions in two tabs, the
// dialog that says one ended is drawn whole over the other's picture and takes clicks; at the toolkit's
// scale 1 and 2.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <numeric>
#include <source_location>
#include <iostream>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "child_process.h"
#include "connect_fixture.h"
#include "console_user.h"
#include "desktop_program.h"
#include "dnd_window.h"
#include "eventually.h"
#include "in_ci.h"
#include "private_keyring.h"
#include "web_processes.h"
#include "quil/account_server/server.h"
#include "quil/base/json.h"
#include "quil/engine/catcher.h"
#include "rendezvous_program.h"
#include "staged_program.h"
#include "temp_dir.h"
#include "xvfb.h"

// Last: their macros (None, Bool, Status) would clash with the headers above.
#include "x_screen.h"
#include "x11_recorder.h"
#include <X11/extensions/shape.h>

namespace quil::desktop {
namespace {

// This program hosts, so it is also the drag helper its host starts with --catcher when it runs as
// root (files dragged onto the picture are held on the host by that helper): started so, it is the
// catcher and nothing else.
[[maybe_unused]] const bool g_is_catcher = [] {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (args.find(std::string("--catcher\0", 10)) != std::string::npos) std::_Exit(quil::host::clip_catcher_main());
  // Run as root, the helper is the person's ("nobody" here): this program runs from where they may
  // start it (the build folder may lie where only root can enter).
  quil::testing::run_again_from_staged_copy("desktop_view_e2e", quil::testing::kNobody);
  return false;
}();

namespace fs = std::filesystem;
using quil::testing::eventually;

constexpr const char* kPassword = "a screen in a tab";
// The host's screen: two halves of colours the page never uses.
constexpr unsigned long kLeft = 0xd03020, kRight = 0x2060d0;

using quil_e2e::Box;
using quil_e2e::box_of;
using quil_e2e::children_of;
using quil_e2e::grab;
using quil_e2e::near;
using quil_e2e::px;
using quil_e2e::Shot;
void save(const Shot& s, const std::string& name) { quil_e2e::save(s, QUIL_SCREENS_DIR, name); }

// The path of a "file://" URI (percent escapes decoded); empty for any other URI.
std::string path_of_uri(const std::string& uri) {
  if (uri.rfind("file://", 0) != 0) return "";
  std::string out;
  for (size_t i = 7; i < uri.size(); ++i) {
    if (uri[i] == '%' && i + 2 < uri.size()) {
      out += char(std::stoi(uri.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += uri[i];
    }
  }
  return out;
}

// What a program that took a drop was given: the file of its one URI, read; empty when it took none.
std::string dropped_file(quil::testing::DndWindow& program, std::string* path = nullptr) {
  std::vector<std::string> lines;
  if (program.line_starting("dropped", lines, 20000) != "dropped 1" || lines.size() != 1 || lines[0].rfind("uri ", 0) != 0)
    return "";
  const std::string p = path_of_uri(lines[0].substr(4));
  if (path) *path = p;
  return quil::testing::read_file(p);
}

// Whether the window's bounding shape holds the point (window coordinates).
bool shape_holds(Display* d, Window w, int x, int y) {
  int count = 0, ordering = 0;
  XRectangle* r = XShapeGetRectangles(d, w, ShapeBounding, &count, &ordering);
  bool in = false;
  for (int i = 0; i < count && !in; ++i)
    in = x >= r[i].x && y >= r[i].y && x < r[i].x + r[i].width && y < r[i].y + r[i].height;
  if (r) XFree(r);
  return in;
}

// The parameter: the toolkit's scale (GDK_SCALE), so that the page's CSS pixels are 1 or 2 window pixels.
class DesktopView : public quil::test::Keyring, public ::testing::WithParamInterface<int> {
protected:
  void SetUp() override {
    quil::test::Keyring::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path dist = fs::path(QUIL_SOURCE_DIR) / "web" / "dist";
    const char* view_size = GetParam() == 1 ? "1600x1000x24" : "2800x1800x24";
    if (std::string m = quil_e2e::desktop_displays(dist, {{&host_x, "640x480x24"}, {&view_x, view_size}}); !m.empty())
      QUIL_COMPONENT_MISSING(m);
    ASSERT_NE(rv.port(), 0) << "the rendezvous program did not start";
    // A window manager on the program's screen, as on a desktop: the main window sits in its frame, and
    // other programs' drags find it as such a manager leaves it.
    if (std::system("command -v openbox >/dev/null 2>&1") != 0) QUIL_COMPONENT_MISSING("openbox is not installed");
    ASSERT_TRUE(wm.start({"openbox"}, {{"DISPLAY", view_x.display()}}, t.path / "openbox.out", t.path / "openbox.err"));
    // Keys and clicks go in as a person's would, through XTest.

    ASSERT_EQ(quil_e2e::desktop_world(t.path, rv.port(), "nadia@example.test", server), "");

    // The host's screen, then the host capturing it.
    host_dpy = XOpenDisplay(host_x.display().c_str());
    dpy = XOpenDisplay(view_x.display().c_str());
    ASSERT_TRUE(host_dpy && dpy);
    left = XCreateSimpleWindow(host_dpy, DefaultRootWindow(host_dpy), 0, 0, 640, 480, 0, 0, kLeft);
    XSelectInput(host_dpy, left, ButtonPressMask);
    const Window right = XCreateSimpleWindow(host_dpy, left, 320, 0, 320, 480, 0, 0, kRight);
    XMapWindow(host_dpy, right);
    XMapWindow(host_dpy, left);
    XSync(host_dpy, False);
    ::setenv("DISPLAY", host_x.display().c_str(), 1);
    // The host's log apart from the program's.
    ASSERT_EQ(log_open((t.path / "host.log").c_str()), 0);
    host = std::make_unique<test::PasswordHost>(rv.port(), (t.path / "host").string(), kPassword);
    ASSERT_NE(host->address, 0u) << "the host did not register";

    // The built front end with the probe beside it.
    ASSERT_EQ(quil_e2e::front_end_with_probe(dist, QUIL_PROBE_SCRIPT, t.path / "web"), "");

    ASSERT_TRUE(app.start({QUIL_DESKTOP_PROGRAM},
                          {{"DISPLAY", view_x.display()}, {"WAYLAND_DISPLAY", ""},
                           {"QUIL_WEB_DIR", (t.path / "web").string()}, {"GDK_SCALE", std::to_string(GetParam())}},
                          t.path / "app.out", t.path / "app.err"));
  }

  void TearDown() override {
    app.stop();
    wm.stop();
    host.reset();
    if (dpy) XCloseDisplay(dpy);
    if (host_dpy) XCloseDisplay(host_dpy);
    quil_e2e::desktop_world_end();
  }

  // The screenshot's file: "desktop-view-<what>.png", with "-x2" at scale 2.
  std::string shot_name(const char* what) {
    return std::string("desktop-view-") + what + (GetParam() == 1 ? "" : "-x" + std::to_string(GetParam())) + ".png";
  }
  std::string log() { return quil::testing::read_file(t.path / "logs" / "engine.log"); }
  std::string host_log() { return quil::testing::read_file(t.path / "host.log"); }
  // The probe's latest report (none written before `probe_from` in the log counts).
  json::Value page() {
    const std::string l = log();
    const size_t at = l.rfind("page-probe ");
    if (at == std::string::npos || at < probe_from) return json::Value();
    const size_t start = at + 11, end = l.find('\n', start);
    return json::parse(l.substr(start, end - start)).value_or(json::Value());
  }
  // Where the page shows that part now, if it does.
  std::optional<Box> part(const char* name) {
    const json::Value p = page();
    return p.is_object() ? box_of(p.find(name)) : std::nullopt;
  }
  bool page_has(const char* name, int ms = 30000, quil::testing::WaitPlace where = quil::testing::WaitPlace::current()) {
    return eventually([&] { return part(name).has_value(); }, ms, where);
  }
  size_t tabs() {
    const json::Value p = page();
    const json::Value* t = p.is_object() ? p.find("tabs") : nullptr;
    return t && t->is_array() ? t->as_array().size() : 0;
  }
  // What went wrong: the screen as it is then (saved beside the other screenshots), the program's log.
  std::string why() {
    if (dpy)
      save(grab(dpy, 0, 0, DisplayWidth(dpy, 0), DisplayHeight(dpy, 0)), shot_name("failed"));
    return "\n" + log() + quil::testing::read_file(t.path / "app.err");
  }

  // The main window: the shown top-level window named "Quilmar".
  Window main_window() { return quil_e2e::shown_window(dpy, "Quilmar"); }
  void xdo(const std::string& args) {
    ASSERT_EQ(view_x.run("xdotool " + args), 0) << args;
  }
  // A click in the middle of the page's part, in the main window `w` whose page starts at `origin`.
  void click(Window w, const Box& b, double ratio, std::pair<long, long> origin) {
    xdo("mousemove --window " + std::to_string(w) + " " + std::to_string(origin.first + px(b.x + b.w / 2, ratio)) +
        " " + std::to_string(origin.second + px(b.y + b.h / 2, ratio)) + " click 1");
  }

  // The person connects from the overview's connect box by the host's address and its password: the
  // tab opens and the picture window lies over its screen area (`placed` says whether it got there).
  // By default to `host`, the window's first session; `to` another host, whose tab comes as one more.
  void connect_in_a_tab(test::PasswordHost* to = nullptr) {
    const size_t tabs_before = tabs();
    ASSERT_TRUE(page_has("field")) << "the overview's connect box did not show" << why();
    ASSERT_TRUE(eventually([&] { return (main = main_window()) != 0; }, 10000)) << why();
    ASSERT_TRUE(XGetWindowAttributes(dpy, main, &mw));
    p = page();
    ratio = p.find("dpr")->number();
    EXPECT_EQ(ratio, GetParam()) << "the page's device pixel ratio follows the toolkit's scale";
    // The web view fills the window below whatever the toolkit puts above it.
    origin = {mw.width - px(p.find("inner")->as_array()[0].number(), ratio),
              mw.height - px(p.find("inner")->as_array()[1].number(), ratio)};
    const std::vector<Window> before = children_of(dpy, main);

    // The address into the connect box (typed again should the page still be settling and drop it),
    // then the password into the dialog that asks for it.
    const std::string address = std::to_string((to ? to : host.get())->address);
    // The digits in the box (it groups them as they are typed: "123 456 789").
    auto in_box = [&] {
      const json::Value now = page();
      const json::Value* v = now.find("typed");
      std::string digits;
      if (v && v->is_string())
        for (char c : v->as_string())
          if (c != ' ') digits += c;
      return digits;
    };
    bool typed = false;
    for (int i = 0; i < 5 && !typed; ++i) {
      click(main, *part("field"), ratio, origin);
      xdo("key ctrl+a BackSpace");
      xdo("type --delay 20 " + address);
      typed = eventually([&] { return in_box() == address; }, 10000);
    }
    ASSERT_TRUE(typed) << why();
    // Return, pressed again should a busy machine lose it: taken, the box empties as the connection
    // starts. The password dialog then waits on the host's answer to whether it takes a password.
    bool taken = false;
    for (int i = 0; i < 3 && !taken; ++i) {
      xdo("key Return");
      taken = eventually([&] { return part("password") || in_box() != address; }, 5000);
    }
    ASSERT_TRUE(taken) << "Return was not taken: the connect box still holds the address" << why();
    ASSERT_TRUE(page_has("password")) << "no password dialog after the connection started; the page shows "
                                      << json::compact_text(page()) << why();
    type_password();
    if (HasFatalFailure()) return;

    // The tab opens with its screen area, and the picture window comes into the main window.
    ASSERT_TRUE(page_has("area")) << "no screen area" << why();
    ASSERT_TRUE(eventually([&] {
      XSync(dpy, False);
      for (Window w : children_of(dpy, main))
        if (std::find(before.begin(), before.end(), w) == before.end()) picture = w;
      return picture != 0;
    }, 20000)) << why();
    EXPECT_EQ(tabs(), std::max<size_t>(tabs_before, 1) + 1) << json::compact_text(page());

    // Exactly over the screen area, once the page has laid the tab out for the host's picture (the area
    // takes the picture's proportions when the first one comes).
    placed = eventually([&] { return picture_over_area(); }, 30000);
    EXPECT_TRUE(placed) << "window " << at.x << "," << at.y << " " << at.width << "x" << at.height << "; area "
                        << json::compact_text(p) << why();
  }
  // The password into the dialog that asks for it, then Return; typed again while the field does not
  // hold every key (xdotool can lose the last ones on a busy machine).
  void type_password() {
    bool typed = false;
    for (int i = 0; i < 3 && !typed; ++i) {
      click(main, *part("password"), ratio, origin);
      xdo("key ctrl+a BackSpace");
      xdo("type --delay 20 '" + std::string(kPassword) + "'");
      typed = eventually([&] {
        const json::Value now = page();
        const json::Value* n = now.find("passwordLength");
        return n && n->is_number() && n->number() == double(std::strlen(kPassword));
      }, 5000);
    }
    ASSERT_TRUE(typed) << why();
    xdo("key Return");
  }
  // Whether the picture window lies exactly over the page's screen area now (read into `area`, `at`).
  bool picture_over_area() {
    p = page();
    auto a = box_of(p.find("area"));
    if (!a) return false;
    area = *a;
    XSync(dpy, False);
    return XGetWindowAttributes(dpy, picture, &at) && at.map_state == IsViewable &&
           at.x == origin.first + px(area.x, ratio) && at.y == origin.second + px(area.y, ratio) &&
           at.width == px(area.w, ratio) && at.height == px(area.h, ratio) && std::abs(area.w / area.h - 4.0 / 3) < 0.02;
  }

  // Whether the screen shows the session as a person meets it (grabbed into `shot`, the main window's
  // pixels): the host's two halves filling the picture window, and just outside it the page, once the web
  // view has painted the session's panel (its toolbar's red "End" button) and what the window left when
  // it took the picture's proportions.
  bool session_shown(Shot& shot) {
    int mx = 0, my = 0;
    Window child = 0;
    XTranslateCoordinates(dpy, main, DefaultRootWindow(dpy), 0, 0, &mx, &my, &child);
    const auto end = part("end");
    if (!end) return false;
    const int lx = at.x + at.width / 4, rx = at.x + at.width * 3 / 4, cy = at.y + at.height / 2;
    const std::pair<int, int> outside[] = {{at.x - 4, cy}, {at.x + at.width + 3, cy}, {lx, at.y + at.height + 3}};
    auto page_colour = [](uint32_t c) { return c != 0 && !near(c, kLeft) && !near(c, kRight); };
    const int ex = int(origin.first + px(end->x + 3, ratio)), ey = int(origin.second + px(end->y + end->h / 2, ratio));
    auto red = [](uint32_t c) { return (c >> 16) > 150 && ((c >> 8) & 0xff) < 100 && (c & 0xff) < 100; };
    shot = grab(dpy, mx, my, mw.width, mw.height);
    if (shot.bgra.empty() || !near(shot.at(lx, cy), kLeft) || !near(shot.at(rx, cy), kRight)) return false;
    // The picture fills the window edge to edge (not a frame drawn for another size of it).
    if (!near(shot.at(at.x + at.width / 32, cy), kLeft) || !near(shot.at(at.x + at.width * 31 / 32, cy), kRight))
      return false;
    if (!red(shot.at(ex, ey))) return false;
    for (auto [x, y] : outside)
      if (!page_colour(shot.at(x, y))) return false;
    return true;
  }

  // "End": the session closes, the picture window leaves the main window, the tab goes, and the ended
  // dialog says who ended it: here the person, by End.
  void end_by_end() {
    click(main, *part("end"), ratio, origin);
    EXPECT_TRUE(eventually([&] {
      XSync(dpy, False);
      const auto now = children_of(dpy, main);
      return std::find(now.begin(), now.end(), picture) == now.end();
    }, 20000)) << why();
    EXPECT_TRUE(eventually([&] { return tabs() == 1; }, 10000)) << why();
    EXPECT_TRUE(eventually([&] { return ended_text().find("You ended the session after") != std::string::npos; }, 10000))
        << ended_text() << why();
  }
  // What the ended dialog says, if it shows.
  std::string ended_text() {
    const json::Value now = page();
    const json::Value* e = now.is_object() ? now.find("ended") : nullptr;
    return e && e->is_string() ? e->as_string() : std::string();
  }

  quil_e2e::RendezvousProgram rv;
  quil::testing::TempDir t;
  quil::testing::Xvfb host_x, view_x;
  std::unique_ptr<account_server::AccountServer> server;
  std::unique_ptr<test::PasswordHost> host;
  quil::testing::Child wm, app;
  Display* host_dpy = nullptr;
  Display* dpy = nullptr;
  Window left = 0;  // the host's left half, which hears the buttons pressed on it
  // What connect_in_a_tab() leaves: the main window, its attributes, where its page starts in it and
  // the page's pixel ratio, the page's last report, the picture window, the screen area and where the
  // picture window lies.
  Window main = 0;
  XWindowAttributes mw{};
  std::pair<long, long> origin{0, 0};
  double ratio = 1;
  json::Value p;
  Window picture = 0;
  Box area;
  XWindowAttributes at{};
  bool placed = false;
  size_t probe_from = 0;
};

TEST_P(DesktopView, ConnectsByAddressAndPasswordAndShowsTheHostInATab) {
  if (IsSkipped()) return;
  connect_in_a_tab();
  if (HasFatalFailure()) return;
  // Rounded corners: the corner pixel is cut away, the middle of each edge is not.
  EXPECT_FALSE(shape_holds(dpy, picture, 0, 0));
  EXPECT_FALSE(shape_holds(dpy, picture, at.width - 1, at.height - 1));
  EXPECT_TRUE(shape_holds(dpy, picture, at.width / 2, 0));
  EXPECT_TRUE(shape_holds(dpy, picture, 0, at.height / 2));

  // What a person sees: the host's two halves inside the tab, the page around them.
  int mx = 0, my = 0;
  Window child = 0;
  XTranslateCoordinates(dpy, main, DefaultRootWindow(dpy), 0, 0, &mx, &my, &child);
  Shot shot;
  const int lx = at.x + at.width / 4, rx = at.x + at.width * 3 / 4, cy = at.y + at.height / 2;
  ASSERT_TRUE(part("end"));
  const bool shows = eventually([&] { return session_shown(shot); }, 30000);
  save(shot, shot_name("connected"));
  ASSERT_TRUE(shows) << std::hex << shot.at(lx, cy) << " " << shot.at(rx, cy) << " outside "
                     << shot.at(at.x - 4, cy) << why();

  // Control: a click on the left half of the picture is a click on the host's left half.
  xdo("mousemove --window " + std::to_string(main) + " " + std::to_string(lx) + " " + std::to_string(cy) +
      " click 1");
  XEvent pressed{};
  EXPECT_TRUE(eventually([&] { return XCheckWindowEvent(host_dpy, left, ButtonPressMask, &pressed); }, 10000)) << why();
  EXPECT_NEAR(pressed.xbutton.x, 160, 4);
  EXPECT_NEAR(pressed.xbutton.y, 240, 4);

  // Where the page shows the toast whose text holds `text` now (it slides in), if it does.
  auto toast_box = [&](const char* text) -> std::optional<Box> {
    const json::Value now = page();
    const json::Value* list = now.is_object() ? now.find("toasts") : nullptr;
    if (list && list->is_array())
      for (const json::Value& x : list->as_array())
        if (x.find("text")->as_string().find(text) != std::string::npos) return box_of(x.find("box"));
    return std::nullopt;
  };
  // Text ink: dark grey, not the host's blue or red showing through where the toast is not drawn.
  auto text_ink = [](uint32_t c) {
    const int r = (c >> 16) & 0xff, g = (c >> 8) & 0xff, b = c & 0xff;
    return (c & 0xffffff) != 0 && std::max({r, g, b}) < 0x70 && std::max({r, g, b}) - std::min({r, g, b}) < 0x20;
  };
  // Whether the screen (grabbed into `shot`) shows a toast in box `b`: in its middle the toast, not the
  // host's picture, and its text drawn (dark pixels) inside.
  auto toast_drawn = [&](const Box& b) {
    const int bx = int(origin.first + px(b.x + b.w / 2, ratio)), by = int(origin.second + px(b.y + b.h / 2, ratio));
    shot = grab(dpy, mx, my, mw.width, mw.height);
    // Black there is the window's hole with nothing of the page drawn in it yet.
    if (shot.bgra.empty() || near(shot.at(bx, by), kLeft) || near(shot.at(bx, by), kRight) ||
        (shot.at(bx, by) & 0xffffff) == 0)
      return false;
    int dark = 0;
    for (long y = origin.second + px(b.y, ratio); y < origin.second + px(b.y + b.h, ratio) && y < shot.h; ++y)
      for (long x = origin.first + px(b.x, ratio); x < origin.first + px(b.x + b.w, ratio) && x < shot.w; ++x)
        dark += text_ink(shot.at(int(x), int(y)));
    return dark >= 30;
  };

  // The host's drag helper runs as the person at its console ("nobody" here when this test runs as
  // root); what is dropped there is saved for that person in their own temporary folder.
  quil::testing::ConsoleUser console(quil::testing::kNobody);
  const fs::path person_tmp = t.path / "person-tmp";
  fs::create_directories(person_tmp);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(person_tmp.c_str(), quil::testing::kNobody, quil::testing::kNobody), 0);
    ::chmod(t.path.c_str(), 0755);
  }
  ::setenv("QUIL_USER_TEMP_DIR", person_tmp.c_str(), 1);

  // A file dragged from another program of this desktop: over the page the drag is the page's (the web
  // view hears it come in), over the picture it is the host's (the page hears it leave, the picture
  // announces the file, the host hears of it and its pointer follows the drag), and it is let go on
  // the host where it was let go on the picture: a program there takes it, with the file's bytes.
  {
    const fs::path dragged = t.path / "dragged" / "notes-for-the-host.txt";
    fs::create_directories(dragged.parent_path());
    const std::string bytes = "dragged from a program onto the picture\n";
    std::ofstream(dragged) << bytes;
    ::chmod(dragged.parent_path().c_str(), 0755);
    // The host's program under the host point (480, 240), where the drop lands.
    quil::testing::DndWindow host_program;
    ASSERT_EQ(host_program.start(QUIL_DND_WINDOW, host_x.display(), {"--target", "340", "100"}), "");
    quil::testing::DndWindow source;
    const int sx = DisplayWidth(dpy, 0) - 210, sy = DisplayHeight(dpy, 0) - 210;
    ASSERT_EQ(source.start(QUIL_DND_WINDOW, view_x.display(),
                           {"--source", std::to_string(sx), std::to_string(sy), dragged.string()}),
              "");
    auto probed = [&](const char* name) {
      const json::Value now = page();
      const json::Value* v = now.is_object() ? now.find(name) : nullptr;
      return v && v->is_number() ? v->number() : -1.0;
    };
    const double enters_before = probed("dragEnters");
    // Where the host's pointer will hold the file, before anything is dragged there.
    const Shot host_before = grab(host_dpy, 480 - 16, 240 - 16, 32, 32);
    auto at_screen = [](long x, long y) { return std::to_string(x) + " " + std::to_string(y); };
    // The source's drag loop answers each move in turn: short pauses let it see every step.
    xdo("mousemove " + at_screen(sx + 100, sy + 100) + " sleep 0.2 mousedown 1 sleep 0.2 mousemove " +
        at_screen(sx + 90, sy + 90) + " sleep 0.1 mousemove " + at_screen(sx + 70, sy + 70) + " sleep 0.1");
    ASSERT_EQ(source.line_starting("begin"), "begin") << why();
    // Over the page left of the picture.
    xdo("mousemove " + at_screen(mx + at.x - 20, my + cy - 10) + " sleep 0.2 mousemove " +
        at_screen(mx + at.x - 24, my + cy) + " sleep 0.3");
    EXPECT_TRUE(eventually([&] { return probed("dragEnters") > enters_before && probed("dragDepth") > 0; }, 5000))
        << "the page did not hear the drag come in" << why();
    // Over the picture's left half: the page hears it leave, the host hears of the file.
    xdo("mousemove " + at_screen(mx + lx - 4, my + cy) + " sleep 0.3 mousemove " + at_screen(mx + lx, my + cy) +
        " sleep 0.3");
    EXPECT_TRUE(eventually([&] { return probed("dragDepth") == 0; }, 5000))
        << "the page still has the drag over the picture" << why();
    EXPECT_TRUE(eventually([&] {
      return log().find("1 file(s), 0 folder(s), 0.0 MB dragged over the picture: announced") != std::string::npos &&
             host_log().find("the other side has 1 thing(s) dragged over the picture") != std::string::npos;
    }, 3000)) << host_log() << why();
    // On to its right half, and let go there: the host's pointer is there.
    xdo("mousemove " + at_screen(mx + rx - 4, my + cy) + " sleep 0.3 mousemove " + at_screen(mx + rx, my + cy) +
        " sleep 0.6");
    int hx = 0, hy = 0;
    EXPECT_TRUE(eventually([&] {
      Window root_ret = 0, child_ret = 0;
      int wx = 0, wy = 0;
      unsigned mask = 0;
      XQueryPointer(host_dpy, DefaultRootWindow(host_dpy), &root_ret, &child_ret, &hx, &hy, &wx, &wy, &mask);
      return std::abs(hx - 480) <= 4 && std::abs(hy - 240) <= 4;
    }, 10000)) << "the host's pointer is at " << hx << "," << hy << why();
    // While the host holds the file, its screen (and so the picture of it) shows the file's icon at its
    // pointer, over the program there.
    Shot host_holding;
    int drawn = 0;
    EXPECT_TRUE(eventually([&] {
      host_holding = quil_e2e::grab_screen(host_dpy);
      drawn = 0;
      for (int j = 0; j < 32; ++j)
        for (int i = 0; i < 32; ++i) drawn += !near(host_holding.at(464 + i, 224 + j), host_before.at(i, j), 24);
      return drawn > 100;
    }, 3000)) << "no drag image at the host's pointer: " << drawn << " pixels" << why();
    save(host_holding, shot_name("host-holds-drag"));
    xdo("mouseup 1");
    EXPECT_EQ(source.line_starting("end"), "end") << why();
    // The host's program took the file, with the bytes dragged here.
    std::string saved;
    EXPECT_EQ(dropped_file(host_program, &saved), bytes) << saved << host_log() << why();
    EXPECT_EQ(fs::path(saved).filename(), "notes-for-the-host.txt");
    // What became of the drop on the host comes back to the page as a toast: "Files sent to" (a
    // failed drop would say "Files not sent to").
    EXPECT_TRUE(eventually([&] { return toast_box("Files sent to").has_value(); }, 15000)) << host_log() << why();
    // Its screenshot once it is drawn (through the picture's hole where it lies over the picture).
    (void)eventually([&] {
      const auto b = toast_box("Files sent to");
      return b && toast_drawn(*b);
    }, 5000);
    save(shot, shot_name("dragged-in"));
    // They go by themselves before the next toast comes (the drop's, and the transfer's once the
    // host's program has read the file: each shows for up to 10 s).
    EXPECT_TRUE(eventually([&] { return !toast_box("sent to"); }, 40000)) << why();
  }

  // A file dragged onto the picture that the host cannot carry: the person's temporary folder there,
  // where a drop's files are saved, cannot be written (by them: the host saves as the person). The
  // host grips nothing and so presses nothing on its window, and the page says that the computer could
  // not take the files, not that the place they were dropped on refused them.
  {
    const fs::path closed = t.path / "person-tmp-closed";
    fs::create_directories(closed);
    ::chmod(closed.c_str(), 0555);
    ::setenv("QUIL_USER_TEMP_DIR", closed.c_str(), 1);
    const fs::path dragged = t.path / "dragged" / "not-for-the-host.txt";
    std::ofstream(dragged) << "this drag is not carried\n";
    quil::testing::DndWindow source;
    const int sx = DisplayWidth(dpy, 0) - 210, sy = DisplayHeight(dpy, 0) - 210;
    ASSERT_EQ(source.start(QUIL_DND_WINDOW, view_x.display(),
                           {"--source", std::to_string(sx), std::to_string(sy), dragged.string()}),
              "");
    XEvent earlier{};
    while (XCheckWindowEvent(host_dpy, left, ButtonPressMask, &earlier)) {
    }
    auto at_screen = [](long x, long y) { return std::to_string(x) + " " + std::to_string(y); };
    xdo("mousemove " + at_screen(sx + 100, sy + 100) + " sleep 0.2 mousedown 1 sleep 0.2 mousemove " +
        at_screen(sx + 90, sy + 90) + " sleep 0.1 mousemove " + at_screen(sx + 70, sy + 70) + " sleep 0.1");
    ASSERT_EQ(source.line_starting("begin"), "begin") << why();
    xdo("mousemove " + at_screen(mx + at.x - 20, my + cy - 10) + " sleep 0.2 mousemove " +
        at_screen(mx + at.x - 24, my + cy) + " sleep 0.3 mousemove " + at_screen(mx + lx - 4, my + cy) +
        " sleep 0.3 mousemove " + at_screen(mx + lx, my + cy) + " sleep 0.3");
    EXPECT_TRUE(eventually([&] {
      return host_log().find("files dragged over the picture: they could not be saved here for a drop") !=
             std::string::npos;
    }, 10000)) << host_log() << why();
    // Across the host's window and let go on its right half.
    xdo("mousemove " + at_screen(mx + rx - 4, my + cy) + " sleep 0.3 mousemove " + at_screen(mx + rx, my + cy) +
        " sleep 0.6 mouseup 1");
    EXPECT_EQ(source.line_starting("end"), "end") << why();
    EXPECT_TRUE(eventually([&] { return toast_box("can’t take files now").has_value(); }, 15000))
        << host_log() << why();
    EXPECT_TRUE(toast_box("Files not sent to").has_value()) << why();
    EXPECT_FALSE(toast_box("doesn’t take files").has_value()) << why();
    const bool drawn = eventually([&] {
      const auto b = toast_box("can’t take files now");
      return b && toast_drawn(*b);
    }, 5000);
    save(shot, shot_name("drag-not-carried"));
    EXPECT_TRUE(drawn) << "the toast is not drawn" << why();
    XEvent pressed_there{};
    EXPECT_FALSE(XCheckWindowEvent(host_dpy, left, ButtonPressMask, &pressed_there))
        << "the drag pressed the button on the host's window at " << pressed_there.xbutton.x << ","
        << pressed_there.xbutton.y;
    EXPECT_FALSE(quil::testing::left_button_down(host_dpy));
    ::setenv("QUIL_USER_TEMP_DIR", person_tmp.c_str(), 1);
    EXPECT_TRUE(eventually([&] { return !toast_box("Files not sent to"); }, 20000)) << why();
  }

  // A file dragged out of the picture: the person presses on a program of the host (seen in the
  // picture) and drags its file off the picture; the host's drag helper catches the file list, and the
  // drag goes on here, onto a program of this desktop, which gets the host's bytes.
  {
    const fs::path host_file = t.path / "host-files" / "from-the-host.txt";
    fs::create_directories(host_file.parent_path());
    const std::string bytes = "dragged out of the picture onto this desktop\n";
    std::ofstream(host_file) << bytes;
    ::chmod(host_file.parent_path().c_str(), 0755);
    // The host's program: at the host's (20, 260), 200 x 200.
    quil::testing::DndWindow host_source;
    ASSERT_EQ(host_source.start(QUIL_DND_WINDOW, host_x.display(), {"--source", "20", "260", host_file.string()}), "");
    // This desktop's program, in the lower right corner of the screen.
    quil::testing::DndWindow here;
    const int tx = DisplayWidth(dpy, 0) - 310, ty = DisplayHeight(dpy, 0) - 310;
    ASSERT_EQ(here.start(QUIL_DND_WINDOW, view_x.display(), {"--target", std::to_string(tx), std::to_string(ty)}), "");
    // A host point in the screen coordinates of this desktop.
    auto on_picture = [&](int hx, int hy) {
      return std::to_string(mx + at.x + hx * at.width / 640) + " " + std::to_string(my + at.y + hy * at.height / 480);
    };
    auto at_screen = [](long x, long y) { return std::to_string(x) + " " + std::to_string(y); };
    // Pressed on the host's program and moved a little: its drag starts on the host.
    xdo("mousemove " + on_picture(120, 360) + " sleep 0.3 mousedown 1 sleep 0.3 mousemove " + on_picture(130, 365) +
        " sleep 0.2 mousemove " + on_picture(145, 370) + " sleep 0.2 mousemove " + on_picture(160, 375) + " sleep 0.3");
    EXPECT_EQ(host_source.line_starting("begin"), "begin") << host_log() << why();
    // Off the picture, below it: the host catches the files and this side carries the drag on.
    xdo("mousemove " + at_screen(mx + at.x + 20, my + at.y + at.height + 4) + " sleep 0.3 mousemove " +
        at_screen(mx + at.x + 24, my + at.y + at.height + 12) + " sleep 1.5");
    EXPECT_TRUE(eventually([&] {
      return host_log().find("dragged out of the picture: announced") != std::string::npos;
    }, 10000)) << host_log() << why();
    // Over this desktop's program, and let go there.
    xdo("mousemove " + at_screen(tx + 140, ty + 140) + " sleep 0.4 mousemove " + at_screen(tx + 150, ty + 150) +
        " sleep 0.6 mouseup 1");
    std::string saved;
    EXPECT_EQ(dropped_file(here, &saved), bytes) << saved << host_log() << why();
    EXPECT_EQ(fs::path(saved).filename(), "from-the-host.txt");
    shot = grab(dpy, 0, 0, DisplayWidth(dpy, 0), DisplayHeight(dpy, 0));
    save(shot, shot_name("dragged-out"));
    // The host's own drag ended there, without a drop on the host.
    EXPECT_EQ(host_source.line_starting("end"), "end") << host_log();
  }

  // A file copied on the host: its toast shows; where it lies over the picture the window has a hole.
  const fs::path offered = t.path / "host" / "report-2026.txt";
  std::ofstream(offered) << "numbers for the quarter\n";
  ASSERT_NE(host->offer_file(offered.string()), 0u);
  ASSERT_TRUE(eventually([&] { return toast_box("report-2026.txt").has_value(); }, 20000)) << why();
  // On the screen: its text drawn (dark pixels) inside its box, and in the middle the toast, not the host's
  // picture; where it lies over the picture window, the window has a hole there.
  int tx = 0, ty = 0;
  const bool toast_shown = eventually([&] {
    const auto b = toast_box("report-2026.txt");
    if (!b) return false;
    tx = int(origin.first + px(b->x + b->w / 2, ratio));
    ty = int(origin.second + px(b->y + b->h / 2, ratio));
    return toast_drawn(*b);
  }, 15000);
  save(shot, shot_name("file-offer"));
  EXPECT_TRUE(toast_shown) << why();
  if (tx > at.x && tx < at.x + at.width && ty > at.y && ty < at.y + at.height) {
    EXPECT_FALSE(shape_holds(dpy, picture, tx - at.x, ty - at.y));
  }

  end_by_end();
  auto ended = [&] { return ended_text(); };
  // "Connect again" from it (the password once more when asked), then the host's person ends the
  // session: the dialog says that the other computer ended it, not that the connection may have been lost.
  ASSERT_TRUE(page_has("again")) << why();
  click(main, *part("again"), ratio, origin);
  if (page_has("password", 10000)) type_password();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return tabs() == 2 && part("area").has_value(); }, 30000)) << "not connected again" << why();
  host->end_session();
  EXPECT_TRUE(eventually([&] { return ended().find("The other computer ended the session after") != std::string::npos; }, 20000))
      << ended() << why();
  save(quil_e2e::grab_settled_screen(dpy), shot_name("ended-by-host"));

  // The main window has no title bar: the tab strip's empty stretch moves it, as a person drags it.
  // Its place on the screen (inside the window manager's frame its own x, y stay 0, 0).
  auto place = [&] {
    XPoint at_root{};
    int x = 0, y = 0;
    Window under = 0;
    if (XTranslateCoordinates(dpy, main, DefaultRootWindow(dpy), 0, 0, &x, &y, &under))
      at_root.x = short(x), at_root.y = short(y);
    return at_root;
  };
  const XPoint still = place();
  const long gx = still.x + origin.first + px(p.find("inner")->as_array()[0].number() / 2, ratio);
  const long gy = still.y + origin.second + px(20, ratio);
  auto at_screen = [](long x, long y) { return std::to_string(x) + " " + std::to_string(y); };
  // The "session ended" dialog is over the window after End: the first press, on its backdrop, closes it
  // (a second later, so that the drag's press is not taken for a double click).
  xdo("mousemove " + at_screen(gx, gy) + " click 1 sleep 1");
  xdo("mousemove " + at_screen(gx, gy) + " mousedown 1 sleep 0.3 mousemove " + at_screen(gx + 40, gy + 25) +
      " sleep 0.1 mousemove " + at_screen(gx + 80, gy + 50) + " sleep 0.3 mouseup 1");
  XPoint moved{};
  EXPECT_TRUE(eventually([&] {
    moved = place();
    return moved.x == still.x + 80 && moved.y == still.y + 50;
  }, 10000)) << "at " << moved.x << "," << moved.y << " from " << still.x << "," << still.y << why();
  EXPECT_TRUE(app.running());
}

INSTANTIATE_TEST_SUITE_P(Scales, DesktopView, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& i) { return "x" + std::to_string(i.param); });

// The page's process dies during a session, as it did inside a software GL renderer: the program says
// why in its log and loads the page again, and the page shows the session that kept running, its
// picture where the tab's screen area is and its End, and says once that the window was restarted.
// Where GL is a software renderer no thread of the page process paints with it.
TEST_P(DesktopView, APageWhoseProcessDiedComesBackToTheRunningSession) {
  if (IsSkipped()) return;
  connect_in_a_tab();
  if (HasFatalFailure()) return;
  Shot shot;
  ASSERT_TRUE(eventually([&] { return session_shown(shot); }, 30000)) << why();
  save(shot, shot_name("before-restart"));

  std::vector<pid_t> pages = quil::testing::page_processes(app.pid());
  ASSERT_FALSE(pages.empty()) << "no page process below the program";
  // GL on Xvfb is a software renderer, so the program chooses to draw on the processor, and none of the
  // page's threads paints with GL (WebKit's GPU painting threads, where the renderer's crashes were).
  ASSERT_NE(log().find("web views drawn on the processor"), std::string::npos)
      << "the program chose GL on Xvfb (QUIL_WEB_ACCELERATION="
      << (std::getenv("QUIL_WEB_ACCELERATION") ? std::getenv("QUIL_WEB_ACCELERATION") : "") << ")" << why();
  for (pid_t pg : pages) {
    int gpu_painters = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pg) + "/task", ec))
      gpu_painters += quil::testing::read_file(task.path() / "comm").rfind("SkiaGPUWorker", 0) == 0;
    EXPECT_EQ(gpu_painters, 0) << "GPU painting threads in page process " << pg;
  }
  probe_from = log().size();
  for (pid_t pg : pages) ASSERT_EQ(::kill(pg, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] {
    return log().find("the page of the window \"main\" lost its process (it crashed)", probe_from) != std::string::npos;
  }, 10000)) << why();
  // Back, its page's process ends again (a page that keeps crashing waits longer each time before it
  // is loaded again): while the page is down, the window says so over its dimmed last picture, where
  // its dead controls lie, and the session's picture stays over it, live.
  size_t last_restart = probe_from;
  {
    ASSERT_TRUE(eventually([&] { return tabs() == 2 && part("area").has_value(); }, 30000)) << "no tab again" << why();
    std::vector<pid_t> next;
    for (pid_t pg : quil::testing::page_processes(app.pid()))
      if (std::find(pages.begin(), pages.end(), pg) == pages.end()) next.push_back(pg);
    ASSERT_FALSE(next.empty()) << "no new page process" << why();
    const size_t second = log().size();
    last_restart = second;
    for (pid_t pg : next) ASSERT_EQ(::kill(pg, SIGKILL), 0);
    pages.insert(pages.end(), next.begin(), next.end());
    EXPECT_TRUE(eventually([&] {
      return log().find("lost its process (it crashed): loading it again in 1000 ms", second) != std::string::npos;
    }, 10000)) << why();
    // The cover's note: its dark box at the top of the window, in the middle.
    Shot covered;
    auto note_shown = [&] {
      int mx = 0, my = 0;
      Window child = 0;
      XTranslateCoordinates(dpy, main, DefaultRootWindow(dpy), 0, 0, &mx, &my, &child);
      covered = grab(dpy, mx, my, mw.width, mw.height);
      int dark = 0;
      for (int y = 40; y < 140 && y < covered.h; ++y)
        for (int x = covered.w / 4; x < covered.w * 3 / 4; ++x) dark += near(covered.at(x, y), 0x1b1b1f, 6);
      return dark > 2000;
    };
    const bool noted = eventually(note_shown, 5000);
    save(covered, shot_name("restarting"));
    EXPECT_TRUE(noted) << "the window did not say it was restarting" << why();
    const int lx = at.x + at.width / 4, rx = at.x + at.width * 3 / 4, cy = at.y + at.height / 2;
    EXPECT_TRUE(near(covered.at(lx, cy), kLeft) && near(covered.at(rx, cy), kRight)) << "the picture was covered";
  }

  // The page again, with the session's tab in front and its screen area.
  ASSERT_TRUE(eventually([&] { return tabs() == 2 && part("area").has_value(); }, 30000)) << "no tab again" << why();
  const std::vector<pid_t> now = quil::testing::page_processes(app.pid());
  for (pid_t pg : pages) EXPECT_EQ(std::find(now.begin(), now.end(), pg), now.end()) << "the dead process " << pg;
  auto restart_toast = [&] {
    const json::Value r = page();
    const json::Value* list = r.is_object() ? r.find("toasts") : nullptr;
    if (list && list->is_array())
      for (const json::Value& x : list->as_array())
        if (const json::Value* text = x.is_object() ? x.find("text") : nullptr;
            text && text->is_string() && text->as_string().find("This window was restarted") != std::string::npos)
          return true;
    return false;
  };
  EXPECT_TRUE(eventually(restart_toast, 10000)) << why();
  // The picture window, which stayed, lies over the new page's screen area, and the person sees the host
  // in the tab again with its End.
  EXPECT_TRUE(eventually([&] { return picture_over_area(); }, 30000)) << json::compact_text(p) << why();
  const bool shows = eventually([&] { return session_shown(shot); }, 30000);
  save(shot, shot_name("after-restart"));
  ASSERT_TRUE(shows) << why();

  end_by_end();
  save(quil_e2e::grab_settled_screen(dpy), shot_name("ended-after-restart"));

  // Said once: of the probe's reports since the page came back the last time, the notice came and went
  // once. (The page between the two ends may have said it too, if it lived long enough on a busy
  // machine: each load says it once.)
  const std::string l = log();
  int shown = 0;
  bool was = false;
  for (size_t at = l.find("page-probe ", last_restart); at != std::string::npos; at = l.find("page-probe ", at + 1)) {
    const size_t end = l.find('\n', at);
    const bool is = l.substr(at, end - at).find("This window was restarted") != std::string::npos;
    shown += is && !was;
    was = is;
  }
  EXPECT_EQ(shown, 1);
  // The two ends of the page's process were the ones caused here.
  size_t ends = 0;
  for (size_t at = l.find("lost its process", probe_from); at != std::string::npos; at = l.find("lost its process", at + 1))
    ++ends;
  EXPECT_EQ(ends, 2u);
  EXPECT_TRUE(app.running());
}

// Two sessions in two tabs, to two hosts, and one of them ends: by End on the newer one in front, by
// End on the older one brought to the front, and by the host of the one behind. "Session ended" is a
// dialog, so it is drawn whole over the page even where the other session's picture lies (the picture
// is cut around it), and its Close takes the first click, as every button of the page does then.
TEST_P(DesktopView, TheEndedDialogOfOneOfTwoSessionsIsDrawnWholeAndTakesClicks) {
  if (IsSkipped()) return;
  connect_in_a_tab();
  if (HasFatalFailure()) return;
  Shot shot;
  ASSERT_TRUE(eventually([&] { return session_shown(shot); }, 30000)) << why();

  auto tab_box = [&](size_t i) -> std::optional<Box> {
    const json::Value now = page();
    const json::Value* list = now.is_object() ? now.find("tabBoxes") : nullptr;
    if (!list || !list->is_array() || list->as_array().size() <= i) return std::nullopt;
    return box_of(&list->as_array()[i]);
  };
  // Text ink: dark grey.
  auto text_ink = [](uint32_t c) {
    const int r = (c >> 16) & 0xff, g = (c >> 8) & 0xff, b = c & 0xff;
    return (c & 0xffffff) != 0 && std::max({r, g, b}) < 0x70 && std::max({r, g, b}) - std::min({r, g, b}) < 0x20;
  };
  long picture_pixels = 0, ink = 0;
  // Whether the dialog is drawn whole on the screen (grabbed into `shot`): inside it none of the host's
  // two colours nor black (its buttons left out, whose colours are the page's own), and its text drawn.
  auto dialog_whole = [&] {
    const auto d = part("endedBox"), again = part("again"), close = part("endedClose");
    if (!d || !again || !close) return false;
    int mx = 0, my = 0;
    Window child = 0;
    XTranslateCoordinates(dpy, main, DefaultRootWindow(dpy), 0, 0, &mx, &my, &child);
    shot = grab(dpy, mx, my, mw.width, mw.height);
    if (shot.bgra.empty()) return false;
    auto inside = [&](const Box& b, long x, long y) {
      return x >= origin.first + px(b.x, ratio) && x < origin.first + px(b.x + b.w, ratio) &&
             y >= origin.second + px(b.y, ratio) && y < origin.second + px(b.y + b.h, ratio);
    };
    picture_pixels = ink = 0;
    const long inset = px(16, ratio);  // past its rounded corners
    for (long y = origin.second + px(d->y, ratio) + inset; y < origin.second + px(d->y + d->h, ratio) - inset && y < shot.h; ++y)
      for (long x = origin.first + px(d->x, ratio) + inset; x < origin.first + px(d->x + d->w, ratio) - inset && x < shot.w; ++x) {
        if (inside(*again, x, y) || inside(*close, x, y)) continue;
        const uint32_t c = shot.at(int(x), int(y));
        picture_pixels += near(c, kLeft) || near(c, kRight) || (c & 0xffffff) == 0;
        ink += text_ink(c);
      }
    return picture_pixels == 0 && ink >= 60;
  };
  // The second session, to `other`, from the Overview's tab (the first tab): three tabs then.
  auto second_session = [&](test::PasswordHost& other) {
    ASSERT_TRUE(tab_box(0)) << why();
    click(main, *tab_box(0), ratio, origin);
    connect_in_a_tab(&other);
    if (HasFatalFailure()) return;
    ASSERT_EQ(tabs(), 3u) << why();
    ASSERT_TRUE(eventually([&] { return session_shown(shot); }, 30000)) << why();
  };
  // One session ends (`end` ends it, and the dialog says `said`): its dialog, drawn whole over the
  // other's picture, closed by its Close at the first click; then the page takes clicks (the Overview's tab).
  auto end_one = [&](const char* what, const std::function<void()>& end, const char* said) {
    SCOPED_TRACE(what);
    end();
    ASSERT_TRUE(eventually([&] {
      return ended_text().find(said) != std::string::npos && part("endedBox") && part("endedClose");
    }, 20000)) << ended_text() << why();
    EXPECT_TRUE(eventually([&] { return tabs() == 2; }, 10000)) << why();
    const bool whole = eventually(dialog_whole, 10000);
    save(shot, shot_name(what));
    EXPECT_TRUE(whole) << picture_pixels << " pixels of the picture (or black) inside the dialog, " << ink
                       << " of text" << why();
    click(main, *part("endedClose"), ratio, origin);
    EXPECT_TRUE(eventually([&] { return !part("endedBox"); }, 5000)) << "Close did not close the dialog" << why();
    ASSERT_TRUE(tab_box(0)) << why();
    click(main, *tab_box(0), ratio, origin);
    EXPECT_TRUE(page_has("field", 5000)) << "the Overview's tab took no click" << why();
  };

  // Three hosts more showing the same screen.
  test::PasswordHost second(rv.port(), (t.path / "host2").string(), kPassword);
  test::PasswordHost third(rv.port(), (t.path / "host3").string(), kPassword);
  test::PasswordHost fourth(rv.port(), (t.path / "host4").string(), kPassword);
  ASSERT_TRUE(second.address != 0 && third.address != 0 && fourth.address != 0) << "a host did not register";
  // As a person who used the session does: a click into its picture (the keyboard goes there), then End.
  const auto by_end = [&] {
    xdo("mousemove --window " + std::to_string(main) + " " + std::to_string(at.x + at.width / 2) + " " +
        std::to_string(at.y + at.height / 2) + " click 1");
    click(main, *part("end"), ratio, origin);
  };
  constexpr const char* kByEnd = "You ended the session after";

  // The newer session in front.
  second_session(second);
  if (HasFatalFailure()) return;
  save(shot, shot_name("two-sessions"));
  end_one("ended-newer-of-two", by_end, kByEnd);
  if (HasFatalFailure()) return;

  // The older session brought to the front, the newer one behind it.
  second_session(third);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(tab_box(1)) << why();
  click(main, *tab_box(1), ratio, origin);
  ASSERT_TRUE(eventually([&] { return part("end").has_value(); }, 10000)) << why();
  end_one("ended-older-of-two", by_end, kByEnd);
  if (HasFatalFailure()) return;

  // The one behind (the third host's) ended by its host, the newer one in front.
  second_session(fourth);
  if (HasFatalFailure()) return;
  end_one("ended-behind-by-its-host", [&] { third.end_session(); }, "The other computer ended the session after");
  if (HasFatalFailure()) return;

  // Two sessions again, the page's process ended and the page loaded again with both, then End on the
  // one in front.
  test::PasswordHost fifth(rv.port(), (t.path / "host5").string(), kPassword);
  ASSERT_NE(fifth.address, 0u) << "a host did not register";
  second_session(fifth);
  if (HasFatalFailure()) return;
  const std::vector<pid_t> pages = quil::testing::page_processes(app.pid());
  ASSERT_FALSE(pages.empty()) << "no page process below the program";
  probe_from = log().size();
  for (pid_t pg : pages) ASSERT_EQ(::kill(pg, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return tabs() == 3 && part("end").has_value() && picture_over_area(); }, 30000))
      << "the page did not come back to both sessions" << why();
  end_one("ended-one-of-two-after-restart", by_end, kByEnd);
  EXPECT_TRUE(app.running());
}

// Not run with the others: how the pages hold up, measured. Page loads and session starts in a loop
// (QUIL_MEASURE_ROUNDS rounds, 20 unless set): each round loads the page again (F9, the probe's) and
// starts a session from the connect box, sees its picture and ends it by End. It prints the rounds,
// the ends of page processes (none is caused here) and the time a round took; compare the rendering
// chosen here with QUIL_WEB_ACCELERATION=on, which draws with GL whatever the renderer.
TEST_P(DesktopView, DISABLED_MeasurePageLoadsAndSessionStarts) {
  if (IsSkipped() || GetParam() != 1) return;
  const char* asked = std::getenv("QUIL_MEASURE_ROUNDS");
  const int rounds = asked && std::atoi(asked) > 0 ? std::atoi(asked) : 20;
  std::vector<double> took;
  int shown = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto began = std::chrono::steady_clock::now();
    if (i > 0) {
      probe_from = log().size();
      xdo("key --window " + std::to_string(main) + " F9");
    }
    connect_in_a_tab();
    if (HasFatalFailure()) break;
    Shot shot;
    shown += eventually([&] { return session_shown(shot); }, 30000);
    end_by_end();
    // The host takes the next viewer only once it has let the last one go (till then it is busy): the
    // round ends after a second's pause, outside the time counted.
    took.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const std::string l = log();
  auto count = [&](const char* what) {
    size_t n = 0;
    for (size_t at = l.find(what); at != std::string::npos; at = l.find(what, at + 1)) ++n;
    return n;
  };
  const size_t ends = count("lost its process");
  std::sort(took.begin(), took.end());
  const double total = std::accumulate(took.begin(), took.end(), 0.0);
  const size_t drawn = l.find("web views drawn");
  if (drawn == std::string::npos) ADD_FAILURE() << "the log does not say how web views are drawn";
  std::cout << "measured: " << (drawn == std::string::npos ? std::string() : l.substr(drawn, l.find('\n', drawn) - drawn))
            << "\nrounds " << took.size() << " of " << rounds << ", page loads " << count("web    started")
            << ", session pictures seen " << shown
            << ", page process ends " << ends << ", a round " << (took.empty() ? 0 : total / double(took.size()))
            << " s on average, " << (took.empty() ? 0 : took[took.size() / 2]) << " s median, "
            << (took.empty() ? 0 : took.back()) << " s at most\n";
  EXPECT_EQ(ends, 0u);
  EXPECT_TRUE(app.running());
}

}  // namespace
}  // namespace quil::desktop
