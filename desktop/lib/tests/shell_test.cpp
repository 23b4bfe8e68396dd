// tervane-desktop as a program: its modes, and under an Xvfb and a private session bus of the test's
// own, its tray read and clicked from outside over the bus, its window rules, a second start.
#include <algorithm>
#include <atomic>
#include <gio/gio.h>

#include <gtest/gtest.h>
// After GoogleTest: X11's macros (None, Bool) would clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "eventually.h"
#include "in_ci.h"
#include "notification_server.h"
#include "quil/platform/capture_exclusion.h"
#include "quil/platform/picture_codec.h"
#include "temp_dir.h"
#include "tray_host.h"
#include "tray_view.h"
#include "x11_source.h"
#include "xvfb.h"

namespace {

// An XEmbed tray of the older kind, on its own display connection and thread: it owns the screen's
// tray selection, tells the screen so, and (when it docks) takes each icon that asks to be docked into
// its window, as a panel's notification area does. One that does not dock only holds the selection.
class XEmbedTray {
public:
  XEmbedTray(const std::string& display, bool docks) : docks_(docks) {
    // An icon may be gone by the time its request is read, as on any desktop: an X error is no failure.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    d_ = XOpenDisplay(display.c_str());
    if (!d_) return;
    const Window root = DefaultRootWindow(d_);
    tray_ = XCreateSimpleWindow(d_, root, 0, 0, 64, 32, 0, 0, 0);
    XSelectInput(d_, tray_, SubstructureNotifyMask);
    const Atom selection = XInternAtom(d_, ("_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(d_))).c_str(), False);
    XSetSelectionOwner(d_, selection, tray_, CurrentTime);
    XEvent m{};
    m.xclient.type = ClientMessage;
    m.xclient.window = root;
    m.xclient.message_type = XInternAtom(d_, "MANAGER", False);
    m.xclient.format = 32;
    m.xclient.data.l[0] = CurrentTime;
    m.xclient.data.l[1] = static_cast<long>(selection);
    m.xclient.data.l[2] = static_cast<long>(tray_);
    XSendEvent(d_, root, False, StructureNotifyMask, &m);
    XSync(d_, False);
    thread_ = std::thread([this] { serve(); });
  }
  ~XEmbedTray() { quit(); }
  // The panel quits: its window, and with it the selection, goes; a docked icon goes back to the root.
  void quit() {
    if (!d_) return;
    stop_ = true;
    thread_.join();
    XCloseDisplay(d_);
    d_ = nullptr;
  }
  bool ok() const { return d_ != nullptr; }
  int docked() const { return docked_; }

private:
  void serve() {
    const Atom opcode = XInternAtom(d_, "_NET_SYSTEM_TRAY_OPCODE", False);
    const Atom xembed = XInternAtom(d_, "_XEMBED", False);
    while (!stop_) {
      if (!XPending(d_)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the loop's own pace, no timer waited on
        continue;
      }
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type != ClientMessage || e.xclient.message_type != opcode || e.xclient.data.l[1] != 0 || !docks_) continue;
      const auto icon = static_cast<Window>(e.xclient.data.l[2]);
      // As a tray does: kept alive past this tray, taken in, shown, and told it is embedded.
      XAddToSaveSet(d_, icon);
      XReparentWindow(d_, icon, tray_, 0, 0);
      XMapWindow(d_, icon);
      XEvent n{};
      n.xclient.type = ClientMessage;
      n.xclient.window = icon;
      n.xclient.message_type = xembed;
      n.xclient.format = 32;
      n.xclient.data.l[0] = CurrentTime;
      n.xclient.data.l[1] = 0;  // XEMBED_EMBEDDED_NOTIFY
      n.xclient.data.l[3] = static_cast<long>(tray_);
      XSendEvent(d_, icon, False, NoEventMask, &n);
      XSync(d_, False);
      ++docked_;
    }
  }

  bool docks_;
  Display* d_ = nullptr;
  Window tray_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> docked_{0};
};


using quil::testing::Child;
using quil::testing::eventually;
using quil::testing::read_file;
using quil::testing::TrayView;

std::string program() { return QUIL_DESKTOP_PROGRAM; }

// ---- the modes: no display needed ------------------------------------------------------------------

TEST(DesktopModes, FirstArgumentAloneChoosesTheBridge) {
  quil::testing::TempDir t;
  std::map<std::string, std::string> env = {
      {"DISPLAY", ":9999"}, {"WAYLAND_DISPLAY", ""}, {"HOME", t.path}, {"QUIL_USER_RUN_DIR", t.path / "run"},
      {"QUIL_USER_TEMP_DIR", t.path / "run"}, {"QUIL_LOG_DIR", t.path / "logs"}, {"TERVANE_API_URL", "/"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (t.path / "no-bus").string()}};
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out_has, err_has;
  };
  const Case cases[] = {
      // The bridge's catalogue, with a display that does not exist: no display is ever opened.
      {{"--cli", "tools"}, 0, "open_session", ""},
      {{"--cli"}, 2, "", "usage: tervane-desktop --cli"},
      // The GUI for everything else; without a display it cannot start.
      {{"--MCP"}, 101, "", "failed to start the control app: cannot open display"},
      {{"--mcp=1"}, 101, "", "failed to start the control app"},
      {{"--hidden", "--mcp"}, 101, "", "failed to start the control app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv{program()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child p;
    ASSERT_TRUE(p.start(argv, env, t.path / "out", t.path / "err"));
    EXPECT_EQ(p.wait_exit(20000), c.code);
    EXPECT_NE(read_file(t.path / "out").find(c.out_has), std::string::npos) << read_file(t.path / "out");
    EXPECT_NE(read_file(t.path / "err").find(c.err_has), std::string::npos) << read_file(t.path / "err");
  }
  // --mcp serves until its input ends (here at once) and ends with 0.
  Child m;
  ASSERT_TRUE(m.start({program(), "--mcp"}, env, t.path / "out", t.path / "err"));
  EXPECT_EQ(m.wait_exit(20000), 0);
}

// ---- the GUI under Xvfb and a private bus -----------------------------------------------------------

class DesktopShell : public ::testing::Test {
protected:
  void SetUp() override {
    QUIL_START_XVFB(x_, "1600x1000x24");
    // Windows are found and keys pressed with xdotool.
    if (x_.run("xdotool version") != 0) QUIL_COMPONENT_MISSING("xdotool cannot be run");
    std::filesystem::create_directories(t_.path / "run");
    const std::string addr = "unix:path=" + (t_.path / "bus").string();
    // The daemon prints its address once it listens; its socket file exists a moment before that.
    if (!bus_daemon_.start({"dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=" + addr}, {}, t_.path / "bus.out",
                           t_.path / "bus.err") ||
        !eventually([&] { return read_file(t_.path / "bus.out").find("unix:") != std::string::npos; }, 10000)) {
      QUIL_COMPONENT_MISSING("dbus-daemon cannot be started");
    }
    std::string why;
    bus_ = quil::testing::bus_connect(addr, &why);
    if (!bus_) QUIL_COMPONENT_MISSING("the private bus cannot be reached: " + why);
    env_ = {{"DISPLAY", x_.display()},
            {"WAYLAND_DISPLAY", ""},
            {"DBUS_SESSION_BUS_ADDRESS", addr},
            {"HOME", t_.path},
            {"XDG_CONFIG_HOME", t_.path / "config"},
            {"XDG_CACHE_HOME", t_.path / "cache"},
            {"XDG_DATA_HOME", t_.path / "data"},
            {"QUIL_USER_RUN_DIR", t_.path / "run"},
            {"QUIL_USER_TEMP_DIR", t_.path / "run"},
            {"QUIL_LOG_DIR", t_.path / "logs"},
            {"QUIL_APP_DATA", t_.path / "app"},
            // No account service: the account state needs no credential store then.
            {"TERVANE_API_URL", "/"},
            {"NO_AT_BRIDGE", "1"},
            {"QUIL_WEB_DIR", ""},
            // In the sanitized build: the toolkit's own blocks left at exit are not the program's leaks.
            {"LSAN_OPTIONS", "suppressions=" QUIL_LSAN_SUPP}};
  }
  void TearDown() override {
    for (auto& a : apps_) a->stop();
    if (bus_) g_object_unref(bus_);
  }
  Child& start(std::vector<std::string> extra, bool test_page, const char* page_dir = QUIL_TEST_PAGE_DIR) {
    auto env = env_;
    if (test_page) env["QUIL_WEB_DIR"] = page_dir;
    std::vector<std::string> argv{program()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    apps_.push_back(std::make_unique<Child>());
    const auto n = std::to_string(apps_.size());
    EXPECT_TRUE(apps_.back()->start(argv, env, t_.path / ("out" + n), t_.path / ("err" + n)));
    return *apps_.back();
  }
  std::string log() { return read_file(t_.path / "logs" / "engine.log"); }
  // What the n-th program started (from 1) wrote to its standard error.
  std::string err(int n) { return read_file(t_.path / ("err" + std::to_string(n))); }
  bool log_has(const std::string& s, int ms = 20000) {
    return eventually([&] { return log().find(s) != std::string::npos; }, ms);
  }
  // A visible top-level window with this exact title.
  bool visible(const std::string& title) {
    std::string cmd = "DISPLAY=" + x_.display() + " xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return false;
    char buf[256];
    bool any = fgets(buf, sizeof buf, p) != nullptr;
    pclose(p);
    return any;
  }
  // The window manager's × on the visible window with this exact title: the close request it sends
  // (WM_DELETE_WINDOW); false when no such window is shown.
  bool close_by_title_bar(const std::string& title) {
    std::string cmd = "DISPLAY=" + x_.display() + " xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return false;
    char buf[64] = {};
    const bool any = fgets(buf, sizeof buf, p) != nullptr;
    pclose(p);
    if (!any) return false;
    Display* d = XOpenDisplay(x_.display().c_str());
    if (!d) return false;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = Window(std::stoul(buf));
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, ev.xclient.window, False, NoEventMask, &ev);
    XSync(d, False);
    XCloseDisplay(d);
    return true;
  }
  std::string tray_of(Child& app) {
    std::string name;
    eventually([&] { return !(name = TrayView(bus_).find(app.pid())).empty(); }, 20000);
    return name;
  }
  // The screen as BGRA pixels.
  std::vector<uint8_t> grab(int& w, int& h) {
    std::vector<uint8_t> bgra;
    Display* d = XOpenDisplay(x_.display().c_str());
    if (!d) return bgra;
    Window root = DefaultRootWindow(d);
    XWindowAttributes a;
    XGetWindowAttributes(d, root, &a);
    w = a.width;
    h = a.height;
    XImage* img = XGetImage(d, root, 0, 0, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
    if (img) {
      bgra.resize(size_t(w) * size_t(h) * 4);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          unsigned long px = XGetPixel(img, x, y);
          uint8_t* o = &bgra[(size_t(y) * size_t(w) + size_t(x)) * 4];
          o[0] = uint8_t(px & 0xff);
          o[1] = uint8_t((px >> 8) & 0xff);
          o[2] = uint8_t((px >> 16) & 0xff);
          o[3] = 255;
        }
      XDestroyImage(img);
    }
    XCloseDisplay(d);
    return bgra;
  }
  // Saves the screen under build/screens once the pixel at (x, y) has the colour (r, g, b): the page
  // has painted by then.
  bool screenshot_when(const std::string& file, int x, int y, std::initializer_list<uint32_t> rgbs) {
    std::vector<uint8_t> px;
    int w = 0, h = 0;
    bool painted = eventually([&] {
      px = grab(w, h);
      if (px.empty() || x >= w || y >= h) return false;
      const uint8_t* p = &px[(size_t(y) * size_t(w) + size_t(x)) * 4];
      const uint32_t got = uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
      return std::find(rgbs.begin(), rgbs.end(), got) != rgbs.end();
    });
    std::vector<uint8_t> png;
    if (px.empty() || !quil::picture::encode(px.data(), w, h, 0, &png)) return false;
    std::filesystem::create_directories(QUIL_SCREENS_DIR);
    std::ofstream(std::filesystem::path(QUIL_SCREENS_DIR) / file, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
    return painted;
  }

  quil::testing::Xvfb x_;
  quil::testing::TempDir t_;
  Child bus_daemon_;
  GDBusConnection* bus_ = nullptr;
  std::map<std::string, std::string> env_;
  std::vector<std::unique_ptr<Child>> apps_;
};

TEST_F(DesktopShell, PageCallsTrayTextsWindowButtonsAndCloseRules) {
  quil::testing::NotificationServer notes;
  if (std::string why = notes.start(env_["DBUS_SESSION_BUS_ADDRESS"]); !why.empty()) QUIL_COMPONENT_MISSING(why);
  // A panel that shows the tray: closing to it hides the window.
  quil::testing::TrayHost panel(env_["DBUS_SESSION_BUS_ADDRESS"]);
  ASSERT_TRUE(panel.start()) << panel.error();
  Child& app = start({}, true);
  // Malformed calls from the page get their exact answers, through the real bridge. The first
  // steps wait for the program and its web view to start, which a busy machine makes slow.
  ASSERT_TRUE(log_has("page: step texts-1 ok null", 60'000)) << log();
  const std::string l = log();
  for (const char* want : {
           "answer Debug_log: err \"Command Debug_log not found\"",
           "answer debug_log : err \"Command debug_log  not found\"",
           "answer set_close_to_tray: err \"command set_close_to_tray expected a value for key enabled but the IPC "
           "call used a bytes payload\"",
           "answer set_close_to_tray: err \"invalid args `enabled` for command `set_close_to_tray`: invalid type: "
           "string \\\"true\\\", expected a boolean\"",
           "answer set_close_to_tray: err \"command set_close_to_tray missing required key enabled\"",
           "answer engine_connect: err \"command engine_connect missing required key onState\"",
           "answer incoming_window_ready: err \"not the incoming window\"",
           "answer engine_stats: err \"no such session\"",
           "answer auth_config: ok false",
           "answer book_check_owner: err \"the account service is not configured\"",
           "answer updater_config: ok false",
           "answer updater_check: err \"the updater is not configured\"",
           "answer status_config: ok false",
           "answer download_links: ok null",
           "answer service_status: err \"the account service is not configured\"",
           "answer save_security_text: err \"invalid-export\"",
           "answer set_shell_texts: err \"invalid args `menu` for command `set_shell_texts`: missing field",
           "answer plugin:autostart|enable: ok null",
           "answer plugin:autostart|is_enabled: ok true",
           "answer plugin:notification|notify: ok 1",
           "answer plugin:opener|open_url: err \"Not allowed to open url https://quilmar.app.example.org/\"",
           "answer plugin:dialog|open: err \"plugin:dialog|open opens folders only (\\\"directory\\\": true)\"",
       })
    EXPECT_NE(l.find(want), std::string::npos) << want;
  // The session starts the program in the tray, with the services it was started with (here no
  // account service); the notification reached the session's server.
  const std::string entry = read_file(t_.path / "config" / "autostart" / "quilmar-app.desktop.desktop");
  EXPECT_NE(entry.find("\nExec=env TERVANE_API_URL=/ " + program() + " --hidden\n"), std::string::npos) << entry;
  EXPECT_EQ(notes.shown(), (std::vector<std::pair<std::string, std::string>>{{"Hello", "From the shell"}}));
  // The page's files came with the content-security policy: its inline script was refused.
  EXPECT_EQ(l.find("an inline script ran"), std::string::npos);
  // The failed set_shell_texts built nothing; the good one built one icon with the page's texts.
  TrayView tray(bus_);
  const std::string name = tray_of(app);
  ASSERT_FALSE(name.empty());
  // The indicator exports its menu a moment after it is set.
  EXPECT_TRUE(eventually([&] { return tray.labels(name) == std::vector<std::string>{"Open 1", "Copy 1", "-", "Quit 1"}; }))
      << ::testing::PrintToString(tray.labels(name));
  EXPECT_TRUE(eventually([&] { return tray.title(name) == "Title 1"; }));
  EXPECT_TRUE(eventually([&] { return visible("Title 1"); }));

  // A second call: the same icon, new labels and tooltip, the window's new title.
  ASSERT_TRUE(tray.click(name, "Copy 1"));
  ASSERT_TRUE(log_has("page: step texts-2 ok null")) << log();
  EXPECT_TRUE(eventually([&] { return tray.labels(name) == std::vector<std::string>{"Open 2", "Copy 2", "-", "Quit 2"}; }));
  EXPECT_TRUE(eventually([&] { return tray.title(name) == "Title 2"; }));
  EXPECT_EQ(tray.nodes(name, "/org/ayatana/NotificationItem"), 1);
  EXPECT_TRUE(eventually([&] { return visible("Title 2"); }));

  // maximize twice: the whole screen, then back; an unknown button is logged, then refused.
  ASSERT_TRUE(tray.click(name, "Copy 2"));
  ASSERT_TRUE(log_has("page: step fullscreen")) << log();
  const std::string m = log();
  EXPECT_NE(m.find("web    window button: maximize"), std::string::npos);
  EXPECT_NE(m.find("page: size 1600x1000"), std::string::npos) << m;
  EXPECT_NE(m.find("page: size 1280x800"), std::string::npos) << m;
  EXPECT_NE(m.find("web    window button: fullscreen"), std::string::npos);
  EXPECT_NE(m.find("page: step fullscreen err \"no such window button: fullscreen\""), std::string::npos);

  // A dialog step: the page opens the dialog titled `title`, the person presses `keys` once it shows
  // (`first` once before), until the page logs the dialog's answer.
  auto dialog_step = [&](const std::string& step, const std::string& title, const std::string& keys,
                         const std::string& first = "") {
    EXPECT_TRUE(tray.click(name, "Copy 2"));
    EXPECT_TRUE(log_has("page: step " + step + " open")) << log();
    const std::string window = "xdotool search --name '^" + title + "$' windowfocus key ";
    if (!first.empty()) {
      EXPECT_TRUE(eventually([&] { return visible(title); }));
      x_.run(window + first);
    }
    EXPECT_TRUE(eventually([&] {
      if (log().find("page: step " + step + " ok") != std::string::npos) return true;
      x_.run(window + keys);
      return false;
    }, 20000));
  };
  // The save dialog answers the chosen path once the person has decided (Return keeps the name).
  dialog_step("save-dialog", "Save report", "Return");
  EXPECT_NE(log().find("/report.txt\"\n"), std::string::npos) << log();
  // The folder chooser: cancelled it answers null; its home key and Return answer the home folder.
  dialog_step("folder-cancel", "Choose folder", "Escape");
  EXPECT_NE(log().find("page: step folder-cancel ok null\n"), std::string::npos) << log();
  dialog_step("folder-pick", "Choose folder", "Return", "alt+Home");
  EXPECT_NE(log().find("page: step folder-pick ok \"" + t_.path.string() + "\"\n"), std::string::npos) << log();

  // Closing with close-to-tray on hides the window; the program lives on, and "open" brings it back.
  ASSERT_TRUE(tray.click(name, "Copy 2"));
  ASSERT_TRUE(log_has("page: step close-to-tray ok null")) << log();
  EXPECT_TRUE(eventually([&] { return !visible("Title 2"); }));
  EXPECT_TRUE(app.running());
  ASSERT_TRUE(tray.click(name, "Open 2"));
  EXPECT_TRUE(eventually([&] { return visible("Title 2"); }));

  // With close-to-tray off, closing ends the program with 0.
  ASSERT_TRUE(tray.click(name, "Copy 2"));
  ASSERT_TRUE(log_has("page: step close-to-quit")) << log();
  EXPECT_EQ(app.wait_exit(20000), 0) << err(1);
}

// The session pill as the program shows it: asked for by the main window's page, at the top centre of
// the screen, painted by its own page, and never in a picture of the host's X capture meanwhile.
TEST_F(DesktopShell, SessionPillOnTheScreenAndNeverInTheHostsCapture) {
  quil::hostvideo::X11CaptureSource src(x_.display());
  quil::hostvideo::CaptureState cap;
  quil::hostvideo::OpenReport rep;
  ASSERT_EQ(quil::hostvideo::cap_screen_open(cap, src, 0, &rep), 0);
  auto magenta_frames = 0;
  auto grab_all = [&] {
    while (quil::hostvideo::cap_screen_grab(cap, src, 50) == 1)
      for (size_t i = 0; i + 4 <= cap.frame.size(); i += 4)
        if (cap.frame[i] == 0xff && cap.frame[i + 1] == 0 && cap.frame[i + 2] == 0xff) {
          ++magenta_frames;
          break;
        }
  };
  start({}, true, QUIL_PILL_PAGE_DIR);
  ASSERT_TRUE(log_has("page: main pill ok null")) << log() << err(1);
  const std::string l = log();
  EXPECT_NE(l.find("page: main not-json err \""), std::string::npos) << l;
  EXPECT_NE(l.find("page: main region err \"only the pill may shape its input region\""), std::string::npos) << l;
  // Pictures are taken all the while the pill loads and paints.
  EXPECT_TRUE(eventually([&] {
    grab_all();
    return log().find("page: pill region ok null") != std::string::npos;
  })) << log();
  EXPECT_NE(log().find(R"(page: pill data {"assistanceId":null,"device":"laptop","name":"Ada"})"), std::string::npos);
  // (1600 - 76) / 2 = 762, 40 from the top: the pill's middle is at (800, 80).
  EXPECT_TRUE(screenshot_when("desktop-session-pill.png", 800, 80, {0xff00ff}));
  grab_all();
  EXPECT_EQ(magenta_frames, 0) << "no picture holds a pixel of the pill";
  const uint8_t* mid = &cap.frame[(size_t(80) * size_t(cap.width) + 800) * 4];
  EXPECT_EQ(uint32_t(mid[2]) << 16 | uint32_t(mid[1]) << 8 | mid[0], quil::capture::kExcludedFill);
  std::vector<uint8_t> png;
  ASSERT_TRUE(quil::picture::encode(cap.frame.data(), cap.width, cap.height, 0, &png));
  std::ofstream(std::filesystem::path(QUIL_SCREENS_DIR) / "desktop-session-pill-capture.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
}

TEST_F(DesktopShell, HiddenStartSecondStartsAndTrayQuit) {
  // A panel shows the tray: the hidden start stays in it.
  quil::testing::TrayHost panel(env_["DBUS_SESSION_BUS_ADDRESS"]);
  ASSERT_TRUE(panel.start()) << panel.error();
  Child& app = start({"--hidden"}, false);
  TrayView tray(bus_);
  // The built-in page hands its texts over: the tray exists while the window stays hidden.
  const std::string name = tray_of(app);
  ASSERT_FALSE(name.empty()) << read_file(t_.path / "err1");
  EXPECT_TRUE(eventually([&] { return tray.labels(name).size() == 4; }));
  ASSERT_TRUE(log_has("a tray host shows the icon")) << log();
  EXPECT_FALSE(visible("Quilmar"));

  // A second start with "--hidden" hands over and ends; nothing changes.
  Child& second = start({"--hidden"}, false);
  EXPECT_EQ(second.wait_exit(20000), 0);
  EXPECT_FALSE(eventually([&] { return visible("Quilmar"); }, 1500));
  // Without it the running program shows its window.
  Child& third = start({"--some", "thing"}, false);
  EXPECT_EQ(third.wait_exit(20000), 0);
  EXPECT_TRUE(eventually([&] { return visible("Quilmar"); }));
  EXPECT_TRUE(app.running());
  // The page, for people to look at: the built front end's title bar (light grey) when web/dist was
  // built before the program, else the small stand-in page's product blue.
  EXPECT_TRUE(screenshot_when("shell-main-window.png", 600, 20, {0xf4f4f6, 0x1d4ed8}));

  // The tray's quit ends the program with 0. Its text is the page's: the front end's "Quit", the
  // stand-in page's "Quit Quilmar".
  const std::vector<std::string> items = tray.labels(name);
  const bool front_end = std::find(items.begin(), items.end(), "Quit") != items.end();
  ASSERT_TRUE(tray.click(name, front_end ? "Quit" : "Quit Quilmar"))
      << tray.last_error() << "; the menu was " << ::testing::PrintToString(items) << "\n" << err(1);
  EXPECT_EQ(app.wait_exit(20000), 0) << err(1);
}

// The window's × as the desktop decides it: with close-to-tray on (the default), a desktop whose panel
// shows the tray hides the window to it; one without a tray host quits, since nothing would be left to
// bring the window back or to quit from. A tray host that goes while the window is hidden brings the
// window back, and so does a desktop without one for a hidden start (at login).
TEST_F(DesktopShell, CloseHidesToATrayHostAndQuitsWithoutOne) {
  // A program that only took the watcher's name, a watcher no host registered with, and one that
  // takes our item and says a host is registered while listing nothing: nothing shows the icon, and
  // the × ends the program with 0.
  using Kind = quil::testing::TrayHost::Kind;
  // The log is the test's whole run: each program's answers are told apart by counting its lines.
  const auto count = [&](const std::string& line) {
    const std::string text = log();
    size_t k = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++k;
    return k;
  };
  for (const auto kind : {Kind::name_only, Kind::no_host, Kind::lists_nothing}) {
    SCOPED_TRACE(kind == Kind::name_only ? "the name alone"
                 : kind == Kind::no_host ? "no host registered"
                                         : "a host registered, our item not listed");
    quil::testing::TrayHost fake(env_["DBUS_SESSION_BUS_ADDRESS"], kind);
    ASSERT_TRUE(fake.start()) << fake.error();
    const size_t before = count("no tray host shows the icon");
    Child& app = start({}, false);
    const int n = int(apps_.size());
    ASSERT_TRUE(eventually([&] { return visible("Quilmar"); }, 60000)) << err(n);
    // The × once the program has its answer (a × before it quits whatever the tray).
    ASSERT_TRUE(eventually([&] { return count("no tray host shows the icon") > before; }, 20000)) << log();
    ASSERT_TRUE(close_by_title_bar("Quilmar"));
    EXPECT_EQ(app.wait_exit(20000), 0) << "the window hid to a tray nothing shows: " << err(n);
  }
  // The watcher that listed nothing comes to list our item: that change is heard, and the × hides.
  {
    quil::testing::TrayHost late(env_["DBUS_SESSION_BUS_ADDRESS"], Kind::lists_nothing);
    ASSERT_TRUE(late.start()) << late.error();
    const size_t before = count("no tray host shows the icon");
    Child& app = start({}, false);
    const int n = int(apps_.size());
    ASSERT_TRUE(eventually([&] { return visible("Quilmar"); }, 60000)) << err(n);
    ASSERT_TRUE(eventually([&] { return !late.items().empty(); }, 20000)) << "the item never registered";
    // This program's first answer, given once the watcher was asked after the registration.
    ASSERT_TRUE(eventually([&] { return count("no tray host shows the icon") > before; }, 20000)) << log();
    ASSERT_EQ(count("a tray host shows the icon"), 0u) << log();
    late.list_items();
    ASSERT_TRUE(eventually([&] { return log_has("a tray host shows the icon"); }, 20000)) << log();
    ASSERT_TRUE(close_by_title_bar("Quilmar"));
    EXPECT_TRUE(eventually([&] { return !visible("Quilmar"); })) << "the × did not hide the window to the tray";
    EXPECT_TRUE(app.running()) << "the program quit though the tray lists its icon: " << err(n);
    app.stop();
  }
  // No tray host: the window shows, also for a hidden start, and the × ends the program with 0.
  for (const bool hidden : {false, true}) {
    SCOPED_TRACE(hidden ? "hidden start" : "plain start");
    Child& app = start(hidden ? std::vector<std::string>{"--hidden"} : std::vector<std::string>{}, false);
    const int n = int(apps_.size());
    ASSERT_TRUE(eventually([&] { return visible("Quilmar"); }, 60000)) << err(n);
    ASSERT_TRUE(log_has("no tray host shows the icon")) << log();
    ASSERT_TRUE(close_by_title_bar("Quilmar"));
    EXPECT_EQ(app.wait_exit(20000), 0) << err(n);
  }
  // A panel that came after the start: the × hides the window, the program lives on.
  const size_t shown = count("a tray host shows the icon");
  Child& app = start({}, false);
  const int last = int(apps_.size());
  ASSERT_TRUE(eventually([&] { return visible("Quilmar"); }, 60000)) << err(last);
  quil::testing::TrayHost panel(env_["DBUS_SESSION_BUS_ADDRESS"]);
  ASSERT_TRUE(panel.start()) << panel.error();
  ASSERT_TRUE(eventually([&] { return count("a tray host shows the icon") > shown; }, 20000)) << log();
  // The indicator registers its icon with the panel that appeared.
  EXPECT_TRUE(eventually([&] { return !panel.items().empty(); }, 20000));
  ASSERT_TRUE(close_by_title_bar("Quilmar"));
  EXPECT_TRUE(eventually([&] { return !visible("Quilmar"); }));
  EXPECT_EQ(app.wait_exit(1000), -1) << "the program quit though the tray shows its icon";
  // The panel quits while the window is hidden: the window comes back, and its × now quits.
  panel.stop();
  ASSERT_TRUE(eventually([&] { return visible("Quilmar"); }, 20000)) << log();
  ASSERT_TRUE(close_by_title_bar("Quilmar"));
  EXPECT_EQ(app.wait_exit(20000), 0) << err(last);
}

// An XEmbed tray (a panel of the older kind, where the indicator falls back to) counts as a tray host
// once it docks the icon: while it does, the × hides; when it quits, the hidden window comes back. A
// window that only holds the tray's selection docks nothing, and the × quits.
TEST_F(DesktopShell, AnXEmbedTrayThatDocksTheIconCountsAsATrayHost) {
  {
    Child& app = start({}, false);
    ASSERT_TRUE(eventually([&] { return visible("Quilmar"); }, 60000)) << err(1);
    ASSERT_TRUE(log_has("no tray host shows the icon")) << log();
    XEmbedTray holder(x_.display(), false);
    ASSERT_TRUE(holder.ok());
    ASSERT_TRUE(close_by_title_bar("Quilmar"));
    EXPECT_EQ(app.wait_exit(20000), 0) << "a tray's selection alone hid the window: " << err(1);
  }
  Child& app = start({}, false);
  ASSERT_TRUE(eventually([&] { return visible("Quilmar"); }, 60000)) << err(2);
  XEmbedTray tray(x_.display(), true);
  ASSERT_TRUE(tray.ok());
  ASSERT_TRUE(eventually([&] { return tray.docked() > 0; }, 20000)) << "the fallback icon never asked to be docked";
  ASSERT_TRUE(log_has("a tray host shows the icon")) << log();
  ASSERT_TRUE(close_by_title_bar("Quilmar"));
  EXPECT_TRUE(eventually([&] { return !visible("Quilmar"); }));
  EXPECT_EQ(app.wait_exit(1000), -1) << "the program quit though the tray shows its icon";
  tray.quit();
  EXPECT_TRUE(eventually([&] { return visible("Quilmar"); }, 20000)) << log();
  ASSERT_TRUE(close_by_title_bar("Quilmar"));
  EXPECT_EQ(app.wait_exit(20000), 0) << err(2);
}

}  // namespace
