// A view whose own display ends (the person signs out, X restarts, the test's Xvfb stops) under a
// running session: the session ends with a line in the log, no thread ends the process, and the
// view stops cleanly; round after round, in one process.
#include <gtest/gtest.h>
// X after gtest: its macros (None, Bool) clash with gtest's names.
#include <X11/Xlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "host_feed.h"
#include "korvex/engine.h"
#include "korvex/viewer.h"
#include "quil/platform/x11_display.h"
#include "view_events.h"
#include "xvfb.h"

namespace {

int count_in(const std::filesystem::path& file, const std::string& text) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  const std::string all = s.str();
  int n = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

TEST(ViewDisplayLost, TheViewsDisplayEndingEndsTheSessionNotTheProcess) {
  quil::testing::Xvfb host_x;
  QUIL_START_XVFB(host_x, "640x360x24");
  const auto log = std::filesystem::temp_directory_path() / ("quil-view-lost-" + std::to_string(::getpid()) + ".log");
  ASSERT_EQ(log_open(log.c_str()), 0);
  const std::string ended = "the display of the picture window went away: the session ends";
  for (int round = 1; round <= 20; ++round) {
    quil::testing::Xvfb view_x;
    QUIL_START_XVFB(view_x, "640x360x24");
    setenv("DISPLAY", view_x.display().c_str(), 1);
    // The app's window, on a connection that survives its server too.
    Display* vd = quil::xdisplay::open(view_x.display().c_str());
    ASSERT_NE(vd, nullptr);
    const Window parent = XCreateSimpleWindow(vd, DefaultRootWindow(vd), 0, 0, 640, 360, 0, 0, 0x808080);
    XMapWindow(vd, parent);
    XSync(vd, False);

    quil::testing::ViewEvents ev;
    ViewerEngine* v = quil::testing::start_view(ev);
    ASSERT_NE(v, nullptr);
    view_create_window(v, parent, 0, 0, 640, 360);
    quil::testing::HostFeed feed(host_x.display());
    ASSERT_EQ(feed.start(v), "");
    ASSERT_TRUE(quil::testing::wait_for(20000, [&] { return view_frame_counters(v, nullptr) > 0; })) << round;

    view_x.stop();
    EXPECT_TRUE(quil::testing::wait_for(5000, [&] {
      std::lock_guard<std::mutex> l(ev.m);
      return !ev.sessions.empty() && ev.sessions.back() == 0;
    })) << "round " << round << ": the session did not end";
    EXPECT_TRUE(quil::testing::wait_for(5000, [&] { return count_in(log, ended) == round; }))
        << "round " << round << ": " << count_in(log, ended) << " lines";
    EXPECT_TRUE(quil::testing::wait_for(5000, [&] { return view_stop(v) == 0; })) << round;
    feed.close();
    quil::xdisplay::close(vd);
  }
  std::filesystem::remove(log);
}

}  // namespace
