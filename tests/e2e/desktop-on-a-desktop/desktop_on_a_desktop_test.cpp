// tervane-desktop on a desktop like a person's rather than a bare test screen: run as an ordinary user
// (the program, its front end and its folders staged where that user can reach them: CI's clone may
// lie in a folder only root can enter), under a window manager (openbox), with the toolkit's
// accessibility bridge on (a session bus of the user's own, the accessibility bus started from it),
// in a Chinese locale with no input method server (GTK would pick its X input method module there),
// and without XDG_RUNTIME_DIR (su, runuser, a container). The first screen ("signing in isn't
// available here", no account service) keeps a title strip: it moves the window when dragged and its
// minimize button minimizes it. Going on without an account, the Connect field takes "123" typed with
// the keyboard and draws it; the about dialog opens from the palette. Screenshots go to build/screens/.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <thread>

#include "child_process.h"
#include "desktop_program.h"
#include "eventually.h"
#include "in_ci.h"
#include "temp_dir.h"
#include "xvfb.h"
// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xatom.h>

#include "page_probe.h"

namespace {

namespace fs = std::filesystem;
using quil::testing::eventually;
using quil_e2e::Box;

constexpr int kWidth = 1600, kHeight = 1000;
constexpr const char* kLocale = "zh_CN.UTF-8";

bool have(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// A window's title as the toolkit sets it in UTF-8 (_NET_WM_NAME); WM_NAME cannot carry a Chinese one.
std::string utf8_title(Display* d, Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False, XInternAtom(d, "UTF8_STRING", False),
                         &type, &format, &n, &after, &data) == Success && data && format == 8)
    out.assign(reinterpret_cast<const char*>(data), n);
  if (data) XFree(data);
  return out;
}

// The window manager reparents the program's window into a frame of its own: the window with the
// title among the root's children and grandchildren.
Window client_window(Display* d, const char* title) {
  for (Window top : quil_e2e::children_of(d, DefaultRootWindow(d))) {
    std::vector<Window> look{top};
    for (Window c : quil_e2e::children_of(d, top)) look.push_back(c);
    for (Window w : look) {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) continue;
      char* name = nullptr;
      bool ours = XFetchName(d, w, &name) && name && std::string(name) == title;
      if (name) XFree(name);
      ours = ours || utf8_title(d, w) == title;
      if (ours) return w;
    }
  }
  return 0;
}

// ICCCM's WM_STATE of a client window: 1 normal, 3 iconic, -1 none.
long wm_state(Display* d, Window w) {
  const Atom a = XInternAtom(d, "WM_STATE", False);
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  long state = -1;
  if (XGetWindowProperty(d, w, a, 0, 2, False, a, &type, &format, &n, &after, &data) == Success && data && n > 0)
    state = static_cast<long>(reinterpret_cast<unsigned long*>(data)[0]);
  if (data) XFree(data);
  return state;
}

class DesktopOnADesktop : public ::testing::Test, public quil_e2e::ProbedPages {
protected:
  // The edition started: the main one, or the agent edition (its own program identity and page).
  virtual bool agent_edition() const { return false; }

  void SetUp() override {
    if (agent_edition()) title = "Quilmar 代理端";
    for (const char* p : {"openbox", "dbus-daemon", "localedef", "xdotool"})
      if (!have(p)) QUIL_COMPONENT_MISSING(std::string(p) + " is not installed");
    const fs::path dist = fs::path(QUIL_SOURCE_DIR) / "web" / "dist";
    if (!fs::exists(dist / "index.html")) QUIL_COMPONENT_MISSING("the web front end is not built (web/dist)");
    ASSERT_EQ(x.start((std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24").c_str()), "");

    // The stage: a folder everyone may enter, with the program, its front end and the locale in it,
    // and the user's home.
    stage = t.path / "stage";
    fs::create_directories(stage / "bin");
    fs::copy_file(QUIL_DESKTOP_PROGRAM, stage / "bin" / "tervane-desktop");
    ASSERT_EQ(quil_e2e::front_end_with_probe(dist, fs::path(QUIL_SOURCE_DIR) / "tests/e2e/desktop-on-a-desktop/probe.js",
                                             stage / "web"),
              "");
    // The locale compiled into the stage: a machine need not have generated it.
    fs::create_directories(stage / "locale");
    if (std::system(("localedef -i zh_CN -f UTF-8 '" + (stage / "locale" / kLocale).string() + "' >/dev/null 2>&1").c_str()) !=
        0)
      QUIL_COMPONENT_MISSING("the zh_CN locale cannot be compiled (the locales package is missing)");
    home = stage / "home";
    fs::create_directories(home);
    // As root: an ordinary user, "nobody", runs everything; otherwise the caller is one.
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwnam("nobody");
      ASSERT_NE(pw, nullptr);
      uid = pw->pw_uid;
      as_user = {"runuser", "-u", "nobody", "--"};
      for (const fs::path& p : {t.path, stage, stage / "bin"}) fs::permissions(p, fs::perms(0755));
      ASSERT_EQ(std::system(("chmod -R a+rX '" + stage.string() + "' && chown -R nobody: '" + home.string() + "'").c_str()),
                0);
    } else {
      uid = ::getuid();
    }
    // The program keeps one instance and one runtime folder per user: this test run by another clone
    // on the same machine at the same time would have its window handed to ours (and its folder
    // removed under it). One at a time, then.
    user_lock = ::open(("/tmp/quilmar-e2e-user-" + std::to_string(uid) + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC,
                       0666);
    ASSERT_GE(user_lock, 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (::flock(user_lock, LOCK_EX | LOCK_NB) != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "another run of this test kept user " << uid << " for 120 s";
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Without XDG_RUNTIME_DIR and a login session the program makes a private folder of its own.
    run_dir = "/tmp/quilmar-app-" + std::to_string(uid);
    struct stat st {};
    made_run_dir = ::lstat(("/run/user/" + std::to_string(uid)).c_str(), &st) != 0 && ::lstat(run_dir.c_str(), &st) != 0;

    ASSERT_TRUE(wm.start({"openbox"}, {{"DISPLAY", x.display()}}, t.path / "openbox.out", t.path / "openbox.err"));
    // The user's own session bus; the toolkit's bridge starts the accessibility bus from it. Only
    // that service can be started there: no keyring answers (this screen needs none), as on a
    // desktop without one.
    if (!fs::exists("/usr/share/dbus-1/services/org.a11y.Bus.service") || ::access("/usr/libexec/at-spi-bus-launcher", X_OK) != 0)
      QUIL_COMPONENT_MISSING("the accessibility bus is not installed (at-spi2-core)");
    fs::create_directories(stage / "services");
    fs::copy_file("/usr/share/dbus-1/services/org.a11y.Bus.service", stage / "services" / "org.a11y.Bus.service");
    bus_address = "unix:path=" + (home / "bus").string();
    std::ofstream(stage / "bus.conf") << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                         "<busconfig><type>session</type><listen>" + bus_address + "</listen>"
                                         "<auth>EXTERNAL</auth><servicedir>" + (stage / "services").string() +
                                         "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                         "<allow eavesdrop=\"true\"/>"
                                         "<allow own=\"*\"/></policy></busconfig>\n";
    fs::permissions(stage / "bus.conf", fs::perms(0644));
    std::vector<std::string> bus_argv = as_user;
    for (const std::string& a : {std::string("dbus-daemon"), "--config-file=" + (stage / "bus.conf").string(),
                                 std::string("--nofork")})
      bus_argv.push_back(a);
    ASSERT_TRUE(bus.start(bus_argv, {}, t.path / "bus.out", t.path / "bus.err"));
    ASSERT_TRUE(eventually([&] { return fs::exists(home / "bus"); }, 10000)) << "the session bus did not start";
    // The accessibility bus, as a desktop session starts it at login.
    std::vector<std::string> a11y_argv = as_user;
    for (const char* a : {"env", "/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}) a11y_argv.push_back(a);
    a11y_argv.insert(a11y_argv.begin() + long(as_user.size()) + 1,
                     {"DBUS_SESSION_BUS_ADDRESS=" + bus_address, "DISPLAY=" + x.display(), "HOME=" + home.string()});
    ASSERT_TRUE(a11y.start(a11y_argv, {}, t.path / "a11y.out", t.path / "a11y.err", /*keep_env=*/false));

    dpy = XOpenDisplay(x.display().c_str());
    ASSERT_TRUE(dpy);
    probe_dpy = dpy;
    probe_log = home / "logs" / "engine.log";
    // As a desktop starts it: no NO_AT_BRIDGE, no GTK_IM_MODULE, no runtime folder.
    std::vector<std::string> argv = as_user;
    argv.push_back("env");
    for (const auto& [k, v] : std::initializer_list<std::pair<std::string, std::string>>{
             {"HOME", home.string()},
             {"DISPLAY", x.display()},
             {"DBUS_SESSION_BUS_ADDRESS", bus_address},
             {"LANG", kLocale},
             {"LC_ALL", kLocale},
             {"LANGUAGE", "zh_CN"},
             {"LOCPATH", (stage / "locale").string()},
             {"XDG_SESSION_TYPE", "x11"},
             {"XDG_CONFIG_HOME", (home / "config").string()},
             {"XDG_CACHE_HOME", (home / "cache").string()},
             {"XDG_DATA_HOME", (home / "data").string()},
             {"QUIL_LOG_DIR", (home / "logs").string()},
             {"QUIL_APP_DATA", (home / "app").string()},
             {"TERVANE_API_URL", "/"},
             {"TERVANE_RV", "127.0.0.1:9"},
             {"QUIL_WEB_DIR", (stage / "web").string()}})
      argv.push_back(k + "=" + v);
    argv.push_back((stage / "bin" / "tervane-desktop").string());
    if (agent_edition()) argv.push_back("--edition=agent");
    ASSERT_TRUE(app.start(argv,
                          {{"XDG_RUNTIME_DIR", ""}, {"NO_AT_BRIDGE", ""}, {"GTK_IM_MODULE", ""}, {"XMODIFIERS", ""},
                           {"QUIL_USER_RUN_DIR", ""}, {"QUIL_USER_TEMP_DIR", ""}, {"WAYLAND_DISPLAY", ""}},
                          t.path / "app.out", t.path / "app.err", /*keep_env=*/false));
  }

  void TearDown() override {
    app.stop();
    a11y.stop();
    bus.stop();
    wm.stop();
    if (dpy) XCloseDisplay(dpy);
    if (made_run_dir) fs::remove_all(run_dir);
    if (user_lock >= 0) ::close(user_lock);
  }

  std::string why() {
    shot("failed");
    return "\n" + quil_e2e::log_tail(quil::testing::read_file(probe_log)) + quil::testing::read_file(t.path / "app.err");
  }
  void shot(const std::string& what) {
    quil_e2e::save(quil_e2e::grab_settled_screen(dpy), QUIL_SCREENS_DIR, "desktop-on-a-desktop-" + what + ".png");
  }
  void xdo(const std::string& args) { ASSERT_EQ(x.run("xdotool " + args), 0) << args; }
  // A point of the page on the screen (the window's place as the window manager put it).
  std::pair<long, long> on_screen(const Box& b) {
    const Window w = client_window(dpy, title.c_str());
    const quil::json::Value p = page("main");
    const double ratio = p.find("dpr") ? p.find("dpr")->number() : 1;
    int rx = 0, ry = 0;
    Window child = 0;
    XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &rx, &ry, &child);
    return {rx + quil_e2e::px(b.x + b.w / 2, ratio), ry + quil_e2e::px(b.y + b.h / 2, ratio)};
  }
  void press(const Box& b) {
    const auto [px, py] = on_screen(b);
    xdo("mousemove " + std::to_string(px) + " " + std::to_string(py) + " click 1");
  }
  std::pair<int, int> window_place() {
    int rx = 0, ry = 0;
    Window child = 0;
    XTranslateCoordinates(dpy, client_window(dpy, title.c_str()), DefaultRootWindow(dpy), 0, 0, &rx, &ry, &child);
    return {rx, ry};
  }

  std::string title = "Quilmar";  // the window's, once the page has named it
  quil::testing::TempDir t;
  quil::testing::Xvfb x;
  quil::testing::Child wm, bus, a11y, app;
  fs::path stage, home;
  std::vector<std::string> as_user;
  uid_t uid = 0;
  std::string bus_address, run_dir;
  bool made_run_dir = false;
  int user_lock = -1;
  Display* dpy = nullptr;
};

TEST_F(DesktopOnADesktop, TheFirstScreenMovesAndMinimizesAndTheFieldDrawsWhatIsTyped) {
  // The notice, in Chinese, with the window's buttons over it.
  ASSERT_TRUE(eventually([&] { return !text("main", "notice").empty() && part("main", "strip") && client_window(dpy, "Quilmar"); },
                         90000))
      << "no notice" << why();
  EXPECT_EQ(text("main", "notice"), "此处无法登录账户");
  shot("notice");
  EXPECT_TRUE(fs::is_directory(run_dir)) << "the program's own runtime folder";

  // Dragged by its strip, the window moves with the pointer.
  const auto before = window_place();
  const auto [sx, sy] = on_screen(*part("main", "strip"));
  xdo("mousemove " + std::to_string(sx - 300) + " " + std::to_string(sy) + " mousedown 1");
  for (int step = 1; step <= 4; ++step) {
    // The pace of a person's drag, not a wait for a result (what the drag did is judged by the wait
    // after the button is let go). The window manager follows a step whenever it comes; 100 ms a
    // step (stretched by QUIL_TEST_SLOW) is time for it to take the drag from the press before the first.
    quil::testing::quiet_for(std::chrono::milliseconds(100));
    xdo("mousemove " + std::to_string(sx - 300 + 20 * step) + " " + std::to_string(sy + 15 * step));
  }
  xdo("mouseup 1");
  ASSERT_TRUE(eventually([&] { return window_place() != before; }, 10000)) << "the window did not move" << why();
  const auto after = window_place();
  EXPECT_NEAR(after.first - before.first, 80, 10);
  EXPECT_NEAR(after.second - before.second, 60, 10);
  shot("moved");

  // Its minimize button minimizes it; the window manager brings it back.
  const Window w = client_window(dpy, "Quilmar");
  press(*part("main", "minimize"));
  ASSERT_TRUE(eventually([&] { return wm_state(dpy, w) == 3; }, 10000)) << "not minimized" << why();
  xdo("windowactivate --sync " + std::to_string(w));
  ASSERT_TRUE(eventually([&] { return client_window(dpy, "Quilmar") != 0; }, 10000)) << "not shown again" << why();

  // On without an account; the Connect field draws what is typed into it.
  ASSERT_TRUE(eventually([&] { return part("main", "go").has_value(); }, 10000)) << why();
  press(*part("main", "go"));
  ASSERT_TRUE(eventually([&] { return part("main", "field").has_value() && text("main", "notice").empty(); }, 30000))
      << why();
  // Where it stays once the page has laid out what comes with it (a banner above it can come half a
  // second later and move it): the field held still, pressed again should it have moved after all.
  Box field;
  long fx = 0, fy = 0;
  int fw = 0, fh = 0;
  const double ratio = page("main").find("dpr") ? page("main").find("dpr")->number() : 1;
  const auto grab_field = [&] { return quil_e2e::grab(dpy, int(fx - fw / 2), int(fy - fh / 2), fw, fh); };
  quil_e2e::Shot empty;
  bool focused = false;
  for (int attempt = 0; attempt < 3 && !focused; ++attempt) {
    const auto still = part_still_for("main", "field");
    ASSERT_TRUE(still) << "the Connect field did not stand still" << why();
    field = *still;
    std::tie(fx, fy) = on_screen(field);
    fw = int(quil_e2e::px(field.w, ratio));
    fh = int(quil_e2e::px(field.h, ratio));
    empty = grab_field();
    press(field);
    focused = eventually([&] { return page("main").find("focused") != nullptr; }, 10000);
  }
  ASSERT_TRUE(focused) << "no focus" << why();
  xdo("type --delay 100 123");
  ASSERT_TRUE(eventually([&] { return text("main", "value") == "123"; }, 10000)) << why();
  // Drawn: with the focus elsewhere (no caret), dark text where the field showed only its grey
  // placeholder.
  press(Box{field.x, field.y + 300, field.w, field.h});
  ASSERT_TRUE(eventually([&] { return page("main").find("focused") == nullptr; }, 10000)) << why();
  const auto dark = [](const quil_e2e::Shot& s) {
    int n = 0;
    for (int j = 0; j < s.h; ++j)
      for (int i = 0; i < s.w; ++i) n += quil_e2e::near(s.at(i, j), 0x1a1a1a, 70);
    return n;
  };
  const int dark_empty = dark(empty);
  // Where the field is now (the address service's banner may have pushed it down meanwhile).
  const auto grab_field_now = [&] {
    const Box now = part("main", "field").value_or(field);
    const auto [nx, ny] = on_screen(now);
    return quil_e2e::grab(dpy, int(nx - fw / 2), int(ny - fh / 2), fw, fh);
  };
  ASSERT_TRUE(eventually([&] { return dark(grab_field_now()) > dark_empty + 30; }, 10000))
      << "the field did not draw what was typed (" << dark_empty << " dark pixels empty, " << dark(grab_field_now())
      << " now)" << why();
  shot("typed");

  // The about dialog opens from the palette.
  xdo("key ctrl+k");
  ASSERT_TRUE(eventually([&] { return part("main", "aboutOption").has_value(); }, 10000)) << "no palette" << why();
  press(*part("main", "aboutOption"));
  ASSERT_TRUE(eventually([&] { return !text("main", "about").empty(); }, 10000)) << "no about dialog" << why();
  shot("about");
}

// The agent edition's window has no title bar of the window manager's either: its panel keeps a
// strip of its own. Dragged by it the window moves, its minimize button minimizes it, and its close
// button stands in for the tray's Quit (no tray here), which asks for the administrator password.
class AgentEditionOnADesktop : public DesktopOnADesktop {
protected:
  bool agent_edition() const override { return true; }
};

TEST_F(AgentEditionOnADesktop, ItsStripMovesMinimizesAndClosesTheWindow) {
  ASSERT_TRUE(eventually([&] { return text("main", "heading") == title && part("main", "close") && client_window(dpy, title.c_str()); },
                         90000))
      << "no agent panel with its strip" << why();
  const quil::json::Value shown = page("main");
  const quil::json::Value* buttons = shown.find("buttons");
  ASSERT_TRUE(buttons && buttons->if_array() && buttons->if_array()->size() == 3) << "not – □ × " << why();
  shot("agent");

  const auto before = window_place();
  const Box strip = *part("main", "strip");
  // A point of the strip left of its buttons, at its height.
  const auto [sx, sy] = on_screen(Box{strip.x, strip.y, strip.w / 2, strip.h});
  xdo("mousemove " + std::to_string(sx) + " " + std::to_string(sy) + " mousedown 1");
  for (int step = 1; step <= 4; ++step) {
    // The pace of a person's drag, not a wait for a result (what the drag did is judged by the wait
    // after the button is let go). The window manager follows a step whenever it comes; 100 ms a
    // step (stretched by QUIL_TEST_SLOW) is time for it to take the drag from the press before the first.
    quil::testing::quiet_for(std::chrono::milliseconds(100));
    xdo("mousemove " + std::to_string(sx + 20 * step) + " " + std::to_string(sy + 15 * step));
  }
  xdo("mouseup 1");
  ASSERT_TRUE(eventually([&] { return window_place() != before; }, 10000)) << "the window did not move" << why();
  const auto after = window_place();
  EXPECT_NEAR(after.first - before.first, 80, 10);
  EXPECT_NEAR(after.second - before.second, 60, 10);

  const Window w = client_window(dpy, title.c_str());
  press(*part("main", "minimize"));
  ASSERT_TRUE(eventually([&] { return wm_state(dpy, w) == 3; }, 10000)) << "not minimized" << why();
  xdo("windowactivate --sync " + std::to_string(w));
  ASSERT_TRUE(eventually([&] { return client_window(dpy, title.c_str()) != 0; }, 10000)) << "not shown again" << why();

  ASSERT_TRUE(eventually([&] { return part("main", "close").has_value(); }, 10000)) << why();
  press(*part("main", "close"));
  ASSERT_TRUE(eventually([&] { return !text("main", "dialog").empty(); }, 10000)) << "the close asked nothing" << why();
  EXPECT_TRUE(app.running()) << "the agent edition quit without its password";
  shot("agent-close");
}

}  // namespace
