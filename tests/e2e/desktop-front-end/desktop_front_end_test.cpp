// tervane-desktop as a person gets it from a default build: started with no web variable set, under
// an Xvfb and a private session bus, its main window shows the web front end compiled into it (its
// light page, the tray's texts handed over by the front end's own code), not the small
// page built into the program. The screenshot goes to build/screens/desktop-front-end-main.png.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "eventually.h"
#include "in_ci.h"
#include "notification_server.h"
#include "temp_dir.h"
#include "tray_view.h"
#include "xvfb.h"
// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include "x_screen.h"

namespace {

namespace fs = std::filesystem;
using quil::testing::Child;
using quil::testing::eventually;
using quil::testing::read_file;

// What each page hands the tray: the front end's texts (web/messages/en/02-frame.json) and the
// built-in page's (desktop/lib/web/app.js).
const std::vector<std::string> kFrontEndTray = {"Open Quilmar", "Copy address", "-", "Quit"};
const std::vector<std::string> kBuiltInTray = {"Open Quilmar", "Copy this computer's address", "-", "Quit Quilmar"};
// The colour at one point near the top: the front end's light page, the built-in page's blue title bar.
constexpr int kBarX = 600, kBarY = 20;
constexpr uint32_t kFrontEndBar = 0xf4f4f6, kBuiltInBar = 0x1d4ed8;

TEST(DesktopFrontEnd, DefaultBuildShowsTheFrontEnd) {
  if (!QUIL_FRONT_END_BUILT)
    QUIL_COMPONENT_MISSING("this build does not build the web front end (node or npm not found, or QUIL_WEB_BUILD off)");
  quil::testing::TempDir t;
  quil::testing::Xvfb x;
  QUIL_START_XVFB(x, "1280x800x24");
  fs::create_directories(t.path / "run");
  const std::string addr = "unix:path=" + (t.path / "bus").string();
  Child bus_daemon;
  // The daemon prints its address once it listens.
  if (!bus_daemon.start({"dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=" + addr}, {},
                        t.path / "bus.out", t.path / "bus.err") ||
      !eventually([&] { return read_file(t.path / "bus.out").find("unix:") != std::string::npos; }, 10000))
    QUIL_COMPONENT_MISSING("dbus-daemon cannot be started");
  std::string why;
  GDBusConnection* bus = quil::testing::bus_connect(addr, &why);
  if (!bus) QUIL_COMPONENT_MISSING("the private bus cannot be reached: " + why);

  // Places of its own, no account service, and no QUIL_WEB_DIR (given as "", it is removed).
  Child app;
  ASSERT_TRUE(app.start({QUIL_DESKTOP_PROGRAM},
                        {{"DISPLAY", x.display()}, {"WAYLAND_DISPLAY", ""}, {"DBUS_SESSION_BUS_ADDRESS", addr},
                         {"HOME", t.path.string()}, {"XDG_CONFIG_HOME", (t.path / "config").string()},
                         {"XDG_CACHE_HOME", (t.path / "cache").string()}, {"XDG_DATA_HOME", (t.path / "data").string()},
                         {"QUIL_USER_RUN_DIR", (t.path / "run").string()}, {"QUIL_USER_TEMP_DIR", (t.path / "run").string()},
                         {"QUIL_LOG_DIR", (t.path / "logs").string()}, {"QUIL_APP_DATA", (t.path / "app").string()},
                         {"TERVANE_API_URL", "/"}, {"QUIL_WEB_DIR", ""}},
                        t.path / "app.out", t.path / "app.err"));
  auto said = [&] { return "\nits standard error:\n" + read_file(t.path / "app.err"); };

  // The tray's texts come from the page that ran: the front end's code handed them over.
  quil::testing::TrayView tray(bus);
  std::string name;
  ASSERT_TRUE(eventually([&] { return !(name = tray.find(app.pid())).empty(); }, 60000))
      << "no tray icon within 60 s: no page handed over its texts" << said();
  std::vector<std::string> labels;
  ASSERT_TRUE(eventually([&] { return (labels = tray.labels(name)).size() == 4; }, 20000)) << said();
  EXPECT_NE(labels, kBuiltInTray) << "the program shows its built-in page, not the front end";
  EXPECT_EQ(labels, kFrontEndTray) << ::testing::PrintToString(labels);

  // The main window paints the front end's frame.
  Display* dpy = XOpenDisplay(x.display().c_str());
  ASSERT_TRUE(dpy);
  uint32_t bar = 0;
  const bool painted = eventually(
      [&] {
        const quil_e2e::Shot s = quil_e2e::grab(dpy, kBarX, kBarY, 1, 1);
        if (s.bgra.empty()) return false;
        bar = s.at(0, 0);
        return bar == kFrontEndBar || bar == kBuiltInBar;
      },
      60000);
  // Once the rest of the page has painted, for people to look at.
  quil_e2e::save(quil_e2e::grab_settled_screen(dpy), QUIL_SCREENS_DIR, "desktop-front-end-main.png");
  XCloseDisplay(dpy);
  ASSERT_TRUE(painted) << "the main window was not painted within 60 s" << said();
  EXPECT_NE(bar, kBuiltInBar) << "the main window shows the built-in page";
  EXPECT_EQ(bar, kFrontEndBar);

  // The tray's quit (the front end's word) ends the program with 0.
  ASSERT_TRUE(tray.click(name, "Quit")) << said();
  EXPECT_EQ(app.wait_exit(20000), 0) << said();
  g_object_unref(bus);
}

}  // namespace
