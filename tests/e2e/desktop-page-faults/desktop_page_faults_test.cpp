// tervane-desktop's pages lose their process, or stop answering, at the moments a person meets it, under
// a window manager (openbox) as on a desktop: the real program with the built front end and a probe
// script beside it (writing what the pages show to the engine log), signed in at the account server
// stand-in beforehand, the rendezvous program on loopback.
//   - Hosting, a viewer's request asked the moment the host has its address (the page may still be
//     starting) is on the screen in the main window ("Declined automatically in 0:5x") when the page's
//     process is killed: the request window shows the same request, its code and
//     the time left, and the main window back says what happened; the request window's own page killed
//     then, it comes back with the request too.
//   - Connected to an engine host with a password, the page's process is stopped (SIGSTOP) for 20 s
//     during the session: within two seconds the shell covers the page with its own "This window is
//     not answering" and Wait / Reload; End pressed before and on the cover, and the tab's x, are not
//     carried out when the page runs again; stopped again, Reload brings the page back to the session;
//     stopped once more, the cover's own x asks, then quits.
//   - The page's process killed again each time it is back, until the shell waits 60 s before it loads
//     the page again: the cover counts the seconds down, the picture shows no hole where the page's
//     notice lay over it, and the cover's own x closes the program.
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

#include <fstream>
#include <iterator>

#include "child_process.h"
#include "connect_fixture.h"
#include "console_user.h"
#include "desktop_program.h"
#include "engine_viewer.h"
#include "eventually.h"
#include "korvex/viewer.h"
#include "private_keyring.h"
#include "quil/account_server/server.h"
#include "quil/base/json.h"
#include "quil/engine/catcher.h"
#include "rendezvous_program.h"
#include "staged_program.h"
#include "temp_dir.h"
#include "web_processes.h"
#include "xvfb.h"
// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include "page_probe.h"

namespace quil::desktop {
namespace {

// The engine host of the session test is also the drag helper it starts with --catcher when it runs
// as root: started so, this program is the catcher and nothing else. Run as root, the helper is the
// person's ("nobody" here): this program runs from where they may start it.
[[maybe_unused]] const bool g_is_catcher = [] {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (args.find(std::string("--catcher\0", 10)) != std::string::npos) std::_Exit(quil::host::clip_catcher_main());
  quil::testing::run_again_from_staged_copy("desktop_page_faults_e2e", quil::testing::kNobody);
  return false;
}();

namespace fs = std::filesystem;
using quil::testing::eventually;
constexpr const char* kPassword = "a window that stops";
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
    // Stopped pages run again, to end with the program.
    if (app.running())
      for (pid_t pg : quil::testing::page_processes(app.pid())) ::kill(pg, SIGCONT);
    for (pid_t pg : stopped) ::kill(pg, SIGCONT);
    if (view) {
      view_end_session(view);
      EXPECT_TRUE(eventually([&] { return view_stop(view) == 0; }, 10000));
    }
    app.stop();
    wm.stop();
    other_host.reset();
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
  void xdo(const std::string& args) { ASSERT_EQ(host_x.run("xdotool " + args), 0) << args; }
  // A click in the middle of a part of the main window's page.
  void click(const char* name) {
    std::optional<Box> b;
    ASSERT_TRUE(eventually([&] { return (b = part("main", name)).has_value(); }, 20000)) << "no " << name << why();
    const std::string args = main_click(*b);
    ASSERT_FALSE(args.empty()) << why();
    xdo(args);
  }
  // The person connects from the overview's connect box to `other_host` with its password: the tab opens
  // with the session's End.
  void connect() {
    ::setenv("DISPLAY", view_x.display().c_str(), 1);
    ASSERT_EQ(log_open((t.path / "host.log").c_str()), 0);
    other_host = std::make_unique<test::PasswordHost>(rv.port(), (t.path / "other-host").string(), kPassword);
    ASSERT_NE(other_host->address, 0u) << "the host did not register";
    const std::string address = std::to_string(other_host->address);
    bool typed = false;
    for (int i = 0; i < 5 && !typed; ++i) {
      click("field");
      if (HasFatalFailure()) return;
      xdo("key ctrl+a BackSpace");
      xdo("type --delay 20 " + address);
      typed = eventually([&] { return bare(text("main", "typed")) == address; }, 3000);
    }
    ASSERT_TRUE(typed) << why();
    xdo("key Return");
    typed = false;
    for (int i = 0; i < 3 && !typed; ++i) {
      click("password");
      if (HasFatalFailure()) return;
      xdo("key ctrl+a BackSpace");
      xdo("type --delay 20 '" + std::string(kPassword) + "'");
      typed = eventually([&] {
        const json::Value p = page("main");
        const json::Value* n = p.is_object() ? p.find("passwordLength") : nullptr;
        return n && n->is_number() && n->number() == double(std::strlen(kPassword));
      }, 5000);
    }
    ASSERT_TRUE(typed) << why();
    xdo("key Return");
    ASSERT_TRUE(eventually([&] { return part("main", "end") && part("main", "tabClose"); }, 30000)) << "no session" << why();
  }
  // The main window's page process, stopped as a debugger or the system's freezer stops it.
  void stop_pages() {
    stopped = quil::testing::page_processes(app.pid());
    ASSERT_FALSE(stopped.empty()) << "no page process below the program";
    for (pid_t pg : stopped) ASSERT_EQ(::kill(pg, SIGSTOP), 0);
  }
  // Stopped, and covered by the shell as not answering.
  void stop_until_covered() {
    const size_t from = log().size();
    stop_pages();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(eventually([&] { return log().find("does not answer", from) != std::string::npos && covered(); },
                           10000)) << why();
  }
  // The cover's own x (the top right of the window, over the page's): it asks (the question saved as
  // `shot`), then the program quits.
  void quit_from_cover(const std::string& shot) {
    const Window main = quil_e2e::shown_window(host_dpy, "Quilmar");
    XWindowAttributes a{};
    ASSERT_TRUE(main && XGetWindowAttributes(host_dpy, main, &a));
    xdo("mousemove --window " + std::to_string(main) + " " + std::to_string(a.width - 20) + " 20 click 1");
    Window question = 0;
    ASSERT_TRUE(eventually([&] { return (question = quil_e2e::shown_window(host_dpy, "Quit")) != 0; }, 10000))
        << "the cover's x asked nothing" << why();
    shots(shot);
    xdo("windowactivate --sync " + std::to_string(question) + " key Return");
    EXPECT_TRUE(eventually([&] { return !app.running(); }, 20000)) << "the program did not quit" << why();
  }
  void run_pages() {
    for (pid_t pg : stopped) ::kill(pg, SIGCONT);
    stopped.clear();
  }
  // The main window's pixels in `shot` (empty without the window).
  Shot main_pixels() {
    const Window main = quil_e2e::shown_window(host_dpy, "Quilmar");
    XWindowAttributes a{};
    if (!main || !XGetWindowAttributes(host_dpy, main, &a)) return {};
    int mx = 0, my = 0;
    Window child = 0;
    XTranslateCoordinates(host_dpy, main, DefaultRootWindow(host_dpy), 0, 0, &mx, &my, &child);
    return quil_e2e::grab(host_dpy, mx, my, a.width, a.height);
  }
  // Whether the shell's cover lies over the main window: its dark note at the top middle, and the
  // page's white at the window's bottom left (below a session's picture) dimmed.
  bool covered() {
    const Shot s = main_pixels();
    if (s.bgra.empty()) return false;
    int note = 0, white = 0, area = 0;
    for (int y = 30; y < 130; ++y)
      for (int x = s.w / 4; x < s.w * 3 / 4; ++x) note += quil_e2e::near(s.at(x, y), 0x1b1b1f, 6);
    for (int y = s.h - 30; y < s.h - 12; ++y)
      for (int x = s.w / 20; x < s.w / 4; ++x) ++area, white += quil_e2e::near(s.at(x, y), 0xffffff, 6);
    return note > 500 && white < area / 20;
  }
  // The middle of the cover's rightmost button (Reload) in the main window's pixels: the first light
  // run left of the dark note's right edge, along the note's middle row; none without the note.
  std::optional<std::pair<int, int>> reload_button() {
    const Shot s = main_pixels();
    if (s.bgra.empty()) return std::nullopt;
    int top = -1, bottom = -1;
    for (int y = 30; y < 140 && y < s.h; ++y) {
      int dark = 0;
      for (int x = s.w / 4; x < s.w * 3 / 4; ++x) dark += quil_e2e::near(s.at(x, y), 0x1b1b1f, 6);
      if (dark > s.w / 8) bottom = y, top = top < 0 ? y : top;
    }
    if (top < 0) return std::nullopt;
    const int y = (top + bottom) / 2;
    int right = -1;
    for (int x = 0; x < s.w; ++x)
      if (quil_e2e::near(s.at(x, y), 0x1b1b1f, 6)) right = x;
    int end = -1, start = -1;
    for (int x = right; x > s.w / 2; --x) {
      const bool light = (s.at(x, y) & 0xff) > 0xc0;
      if (light && end < 0) end = x;
      if (!light && end >= 0) {
        start = x;
        break;
      }
    }
    if (start < 0) return std::nullopt;
    return std::pair{(start + end) / 2, y};
  }
  bool uncovered() {
    const Shot s = main_pixels();
    if (s.bgra.empty()) return false;
    int white = 0, area = 0;
    for (int y = s.h - 30; y < s.h - 12; ++y)
      for (int x = s.w / 20; x < s.w / 4; ++x) ++area, white += quil_e2e::near(s.at(x, y), 0xffffff, 6);
    return white > area / 2;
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
           quil_e2e::log_tail(l, 12) + quil::testing::read_file(t.path / "app.err") + unread_pages();
  }

  fs::path dist;
  quil_e2e::RendezvousProgram rv;
  quil::testing::TempDir t;
  quil::testing::Xvfb host_x, view_x;
  quil::testing::Child wm, app;
  std::unique_ptr<account_server::AccountServer> server;
  Display* host_dpy = nullptr;
  Display* view_dpy = nullptr;
  std::vector<pid_t> stopped;
  std::unique_ptr<test::PasswordHost> other_host;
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
  // The main window in front with the keyboard focus, as the window manager gives it a new window.
  Window main = 0;
  ASSERT_TRUE(eventually([&] { return (main = quil_e2e::shown_window(host_dpy, "Quilmar")) != 0; }, 60000)) << why();
  ASSERT_EQ(host_x.run("xdotool windowactivate --sync " + std::to_string(main)), 0);
  // Asked the moment the host has its address, while the page may still be starting: a request that
  // comes before the page hears requests is shown there all the same once it does.
  ASSERT_TRUE(eventually([&] { return !text("main", "address").empty(); }, 60000)) << why();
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
  // Now the request window's own page loses its process (and the main window's with it, should they
  // share one): the window comes back with the same request and no more time than was left.
  const int left_moved = seconds_left(after);
  const size_t again = log().size();
  kill_pages();
  if (HasFatalFailure()) return;
  const bool back = eventually([&] {
    const std::string l = log();
    const size_t lost = l.find("the page of the window \"incoming\" lost its process", again);
    if (lost == std::string::npos || l.find("page-probe incoming ", lost) == std::string::npos) return false;
    after = text("incoming", "time");
    return bare(text("incoming", "sas")) == code && seconds_left(after) > 0 && private_window("incoming") != 0;
  }, 30000);
  shots("request-window-back");
  ASSERT_TRUE(back) << "the request window did not come back with the request (it shows \"" << text("incoming", "sas")
                    << "\", \"" << after << "\")" << why();
  EXPECT_LE(seconds_left(after), left_moved) << "the time left started again";
  EXPECT_EQ(heard.told(), "") << "the viewer was turned away";
  EXPECT_EQ(heard.up, -1) << "the viewer's session changed";
}

// A session in a tab, the page's process stopped for 20 s: the shell covers the page as not answering
// within two seconds and takes the presses meant for it; End and the window's x pressed just after the
// stop, End and the tab's x pressed on the cover, are not carried out once the page runs again (the
// session goes on, the program runs). Stopped again, the cover's Reload loads the page again, back to its
// session; stopped once more, the cover's own x asks whether to quit, and quits.
TEST_F(DesktopPageFaults, StoppedPageIsCoveredAndItsPressesAreNotCarriedOutLater) {
  if (IsSkipped()) return;
  start_app();
  if (HasFatalFailure()) return;
  connect();
  if (HasFatalFailure()) return;
  const Box end = *part("main", "end"), tab_close = *part("main", "tabClose"), window_close = *part("main", "windowClose");
  shots("session");

  size_t from = log().size();
  stop_pages();
  if (HasFatalFailure()) return;
  const auto stopped_at = std::chrono::steady_clock::now();
  // Pressed at once, before the shell can know: End, then the window's x (the page draws it).
  xdo(main_click(end));
  xdo(main_click(window_close));
  // Covered within a second or two (the deadline is the loaded machine's).
  ASSERT_TRUE(eventually([&] { return log().find("does not answer", from) != std::string::npos && covered(); },
                         10000)) << "the shell did not cover the page that does not answer" << why();
  const auto covered_after =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped_at).count();
  shots("not-answering");
  EXPECT_LT(covered_after, 5000) << "covered only after " << covered_after << " ms";
  // Pressed on the cover: End and the tab's x.
  xdo(main_click(end));
  xdo(main_click(tab_close));
  // The rest of the 20 s the page stays stopped (the length of the stop is the case being tested).
  std::this_thread::sleep_until(stopped_at + std::chrono::seconds(20));
  EXPECT_TRUE(app.running()) << "the program quit while its page was stopped" << why();
  shots("not-answering-20s");
  run_pages();
  ASSERT_TRUE(eventually([&] { return log().find("answers again", from) != std::string::npos; }, 10000)) << why();
  // The presses the page got late are dropped there; once the page reports again the session is still
  // on. A stale press acts as soon as the page runs (its events come first): the page's next few
  // reports, 3 s of them, would show the session gone or the program ending.
  EXPECT_TRUE(eventually([&] { return log().find("ago was not carried out", from) != std::string::npos; }, 10000))
      << "the page dropped no late press" << why();
  // The probe writes a report only when what the page shows changes, so the page's first report once it
  // runs may come before its word on the dropped presses (it did on a loaded machine) and no other after
  // it while nothing changes: a report since the page answered again is the one to wait for.
  const size_t answered = log().find("answers again", from);
  ASSERT_TRUE(eventually([&] { return log().find("page-probe main ", answered) != std::string::npos; }, 10000)) << why();
  quil::testing::quiet_for(std::chrono::seconds(3));
  EXPECT_TRUE(app.running()) << "the window's x pressed while the page was stopped quit the program later" << why();
  EXPECT_TRUE(part("main", "end") && part("main", "tabClose") && text("main", "ended").empty())
      << "a press made while the page was stopped ended the session later" << why();
  EXPECT_TRUE(eventually([&] { return uncovered(); }, 10000)) << "the cover stayed over the page that answers again";
  shots("answering-again");

  // Stopped again, Reload: the page's process is ended and the page comes back to the session.
  from = log().size();
  stop_until_covered();
  if (HasFatalFailure()) return;
  std::optional<std::pair<int, int>> reload;
  ASSERT_TRUE(eventually([&] { return (reload = reload_button()).has_value(); }, 5000)) << "no Reload on the cover" << why();
  {
    const Window main = quil_e2e::shown_window(host_dpy, "Quilmar");
    xdo("mousemove --window " + std::to_string(main) + " " + std::to_string(reload->first) + " " +
        std::to_string(reload->second) + " click 1");
  }
  ASSERT_TRUE(eventually([&] {
    const std::string l = log();
    const size_t lost = l.find("lost its process (it was ended)", from);
    return lost != std::string::npos && l.find("page-probe main ", lost) != std::string::npos && part("main", "end");
  }, 30000)) << "Reload did not bring the page back to its session" << why();
  stopped.clear();  // ended with their process
  EXPECT_TRUE(eventually([&] { return uncovered(); }, 10000)) << why();
  shots("reloaded");

  // Stopped again: the cover's own x (the top right of the window, over the page's) asks, then quits.
  from = log().size();
  stop_until_covered();
  if (HasFatalFailure()) return;
  quit_from_cover("quit-question");
  EXPECT_NE(log().find("the person quit from the cover", from), std::string::npos) << why();
}

// A session in a tab, the page's process killed each time it is back until the shell pauses 60 s before
// it loads the page again: meanwhile the cover says how long (its words change as the seconds go by),
// the session's picture is whole where the page's notice lay over it (no grey box of the dimmed page in
// it), and the cover's own x asks, then quits.
TEST_F(DesktopPageFaults, LongRestartPauseSaysHowLongLeavesThePictureWholeAndCanBeClosed) {
  if (IsSkipped()) return;
  start_app();
  if (HasFatalFailure()) return;
  connect();
  if (HasFatalFailure()) return;
  const std::string lost = "the page of the window \"main\" lost its process";
  size_t from = 0;
  for (int kill = 1; kill <= 5; ++kill) {
    // Back (the page reports again since its last loss) with its notice over the picture, then killed.
    ASSERT_TRUE(eventually([&] {
      const std::string l = log();
      const size_t at = from ? l.find(lost, from) : 0;
      const json::Value p = page("main");
      const json::Value* toasts = p.is_object() ? p.find("toastBoxes") : nullptr;
      return at != std::string::npos && l.find("page-probe main ", at) != std::string::npos && part("main", "area") &&
             toasts && toasts->is_array() && !toasts->as_array().empty();
    }, 60000)) << "the page did not come back to the session with a notice (kill " << kill << ")" << why();
    from = log().size();
    kill_pages();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(eventually([&] { return log().find(lost, from) != std::string::npos; }, 10000)) << why();
  }
  ASSERT_NE(log().find("loading it again in 60000 ms", from), std::string::npos) << why();
  // Where the page's last notice lay over the picture, the picture shows the other computer's screen
  // (black here), not the dimmed page.
  const json::Value p = page("main");
  const Box area = *part("main", "area");
  const auto notice = quil_e2e::box_of(&p.find("toastBoxes")->as_array().front());
  ASSERT_TRUE(notice.has_value());
  const int left = int(std::max(area.x, notice->x)), right = int(std::min(area.x + area.w, notice->x + notice->w));
  const int top = int(std::max(area.y, notice->y)), bottom = int(std::min(area.y + area.h, notice->y + notice->h));
  ASSERT_TRUE(right - left > 20 && bottom - top > 20) << "the notice did not lie over the picture";
  int black = 0, all = 0;
  const bool whole = eventually([&] {
    const Shot s = main_pixels();
    const json::Value* inner = p.find("inner");
    const int ox = s.w - int(inner->as_array()[0].number()), oy = s.h - int(inner->as_array()[1].number());
    black = all = 0;
    for (int y = top + 2; y < bottom - 2; ++y)
      for (int x = left + 2; x < right - 2; ++x) ++all, black += quil_e2e::near(s.at(ox + x, oy + y), 0x000000, 12);
    return all > 0 && black > all * 9 / 10;
  }, 10000);
  shots("long-pause");
  EXPECT_TRUE(whole) << black << " of " << all << " pixels of the picture under the page's last notice show the "
                     << "other computer's screen (saved as desktop-page-faults-host-long-pause.png)";
  // The cover's words change as the seconds go by (a countdown, not "in a moment" for a minute).
  auto note = [&] {
    const Shot s = main_pixels();
    std::vector<uint32_t> px;
    for (int y = 30; y < 110 && y < s.h; ++y)
      for (int x = s.w / 8; x < s.w * 7 / 8; ++x) px.push_back(s.at(x, y));
    return px;
  };
  ASSERT_TRUE(covered()) << why();
  const auto first = note();
  EXPECT_TRUE(eventually([&] { return note() != first; }, 5000)) << "the cover's words stood still";
  shots("long-pause-later");
  // The cover's own x: asked, then quit.
  quit_from_cover("long-pause-quit-question");
}

}  // namespace
}  // namespace quil::desktop
