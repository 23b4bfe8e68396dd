// tervane-desktop's pages lose their process, or stop answering, at the moments a person meets it, under
// a window manager (openbox) as on a desktop: the real program with the built front end and a probe
// script beside it (writing what the pages show to the engine log), signed in at the account server
// stand-in beforehand, the rendezvous program on loopback.
//   - Hosting, a viewer's request is on the screen ("Declined automatically in 0:5x") when the page
//     process behind the request window is killed: the request window comes back with the same
//     request, its code and the time left, and the main window says what happened.
// Screenshots of the screens go to build/screens/ ("desktop-page-faults-*.png").
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "child_process.h"
#include "desktop_program.h"
#include "engine_viewer.h"
#include "eventually.h"
#include "korvex/viewer.h"
#include "private_keyring.h"
#include "quil/account_server/server.h"
#include "quil/base/json.h"
#include "rendezvous_program.h"
#include "temp_dir.h"
#include "web_processes.h"
#include "xvfb.h"
// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include "page_probe.h"

namespace quil::desktop {
namespace {

namespace fs = std::filesystem;
using quil::testing::eventually;
using quil_e2e::Box;
using quil_e2e::Shot;

constexpr int kWidth = 1400, kHeight = 900;

// What the engine viewer was told: the code of "waiting for the person", whether its session is up, and
// the statuses after the wait (a refusal, a failed attempt).
struct Heard {
  std::mutex m;
  std::string waiting;
  std::vector<std::pair<int, std::string>> after;
  std::atomic<int> up{-1};
  std::string code() {
    std::lock_guard l(m);
    return waiting.size() >= 7 ? waiting.substr(waiting.size() - 7) : "";
  }
  std::string told() {
    std::lock_guard l(m);
    std::string out;
    for (const auto& [kind, text] : after) out += std::to_string(kind) + " " + text + "\n";
    return out;
  }
};

// The digits of a code, without the space the card sets between its halves.
std::string bare(std::string s) {
  std::erase(s, ' ');
  return s;
}
// The seconds a card's "… in 0:54" says are left; -1 without a time.
int seconds_left(const std::string& text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 3 > text.size()) return -1;
  const size_t start = text.find_last_not_of("0123456789", colon - 1);
  const std::string m = text.substr(start == std::string::npos ? 0 : start + 1, colon - (start == std::string::npos ? 0 : start + 1));
  if (m.empty()) return -1;
  return std::atoi(m.c_str()) * 60 + std::atoi(text.substr(colon + 1, 2).c_str());
}

class DesktopPageFaults : public quil::test::Keyring, public quil_e2e::ProbedPages {
protected:
  void SetUp() override {
    quil::test::Keyring::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    dist = fs::path(QUIL_SOURCE_DIR) / "web" / "dist";
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
    if (std::string m = quil_e2e::desktop_displays(dist, {{&host_x, size}, {&view_x, size}}); !m.empty())
      QUIL_COMPONENT_MISSING(m);
    if (std::system("command -v openbox >/dev/null 2>&1") != 0) QUIL_COMPONENT_MISSING("openbox is not installed");
    ASSERT_NE(rv.port(), 0) << "the rendezvous program did not start";
    ASSERT_TRUE(wm.start({"openbox"}, {{"DISPLAY", host_x.display()}}, t.path / "openbox.out", t.path / "openbox.err"));
    ASSERT_EQ(quil_e2e::desktop_world(t.path, rv.port(), "odile@example.test", server), "");
    host_dpy = XOpenDisplay(host_x.display().c_str());
    view_dpy = XOpenDisplay(view_x.display().c_str());
    ASSERT_TRUE(host_dpy && view_dpy);
    probe_log = t.path / "logs" / "engine.log";
    probe_dpy = host_dpy;
    ASSERT_EQ(quil_e2e::front_end_with_probe(dist, QUIL_PROBE_SCRIPT, t.path / "web"), "");
  }
  void TearDown() override {
    if (view) {
      view_end_session(view);
      EXPECT_TRUE(eventually([&] { return view_stop(view) == 0; }, 10000));
    }
    app.stop();
    wm.stop();
    if (view_dpy) XCloseDisplay(view_dpy);
    if (host_dpy) XCloseDisplay(host_dpy);
    quil_e2e::desktop_world_end();
  }

  void start_app() {
    ASSERT_TRUE(app.start({QUIL_DESKTOP_PROGRAM},
                          {{"DISPLAY", host_x.display()}, {"WAYLAND_DISPLAY", ""}, {"QUIL_WEB_DIR", (t.path / "web").string()}},
                          t.path / "app.out", t.path / "app.err"));
  }
  // An engine viewer on the second screen that asks this program's host at its address of this minute
  // (asked again should the minute turn before the request arrives) until it hears the code.
  void ask() {
    ::setenv("DISPLAY", view_x.display().c_str(), 1);
    fs::create_directories(viewer_dir);
    view = quil_e2e::start_engine_viewer(
        rv.port(), viewer_dir, "odile-laptop", &heard,
        {.on_status =
             [](void* u, int32_t kind, const char* text) {
               auto* h = static_cast<Heard*>(u);
               std::lock_guard l(h->m);
               if (kind == KVX_STATUS_WAITING_PERSON && text) h->waiting = text;
               if ((kind == KVX_STATUS_REFUSED || kind == KVX_STATUS_ATTEMPT_FAILED) && text) h->after.emplace_back(kind, text);
             },
         .on_session = [](void* u, int32_t up) { static_cast<Heard*>(u)->up = up; }});
    ASSERT_NE(view, nullptr);
    bool told = false;
    for (int attempt = 0; attempt < 3 && !told; ++attempt) {
      ConnectRequest request{};
      request.address = std::stoull(text("main", "address"));
      request.password = "";
      int rc = -2;
      ASSERT_TRUE(eventually([&] { return (rc = view_connect(view, &request)) != -2; }, 10000));
      ASSERT_EQ(rc, 0);
      told = eventually([&] { return !heard.code().empty(); }, 15000);
    }
    ASSERT_TRUE(told) << "the viewer heard no code" << why();
  }
  // Ends the program's page processes as a crash ends them (all of them: the request window's page may
  // live in the main window's process or in one of its own).
  void kill_pages() {
    const std::vector<pid_t> pages = quil::testing::page_processes(app.pid());
    ASSERT_FALSE(pages.empty()) << "no page process below the program";
    for (pid_t pg : pages) ASSERT_EQ(::kill(pg, SIGKILL), 0);
  }
  // A window of another program, given the focus by the window manager as a person's click would.
  void other_program_in_front() {
    const Window other = XCreateSimpleWindow(host_dpy, DefaultRootWindow(host_dpy), 200, 300, 600, 400, 0, 0, 0x2e7d32);
    XStoreName(host_dpy, other, "another program");
    XMapWindow(host_dpy, other);
    XSync(host_dpy, False);
    ASSERT_EQ(host_x.run("xdotool windowactivate --sync " + std::to_string(other)), 0);
  }
  bool toast_says(const std::string& words) {
    const json::Value p = page("main");
    const json::Value* t = p.is_object() ? p.find("toasts") : nullptr;
    if (!t || !t->is_array()) return false;
    for (const json::Value& v : t->as_array())
      if (v.is_string() && v.as_string().find(words) != std::string::npos) return true;
    return false;
  }
  std::string log() { return quil::testing::read_file(t.path / "logs" / "engine.log"); }
  void shots(const std::string& what) {
    quil_e2e::save(quil_e2e::grab_screen(host_dpy), QUIL_SCREENS_DIR, "desktop-page-faults-host-" + what + ".png");
  }
  std::string why() {
    shots("failed");
    // The log without the probe's reports but its last few.
    const std::string l = log();
    std::string kept;
    size_t start = 0, probes = 0;
    for (size_t end; (end = l.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = l.substr(start, end - start + 1);
      if (line.find("page-probe ") == std::string::npos) kept += line;
      else ++probes;
    }
    return "\n" + kept + "[" + std::to_string(probes) + " probe lines left out; the last ones:]\n" +
           quil_e2e::log_tail(l, 12) + quil::testing::read_file(t.path / "app.err");
  }

  fs::path dist;
  quil_e2e::RendezvousProgram rv;
  quil::testing::TempDir t;
  quil::testing::Xvfb host_x, view_x;
  quil::testing::Child wm, app;
  std::unique_ptr<account_server::AccountServer> server;
  Display* host_dpy = nullptr;
  Display* view_dpy = nullptr;
  Heard heard;
  std::string viewer_dir = (t.path / "viewer").string();
  ViewerEngine* view = nullptr;
};

// A request on the screen in the main window (the person was in it), the page's process killed: the
// request is shown in the request window with the same code and no more time than was left, and the
// main window, back, says that it was restarted. The viewer is not turned away meanwhile.
TEST_F(DesktopPageFaults, WaitingRequestSurvivesItsPagesProcess) {
  if (IsSkipped()) return;
  start_app();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return !text("main", "address").empty(); }, 60000)) << why();
  // The main window in front with the keyboard focus, as the window manager gives it a new window.
  const Window main = quil_e2e::shown_window(host_dpy, "Quilmar");
  ASSERT_NE(main, 0u) << why();
  ASSERT_EQ(host_x.run("xdotool windowactivate --sync " + std::to_string(main)), 0);
  ask();
  if (HasFatalFailure()) return;
  const std::string code = bare(heard.code());
  std::string time;
  ASSERT_TRUE(eventually([&] {
    time = text("main", "time");
    return bare(text("main", "sas")) == code && part("main", "dialog") && seconds_left(time) > 0;
  }, 30000)) << "the main window shows no request with the code " << code << why();
  // A few seconds on, as a person reads the card first.
  ASSERT_TRUE(eventually([&] { return seconds_left(time = text("main", "time")) <= 55; }, 20000)) << why();
  shots("request-in-main");
  const size_t from = log().size();
  const int left_before = seconds_left(time);
  kill_pages();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return log().find("the page of the window \"main\" lost its process", from) != std::string::npos; },
                         10000)) << why();
  // The request window shows the request, with its code and at most the time that was left.
  std::string after;
  const bool moved = eventually([&] {
    const std::string l = log();
    const size_t lost = l.find("lost its process", from);
    if (l.find("page-probe incoming ", lost) == std::string::npos) return false;
    after = text("incoming", "time");
    return bare(text("incoming", "sas")) == code && seconds_left(after) > 0 && part("incoming", "accept") &&
           private_window("incoming") != 0;
  }, 30000);
  shots("request-moved");
  ASSERT_TRUE(moved) << "the request is not on the screen after the page's loss (the request window shows \""
                     << text("incoming", "sas") << "\", \"" << after << "\")" << why();
  EXPECT_LE(seconds_left(after), left_before) << "the time left started again: " << time << " then " << after;
  // The main window back says what happened, and shows no second copy of the request.
  EXPECT_TRUE(eventually([&] {
    const size_t lost = log().find("lost its process", from);
    return log().find("page-probe main ", lost) != std::string::npos && toast_says("This window was restarted");
  }, 30000)) << why();
  EXPECT_FALSE(part("main", "dialog")) << "the request shows in both windows";
  shots("request-main-back");
  EXPECT_EQ(heard.told(), "") << "the viewer was turned away";
  EXPECT_EQ(heard.up, -1) << "the viewer's session changed";
}

}  // namespace
}  // namespace quil::desktop
