// A session between two tervane-desktop programs that the relay carries when the relay stops: the
// real program with the built front end (a probe script beside it writes what each window shows to
// its engine log) as the host and as the viewer, each on an Xvfb under a window manager (openbox) with
// a session bus and a keyring of its own, neither signed in (no account service); the rendezvous
// program on loopback registers the host and relays. The viewer dials the host's address, the person
// at the host holds Accept, the session comes up directly and moves through the relay (the viewer's
// engine is told to take the relay for much closer, as it would with a host far away). Then the
// rendezvous program is stopped: the session goes back to the direct path within a few seconds and
// goes on, the picture keeps changing, the bar never calls a dead picture excellent and says the
// direct route, and neither side ends the session or logs an end; the viewer's accessibility tree
// (AT-SPI, the toolkit's bridge on) has the bar's session time, named by its text. A session
// reconnected through the relay only has no other path: the relay's stop is told as a lost session in
// both windows and logged on both sides. Screenshots of both screens before, during and after go to
// build/screens/.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "desktop_program.h"
#include "eventually.h"
#include "in_ci.h"
#include "own_keyring.h"
#include "private_keyring.h"
#include "quil/base/json.h"
#include "quil/platform/ui_tree.h"
#include "rendezvous_program.h"
#include "temp_dir.h"
#include "xvfb.h"
// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include "page_probe.h"
// The accessibility tree's status below is not Xlib's.
#undef Status

namespace quil::desktop {
namespace {

namespace fs = std::filesystem;
using quil::testing::eventually;
using quil_e2e::Box;

constexpr int kWidth = 1280, kHeight = 800;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// A square at the right of the host's screen, halfway down (where the host's window shows nothing
// and no notice comes), that changes its colour five times a second above every window (the window
// manager leaves it be): while the session lives the viewer's picture keeps changing.
class Blinker {
public:
  explicit Blinker(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), kWidth - 220, 320, 200, 200, 0, CopyFromParent,
                         InputOutput, CopyFromParent, CWOverrideRedirect, &a);
    XMapRaised(dpy_, win_);
    XSync(dpy_, False);
    thread_ = std::thread([this] {
      for (int i = 0; !done_; ++i) {
        XSetWindowBackground(dpy_, win_, i % 2 ? 0xd81b60 : 0x1e88e5);
        XClearWindow(dpy_, win_);
        XRaiseWindow(dpy_, win_);
        XSync(dpy_, False);
        // The blink's pace, nothing is read after it: five changes a second are enough for the viewer's
        // picture to differ between any two of the test's looks, which are seconds apart.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  ~Blinker() {
    done_ = true;
    if (thread_.joinable()) thread_.join();

    if (dpy_) XCloseDisplay(dpy_);
  }

private:
  Display* dpy_ = nullptr;
  Window win_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// One of the two programs: its screen and window manager, its places, its log and what it shows.
struct Program : quil_e2e::ProbedPages {
  std::string name;
  quil::testing::Xvfb x;
  quil::testing::Child wm;
  Display* dpy = nullptr;
  quil::testing::Child app;
  fs::path root;

  ~Program() {
    app.stop();
    wm.stop();
    if (dpy) XCloseDisplay(dpy);
  }
  std::string log() { return quil::testing::read_file(probe_log); }
  bool press(const Box& b, const std::string& how = "click 1") {
    std::string args = main_click(b);
    if (args.empty()) return false;
    args.replace(args.rfind("click 1"), 7, how);
    return x.run("xdotool " + args) == 0;
  }
  bool press_part(const char* key, int ms = 30000) {
    std::optional<Box> b;
    return eventually([&] { return (b = settled_part("main", key)).has_value(); }, ms) && press(*b);
  }
  // What the screen shows of the host's blinking square in the viewer's picture, as one number that
  // changes with any pixel of it; none while there is no picture place. Only the square's place is
  // looked at: the bar's details lie over the picture's top left, with numbers that change, and
  // notices come at its lower right.
  std::optional<uint64_t> picture() {
    const auto area = part("main", "area");
    if (!area || area->w < 40 || area->h < 40) return std::nullopt;
    const auto from = main_on_screen(area->x + area->w * 0.85, area->y + area->h * 0.43),
               to = main_on_screen(area->x + area->w * 0.97, area->y + area->h * 0.62);
    if (!from || !to) return std::nullopt;
    const quil_e2e::Shot s = quil_e2e::grab(dpy, int(from->first), int(from->second), int(to->first - from->first),
                                            int(to->second - from->second));
    if (s.bgra.empty()) return std::nullopt;
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : s.bgra) h = (h ^ b) * 1099511628211ull;
    return h;
  }
  // Whether the picture changes within `ms`: two looks that differ.
  bool picture_changes(int ms) {
    std::optional<uint64_t> first;
    return eventually([&] {
      const auto now = picture();
      if (!first) first = now;
      return now && first && *now != *first;
    }, ms);
  }
  void shot(const std::string& what) {
    quil_e2e::save(quil_e2e::grab_settled_screen(dpy, 1500), QUIL_SCREENS_DIR, "desktop-relay-" + name + "-" + what + ".png");
  }
};

class DesktopRelay : public quil::test::Keyring {
protected:
  void SetUp() override {
    quil::test::Keyring::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path dist = fs::path(QUIL_SOURCE_DIR) / "web" / "dist";
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
    host.name = "host";
    viewer.name = "viewer";
    if (std::string m = quil_e2e::desktop_displays(dist, {{&host.x, size}, {&viewer.x, size}}); !m.empty())
      QUIL_COMPONENT_MISSING(m);
    for (const char* p : {"openbox", "dbus-send"})
      if (!quil::test::have(p)) QUIL_COMPONENT_MISSING(std::string(p) + " is not installed");
    ASSERT_NE(rv->port(), 0) << "the rendezvous program did not start";
    // The viewer's own session bus and keyring; the host has this process's.
    ASSERT_EQ(viewer_keyring.start(t.path / "viewer" / "home"), "");
  }

  // Both programs started, each gone on without an account, as the person presses it (there is no
  // account service). `relay_closer` true: the viewer's engine takes the relay for much closer than the
  // host, so that a direct session moves through it (on loopback no host is far enough away for that);
  // false: it never does (a loaded machine can measure a host on loopback 90 ms away).
  void start(bool relay_closer) {
    const fs::path dist = fs::path(QUIL_SOURCE_DIR) / "web" / "dist";
    for (Program* p : {&host, &viewer}) {
      p->root = t.path / p->name;
      for (const char* d : {"config", "cache", "data", "run", "logs", "app"}) fs::create_directories(p->root / d);
      ASSERT_TRUE(p->wm.start({"openbox"}, {{"DISPLAY", p->x.display()}}, p->root / "openbox.out", p->root / "openbox.err"));
      p->dpy = XOpenDisplay(p->x.display().c_str());
      ASSERT_TRUE(p->dpy);
      p->probe_dpy = p->dpy;
      p->probe_log = p->root / "logs" / "engine.log";
      ASSERT_EQ(quil_e2e::front_end_with_probe(dist, QUIL_PROBE_SCRIPT, p->root / "web"), "");
      std::map<std::string, std::string> env{{"DISPLAY", p->x.display()},
                                             {"WAYLAND_DISPLAY", ""},
                                             {"TERVANE_API_URL", "/"},
                                             {"TERVANE_RV", "127.0.0.1:" + std::to_string(rv->port())},
                                             {"QUIL_WEB_DIR", (p->root / "web").string()},
                                             {"XDG_CONFIG_HOME", (p->root / "config").string()},
                                             {"XDG_CACHE_HOME", (p->root / "cache").string()},
                                             {"XDG_DATA_HOME", (p->root / "data").string()},
                                             {"QUIL_USER_RUN_DIR", (p->root / "run").string()},
                                             {"QUIL_USER_TEMP_DIR", (p->root / "run").string()},
                                             {"QUIL_LOG_DIR", (p->root / "logs").string()},
                                             {"QUIL_APP_DATA", (p->root / "app").string()}};
      if (p == &viewer) {
        const fs::path home = viewer_keyring.home;
        env["HOME"] = home.string();
        env["XDG_RUNTIME_DIR"] = (home / "run").string();
        env["DBUS_SESSION_BUS_ADDRESS"] = viewer_keyring.bus;
        // The toolkit's accessibility bridge on, as on a desktop: it starts the accessibility bus
        // from the viewer's session bus.
        env["NO_AT_BRIDGE"] = "";
        env["KORVEX_RELAY_CLOSER"] = relay_closer ? "1" : "0";
      }
      ASSERT_TRUE(p->app.start({QUIL_DESKTOP_PROGRAM}, env, p->root / "app.out", p->root / "app.err"));
    }
    for (Program* p : {&host, &viewer}) {
      ASSERT_TRUE(p->press_part("go", 90000)) << p->name << ": no way on without an account" << why();
      ASSERT_TRUE(eventually([&] { return !p->part("main", "go"); }, 20000)) << p->name << why();
    }
  }

  void TearDown() override {
    viewer.app.stop();
    host.app.stop();
  }

  std::string why() {
    host.shot("failed");
    viewer.shot("failed");
    return "\nhost:\n" + quil_e2e::log_tail(host.log(), 60) + quil::testing::read_file(host.root / "app.err") +
           "\nviewer:\n" + quil_e2e::log_tail(viewer.log(), 60) + quil::testing::read_file(viewer.root / "app.err") +
           host.unread_pages() + viewer.unread_pages();
  }

  // The viewer dials the host's address as its window shows it until the request shows on the host,
  // then the person there accepts it. The address changes every minute: typed again when the minute
  // turned before the request reached the host.
  void connect() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::string address;
      ASSERT_TRUE(eventually([&] { return !(address = host.text("main", "address")).empty(); }, 60000))
          << "the host shows no address" << why();
      std::erase(address, ' ');
      ASSERT_TRUE(viewer.press_part("field")) << why();
      ASSERT_EQ(viewer.x.run("xdotool key ctrl+a BackSpace type --delay 20 " + address), 0);
      ASSERT_EQ(viewer.x.run("xdotool key Return"), 0);
      if (!requested(20000).empty()) break;
    }
    accept();
  }
  // The window on the host that shows a request, once one shows within `ms`: the main window when it
  // is in front, else a request window of its own. Empty when none does.
  std::string requested(int ms) {
    std::string where;
    (void)eventually([&] {
      for (const char* k : {"main", "incoming"})
        if (host.part(k, "accept")) return (where = k), true;
      return false;
    }, ms);
    return where;
  }
  // The person at the host holds Accept until the session is up in the viewer's window (its bar
  // shows); a hold lost on a busy machine is held again, as a person would.
  void accept() {
    const std::string where = requested(20000);
    ASSERT_FALSE(where.empty()) << "no request on the host; the viewer's progress: " << viewer.text("main", "progress")
                                << " " << viewer.text("main", "failed") << why();
    host.shot("request");
    const std::string hold = "sleep 0.3 mousedown 1 sleep 3 mouseup 1";
    bool up = false;
    for (int attempt = 0; attempt < 3 && !up; ++attempt) {
      if (where == "main") {
        const auto accept = host.settled_part("main", "accept");
        if (!accept) break;
        ASSERT_TRUE(host.press(*accept, hold));
      } else {
        Window incoming = 0;
        const auto accept = host.settled_private_part("incoming", "accept", &incoming);
        if (!accept) break;
        int ix = 0, iy = 0;
        Window child = 0;
        XTranslateCoordinates(host.dpy, incoming, DefaultRootWindow(host.dpy), 0, 0, &ix, &iy, &child);
        ASSERT_EQ(host.x.run("xdotool mousemove " + std::to_string(ix + quil_e2e::px(accept->x + accept->w / 2, 1)) +
                             " " + std::to_string(iy + quil_e2e::px(accept->y + accept->h / 2, 1)) + " " + hold),
                  0);
      }
      up = eventually([&] { return viewer.part("main", "qualityButton").has_value(); }, 20000);
    }
    ASSERT_TRUE(up) << "the session did not open in the viewer's window" << why();
  }
  // The bar's details opened, as a person looks at the route; the route they show.
  std::string route() {
    if (viewer.text("main", "route").empty()) {
      EXPECT_TRUE(viewer.press_part("qualityButton")) << why();
      EXPECT_TRUE(eventually([&] { return !viewer.text("main", "route").empty(); }, 10000)) << "no route in the details" << why();
    }
    return viewer.text("main", "route");
  }

  // The viewer's session time as the accessibility tree of its main window tells it (AT-SPI, on the
  // accessibility bus of the viewer's own session bus): its kind and name, "" when no element's name
  // starts "Session time", or why the tree was not read.
  std::string session_time_in_tree() {
    // libatspi takes the session bus of its first use in this process: the viewer's.
    const std::string own = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", viewer_keyring.bus.c_str(), 1);
    auto client = quil::uia::open_atspi_client(viewer.x.display().c_str(), 2000);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", own.c_str(), 1);
    const Window main = quil_e2e::shown_window(viewer.dpy, "Quilmar");
    std::unique_ptr<quil::uia::Element> root;
    if (!client || !main || client->element_from_window(main, &root) != quil::uia::Status::ok)
      return "(the accessibility tree of the viewer's window was not reached)";
    std::string found;
    int seen = 0;
    const auto walk = [&](quil::uia::Element& e, int depth, auto& self) -> bool {
      if (++seen > 4000 || depth > 80) return false;
      quil::uia::Props p;
      if (e.props(&p) == quil::uia::Status::ok && p.name.rfind("Session time", 0) == 0) {
        found = std::string(quil::uia::control_kind_name(p.control_type)) + " \"" + p.name + "\"";
        return true;
      }
      std::unique_ptr<quil::uia::Element> c;
      if (e.first_child(&c) != quil::uia::Status::ok) return false;
      while (c) {
        if (self(*c, depth + 1, self)) return true;
        std::unique_ptr<quil::uia::Element> next;
        if (c->next_sibling(&next) != quil::uia::Status::ok) break;
        c = std::move(next);
      }
      return false;
    };
    walk(*root, 0, walk);
    return found;
  }

  std::unique_ptr<quil_e2e::RendezvousProgram> rv = std::make_unique<quil_e2e::RendezvousProgram>();
  quil::testing::TempDir t;
  quil_e2e::OwnKeyring viewer_keyring;
  Program host, viewer;
};

TEST_F(DesktopRelay, TheSessionGoesBackToTheDirectPathWhenTheRelayStops) {
  if (IsSkipped()) return;
  start(true);
  if (HasFatalFailure()) return;
  Blinker blinker(host.x.display());
  connect();
  if (HasFatalFailure()) return;
  route();
  ASSERT_TRUE(viewer.picture_changes(20000)) << "the viewer's picture does not change" << why();
  // The session came up directly and moves through the relay.
  ASSERT_TRUE(eventually([&] { return viewer.text("main", "route") == "Via relay"; }, 40000))
      << "the session was not moved through the relay: " << viewer.text("main", "route") << why();
  EXPECT_NE(viewer.log().find("moving the session through it"), std::string::npos) << why();
  ASSERT_TRUE(eventually([&] { return host.log().find(" (relay)") != std::string::npos; }, 10000))
      << "the host did not follow through the relay" << why();
  ASSERT_TRUE(viewer.picture_changes(10000)) << "the relayed picture does not change" << why();
  viewer.shot("relayed");
  host.shot("relayed");
  const size_t host_moves = count_of(host.log(), "peer moved to");

  // The rendezvous program stops. Until the session is back on the direct path the viewer's window is
  // watched: the bar must not call the connection excellent over a picture that has stood still 3 s (the
  // bar's statistics come once a second and tell 1.5 s of silence; the rest is the page's paint). Once
  // the session is back, things come again and the bar may say so while the picture catches up (on a
  // loaded machine it came 2 s after the move): that the picture changes again is checked below.
  const auto stopped = std::chrono::steady_clock::now();
  rv.reset();
  auto changed = std::chrono::steady_clock::now();
  std::optional<uint64_t> last = viewer.picture();
  std::string lie, during;
  bool during_shot = false;
  const bool back = eventually([&] {
    const auto now = std::chrono::steady_clock::now();
    const auto seen = viewer.picture();
    if (seen != last) changed = now, last = seen;
    const std::string quality = viewer.text("main", "quality");
    const bool moved_back = viewer.log().find("nothing came through the relay") != std::string::npos;
    if (!moved_back && now - changed > std::chrono::seconds(3) && quality.rfind("Excellent", 0) == 0 && lie.empty())
      lie = quality;
    if (!during_shot && now - stopped > std::chrono::milliseconds(1800)) {
      during = quality + " · " + viewer.text("main", "route");
      viewer.shot("relay-stopped");
      during_shot = true;
    }
    return during_shot && viewer.text("main", "route") == "Direct over the internet" &&
           viewer.log().find("nothing came through the relay") != std::string::npos;
  }, 15000);
  ASSERT_TRUE(back) << "the session did not go back to the direct path: " << viewer.text("main", "route") << " / "
                    << viewer.text("main", "quality") << why();
  const double moved_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  EXPECT_LT(moved_s, 8.0 * quil::testing::slow_factor()) << "the move back took " << moved_s << " s";
  EXPECT_EQ(lie, "") << "the bar said \"" << lie << "\" over a picture that stood still";
  std::printf("1.8 s after the relay stopped the bar said: %s; back on the direct path after %.1f s\n", during.c_str(),
              moved_s);
  EXPECT_TRUE(viewer.picture_changes(10000)) << "the picture does not change on the direct path" << why();
  EXPECT_TRUE(eventually([&] { return count_of(host.log(), "peer moved to") > host_moves; }, 10000))
      << "the host did not follow to the direct path" << why();
  viewer.shot("direct");
  host.shot("direct");

  // The same session goes on past the 8 s of silence that end a session on a dead path: its tab and
  // bar stay, the picture still changes, nobody was told of an end and neither log has one. 11 s after
  // the stop a session left on the dead relay would have ended (at 8 s), with 3 s to spare for a
  // loaded machine to tell it.
  std::this_thread::sleep_until(stopped + std::chrono::seconds(11));
  EXPECT_TRUE(viewer.picture_changes(10000)) << "the picture stopped on the direct path" << why();
  EXPECT_TRUE(viewer.part("main", "qualityButton").has_value()) << "the viewer's session is gone" << why();
  EXPECT_EQ(viewer.text("main", "ended"), "");
  EXPECT_EQ(viewer.text("main", "quality").rfind("Connection interrupted", 0), std::string::npos)
      << viewer.text("main", "quality");
  EXPECT_TRUE(host.part("pill", "pill").has_value()) << "the host's session pill went away" << why();
  EXPECT_EQ(count_of(viewer.log(), "down:"), 0u) << why();
  EXPECT_EQ(count_of(host.log(), "down:"), 0u) << why();
  viewer.shot("direct-later");
  // The bar's session time is in the window's accessibility tree, named by its text.
  std::string timer;
  EXPECT_TRUE(eventually([&] { return (timer = session_time_in_tree()).find("\"Session time ") != std::string::npos; }, 20000))
      << "the accessibility tree has no session time: " << timer;
  std::printf("the viewer's accessibility tree: %s\n", timer.c_str());
  EXPECT_TRUE(host.app.running());
  EXPECT_TRUE(viewer.app.running());
}

// Through the relay only (the bar's "Reconnect through the relay"): when the relay stops there is no
// other path. While the session waits out its silence the bar says that nothing comes; then both
// windows say that the connection was lost, and both logs have the end.
TEST_F(DesktopRelay, ASessionThatHasOnlyTheRelayIsToldAsLostOnBothSides) {
  if (IsSkipped()) return;
  start(false);
  if (HasFatalFailure()) return;
  Blinker blinker(host.x.display());
  connect();
  if (HasFatalFailure()) return;
  route();
  ASSERT_TRUE(viewer.press_part("viaRelay")) << why();
  // The viewer dials again; when the person there is asked once more, they accept once more.
  bool asked = false;
  ASSERT_TRUE(eventually([&] {
    asked = !requested(0).empty();
    return asked || viewer.log().find("up via relay") != std::string::npos;
  }, 30000)) << "the viewer did not dial again: " << viewer.text("main", "progress") << " " << viewer.text("main", "failed")
             << why();
  if (asked) accept();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return route() == "Via relay"; }, 30000))
      << "the session was not reopened through the relay: " << viewer.text("main", "route") << why();
  ASSERT_TRUE(viewer.picture_changes(10000)) << "the relayed picture does not change" << why();
  viewer.shot("relay-only");

  rv.reset();
  ASSERT_TRUE(eventually([&] { return viewer.text("main", "quality").rfind("Connection interrupted", 0) == 0; }, 8000))
      << "the bar does not say that nothing comes: " << viewer.text("main", "quality") << why();
  viewer.shot("relay-only-stopped");
  ASSERT_TRUE(eventually([&] { return viewer.text("main", "ended").find("The connection was lost after") != std::string::npos; },
                         30000))
      << "the viewer's window does not say that the session was lost: " << viewer.text("main", "ended") << why();
  ASSERT_TRUE(eventually([&] {
    const json::Value p = host.page("main");
    const json::Value* toasts = p.is_object() ? p.find("toasts") : nullptr;
    if (toasts && toasts->is_array())
      for (const json::Value& t : toasts->as_array())
        if (t.is_string() && t.as_string().find("was lost") != std::string::npos) return true;
    return false;
  }, 30000)) << "the host's window does not say that the session was lost" << why();
  viewer.shot("relay-only-lost");
  host.shot("relay-only-lost");
  EXPECT_TRUE(eventually([&] { return count_of(viewer.log(), "down: связь потеряна") == 1; }, 10000)) << why();
  EXPECT_TRUE(eventually([&] { return count_of(host.log(), "down: связь потеряна") == 1; }, 10000)) << why();
  EXPECT_TRUE(host.app.running());
  EXPECT_TRUE(viewer.app.running());
}

}  // namespace
}  // namespace quil::desktop
