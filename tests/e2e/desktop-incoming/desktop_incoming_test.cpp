// A viewer asks tervane-desktop to let it in, and the person at the host answers on the screens: the
// real program with the built front end hosts on one Xvfb (signed in at the account server stand-in
// beforehand, hosting switched on by a small probe script beside the front end that also writes what
// the pages show to the engine log), an engine viewer with a picture window of its own on a second
// Xvfb, both through the rendezvous program on loopback. The request window opens with the code the
// viewer was told; the accept button held as a person holds it (XTest) lets the viewer in; the session
// pill comes up at the top of the host's screen and its place arrives filled in the viewer's picture;
// a file of the viewer's dragged over the picture is dropped on a program of the host through the
// program's own drag helper; the pill is drawn whole while it folds, never its bar's middle cut to the
// dot's round place; folded, the pill leaves the main window's header and the viewer's picture
// as they are but for its dot; it follows the main window's language; "End" in the pill ends the
// session; a second session ended by the viewer is told to the host by the viewer's name. Under a
// window manager (openbox), the first hold on Accept of a request window just shown accepts while the
// focus moves, and a plain click on it says on the button that it must be held. Screenshots of both
// screens go to build/screens/.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "child_process.h"
#include <sys/stat.h>
#include <unistd.h>

#include "console_user.h"
#include "desktop_program.h"
#include "dnd_window.h"
#include "engine_viewer.h"
#include "eventually.h"
#include "in_ci.h"
#include "korvex/viewer.h"
#include "private_keyring.h"
#include "quil/account_server/server.h"
#include "quil/base/json.h"
#include "quil/platform/capture_exclusion.h"
#include "rendezvous_program.h"
#include "staged_program.h"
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

constexpr int kWidth = 1600, kHeight = 1000;
// The top of the host's screen: the pill's place and the band it opens into.
constexpr int kTop = 160;
// The host's desktop: a colour the pages never use.
constexpr unsigned long kDesktop = 0x2e7d32;

// What the viewer was told: its statuses and whether its session is up.
struct Heard {
  std::mutex m;
  std::string waiting;  // the text of "waiting for the person", which ends with the code
  std::atomic<int> up{-1};
  std::string code() {
    std::lock_guard l(m);
    return waiting.size() >= 7 ? waiting.substr(waiting.size() - 7) : "";
  }
};

// The top of the host's screen looked at every few milliseconds on a connection of its own, from the
// accept until the pill has settled: each look is kept only as what it shows of the pill, the box of
// the pill's red (its dot and "End") and the number of black pixels where the screen had none before
// (a window shown before its page has painted is black), the bounds of the open pill's dark bar and
// the pixels darker than it (a bar fading in over black), with the first look that had such a patch
// and the first that showed the pill.
class TopWatch {
public:
  TopWatch(const std::string& display, const Shot& before) : before_(before) {
    dpy_ = XOpenDisplay(display.c_str());
    if (dpy_) thread_ = std::thread([this] { run(); });
  }
  ~TopWatch() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (dpy_) XCloseDisplay(dpy_), dpy_ = nullptr;
  }
  struct Look {
    int red = 0, left = 0, top = 0, right = 0, bottom = 0;  // the red pixels and their bounds
    int black = 0;
    int bar = 0, bar_left = 0, bar_right = -1;
    int dim = 0;
  };
  std::vector<Look> looks;  // read once stopped
  std::atomic<size_t> taken{0};  // how many looks were taken so far, readable while it runs
  Shot first_black, first_seen, first_unwhole;

private:
  void run() {
    while (!done_) {
      const Shot s = quil_e2e::grab(dpy_, 0, 0, before_.w, before_.h);
      if (s.bgra.empty()) break;
      Look l{0, s.w, s.h, -1, -1, 0, 0, s.w, -1, 0};
      for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x) {
          const uint32_t c = s.at(x, y);
          if (quil_e2e::near(c, 0xe5484d, 40)) {
            ++l.red;
            l.left = std::min(l.left, x), l.top = std::min(l.top, y);
            l.right = std::max(l.right, x + 1), l.bottom = std::max(l.bottom, y + 1);
          }
          const uint32_t was = before_.at(x, y);
          const bool was_dark = quil_e2e::near(was, 0x000000, 24), changed = !quil_e2e::near(c, was, 16);
          l.black += quil_e2e::near(c, 0x000000, 10) && !was_dark;
          l.dim += changed && quil_e2e::near(c, 0x000000, 24) && !quil_e2e::near(c, 0x000000, 10) && !was_dark;
          if (changed && quil_e2e::near(c, 0x1b1b1f, 6)) {
            ++l.bar;
            l.bar_left = std::min(l.bar_left, x), l.bar_right = std::max(l.bar_right, x + 1);
          }
        }
      if (l.black > 300 && first_black.bgra.empty()) first_black = s;
      if (l.red >= 50 && first_seen.bgra.empty()) first_seen = s;
      if (!whole(l) && first_unwhole.bgra.empty()) first_unwhole = s;
      looks.push_back(l);
      ++taken;
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
  }
public:
  // A look shows the open pill whole: its bar with the red dot at its start and the red "End" near
  // its end (a bar cut by the window's shape loses them), and nothing fading in darker than the bar.
  static bool whole(const Look& l) {
    if (l.dim > 300) return false;
    if (l.bar < 400) return true;
    return l.red >= 50 && l.left < l.bar_left && l.right > l.bar_right - 16;
  }

private:
  Shot before_;
  Display* dpy_ = nullptr;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class DesktopIncoming : public quil::test::Keyring, public quil_e2e::ProbedPages {
protected:
  void SetUp() override {
    quil::test::Keyring::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path dist = fs::path(QUIL_SOURCE_DIR) / "web" / "dist";
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
    if (std::string m = quil_e2e::desktop_displays(dist, {{&host_x, size}, {&view_x, size}}); !m.empty())
      QUIL_COMPONENT_MISSING(m);
    ASSERT_NE(rv.port(), 0) << "the rendezvous program did not start";
    if (window_manager) {
      if (std::system("command -v openbox >/dev/null 2>&1") != 0) QUIL_COMPONENT_MISSING("openbox is not installed");
      ASSERT_TRUE(wm.start({"openbox"}, {{"DISPLAY", host_x.display()}}, t.path / "openbox.out", t.path / "openbox.err"));
    }

    ASSERT_EQ(quil_e2e::desktop_world(t.path, rv.port(), "odile@example.test", server), "");

    // The host's desktop under the program's windows.
    host_dpy = XOpenDisplay(host_x.display().c_str());
    view_dpy = XOpenDisplay(view_x.display().c_str());
    ASSERT_TRUE(host_dpy && view_dpy);
    probe_log = t.path / "logs" / "engine.log";
    probe_dpy = host_dpy;
    desk = XCreateSimpleWindow(host_dpy, DefaultRootWindow(host_dpy), 0, 0, kWidth, kHeight, 0, 0, kDesktop);
    XMapWindow(host_dpy, desk);
    XSync(host_dpy, False);

    ASSERT_EQ(quil_e2e::front_end_with_probe(dist, QUIL_PROBE_SCRIPT, t.path / "web"), "");
    // Run as root, the program's drag helper is a copy of it run as the person at the console
    // ("nobody" here), who gets what is dropped saved in their own temporary folder.
    fs::create_directories(person_tmp);
    // The helper is started from the program's own path: the program runs from a copy staged where
    // the person may start it (the build folder may lie where only root can enter).
    std::string program = QUIL_DESKTOP_PROGRAM;
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(person_tmp.c_str(), quil::testing::kNobody, quil::testing::kNobody), 0);
      ::chmod(t.path.c_str(), 0755);
      staged.emplace(QUIL_DESKTOP_PROGRAM, "tervane-desktop");
      ASSERT_TRUE(staged->ok()) << staged->error;
      program = staged->path.string();
    }
    ASSERT_TRUE(app.start({program},
                          {{"DISPLAY", host_x.display()}, {"WAYLAND_DISPLAY", ""},
                           {"QUIL_WEB_DIR", (t.path / "web").string()}, {"QUIL_USER_TEMP_DIR", person_tmp.string()}},
                          t.path / "app.out", t.path / "app.err"));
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

  // The viewer's screen: a plain window holding the view's picture window, as large as the host's screen.
  void start_viewer() {
    ::setenv("DISPLAY", view_x.display().c_str(), 1);
    const Window holder = XCreateSimpleWindow(view_dpy, DefaultRootWindow(view_dpy), 0, 0, kWidth, kHeight, 0, 0, 0x808080);
    XMapWindow(view_dpy, holder);
    XSync(view_dpy, False);
    fs::create_directories(viewer_dir);
    view = quil_e2e::start_engine_viewer(rv.port(), viewer_dir, "odile-laptop", &heard,
                                         {.on_status =
                                              [](void* u, int32_t kind, const char* text) {
                                                auto* h = static_cast<Heard*>(u);
                                                std::lock_guard l(h->m);
                                                if (kind == KVX_STATUS_WAITING_PERSON && text) h->waiting = text;
                                              },
                                          .on_session = [](void* u, int32_t up) { static_cast<Heard*>(u)->up = up; }});
    ASSERT_NE(view, nullptr);
    view_create_window(view, holder, 0, 0, kWidth, kHeight);
  }

  // The viewer asks at the address of this minute (it changes every minute: asked again when the
  // minute turned before the request reached the host) until it hears the code.
  void ask() {
    {
      std::lock_guard l(heard.m);
      heard.waiting.clear();
    }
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
  // The middle of the request window's accept button on the host's screen, once the window shows its
  // card painted there: the button's blue (neither the window's unpainted black nor what lies under a
  // window not yet shown). None when it did not paint within the deadline.
  std::optional<std::pair<int, int>> accept_painted(Window incoming) {
    const auto accept = part("incoming", "accept");
    if (!accept) return std::nullopt;
    const int ax = int(quil_e2e::px(accept->x + accept->w / 2, 1)), ay = int(quil_e2e::px(accept->y + accept->h / 2, 1));
    std::pair<int, int> at{0, 0};
    const bool painted = eventually([&] {
      XWindowAttributes ia{};
      int ix = 0, iy = 0;
      Window c = 0;
      if (!XGetWindowAttributes(host_dpy, incoming, &ia)) return false;
      XTranslateCoordinates(host_dpy, incoming, DefaultRootWindow(host_dpy), 0, 0, &ix, &iy, &c);
      at = {ix + ax, iy + ay};
      const Shot s = quil_e2e::grab(host_dpy, at.first, at.second, 1, 1);
      return !s.bgra.empty() && int(s.at(0, 0) & 0xff) > int(s.at(0, 0) >> 16 & 0xff) + 60;
    }, 30000);
    if (!painted) return std::nullopt;
    return at;
  }
  // Accepted from the keyboard: a first contact nobody vouches for wants the accept button held, or
  // pressed twice within 3 s. The keyboard into the request window (it does not take the focus by
  // itself), from the decline button that has it there on to accept, then pressed twice.
  void accept_from_keyboard(Window incoming) {
    XSetInputFocus(host_dpy, incoming, RevertToParent, CurrentTime);
    XSync(host_dpy, False);
    xdo("key --delay 300 Tab Return Return");
    ASSERT_TRUE(eventually([&] { return heard.up == 1; }, 30000)) << "the viewer was not let in" << why();
  }
  // Whether the main window shows a notice holding `words`.
  bool toast_says(const std::string& words) {
    const quil::json::Value p = page("main");
    const quil::json::Value* t = p.is_object() ? p.find("toasts") : nullptr;
    if (!t || !t->is_array()) return false;
    for (const quil::json::Value& v : t->as_array())
      if (v.is_string() && v.as_string().find(words) != std::string::npos) return true;
    return false;
  }

  // Whether the host's window carries the mark of windows kept out of every capture.
  bool excluded(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom mark = XInternAtom(host_dpy, capture::kExcludedProperty, False);
    const bool got = XGetWindowProperty(host_dpy, w, mark, 0, 1, False, AnyPropertyType, &type, &format, &items,
                                        &after, &data) == Success &&
                     data && items == 1 && format == 32 && *reinterpret_cast<const long*>(data) == long(capture::kExcludedValue);
    if (data) XFree(data);
    return got;
  }
  std::string log() { return quil::testing::read_file(t.path / "logs" / "engine.log"); }
  // The middle of a page's part, in the window's pixels.
  std::string middle(const Box& b) {
    return std::to_string(quil_e2e::px(b.x + b.w / 2, 1)) + " " + std::to_string(quil_e2e::px(b.y + b.h / 2, 1));
  }
  void xdo(const std::string& args) { ASSERT_EQ(host_x.run("xdotool " + args), 0) << args; }
  // A click in the middle of a part of the main window's page once the page shows it, the page
  // scrolled with the wheel, as a person would, while the part lies outside the window.
  // The main window: the top-level of the role "main" (the pill and the request window bear the
  // program's name too).
  Window main_window() {
    for (Window w : quil_e2e::children_of(host_dpy, DefaultRootWindow(host_dpy))) {
      XTextProperty role{};
      if (!XGetTextProperty(host_dpy, w, &role, XInternAtom(host_dpy, "WM_WINDOW_ROLE", False)) || !role.value) continue;
      const bool main = std::string(reinterpret_cast<const char*>(role.value)) == "main";
      XFree(role.value);
      if (main) return w;
    }
    return 0;
  }
  void click_main(const char* name) {
    Window main = 0;
    ASSERT_TRUE(eventually([&] { return (main = main_window()) != 0; }, 20000)) << why();
    std::optional<Box> b;
    ASSERT_TRUE(eventually([&] { return (b = part("main", name)).has_value(); }, 20000)) << "no " << name << why();
    XWindowAttributes mw{};
    ASSERT_TRUE(XGetWindowAttributes(host_dpy, main, &mw));
    const quil::json::Value p = page("main");
    const double width = p.find("inner")->as_array()[0].number(), height = p.find("inner")->as_array()[1].number();
    // The page fills the window's lower right (a frame of the toolkit's own would sit above and left).
    const long ox = mw.width - quil_e2e::px(width, 1), oy = mw.height - quil_e2e::px(height, 1);
    auto at = [&](double x, double y) {
      return std::to_string(main) + " " + std::to_string(ox + quil_e2e::px(x, 1)) + " " + std::to_string(oy + quil_e2e::px(y, 1));
    };
    for (int turn = 0; turn < 40 && b && (b->y < 0 || b->y + b->h > height); ++turn) {
      xdo("mousemove --window " + at(width / 2, height / 2) + " click " + (b->y < 0 ? "4" : "5"));
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      b = settled_part("main", name);
    }
    ASSERT_TRUE(b && b->y >= 0 && b->y + b->h <= height) << name << " not scrolled into the window" << why();
    xdo("mousemove --window " + at(b->x + b->w / 2, b->y + b->h / 2) + " click 1");
  }
  // Both screens once their windows have painted what the pages changed.
  void shots(const char* what) {
    quil_e2e::save(quil_e2e::grab_settled_screen(host_dpy), QUIL_SCREENS_DIR, std::string("desktop-incoming-host-") + what + ".png");
    quil_e2e::save(quil_e2e::grab_settled_screen(view_dpy), QUIL_SCREENS_DIR, std::string("desktop-incoming-viewer-") + what + ".png");
  }
  std::string why() {
    shots("failed");
    return "\n" + log() + quil::testing::read_file(t.path / "app.err") + unread_pages();
  }

  quil_e2e::RendezvousProgram rv;
  quil::testing::TempDir t;
  quil::testing::ConsoleUser console{quil::testing::kNobody};
  fs::path person_tmp = t.path / "person-tmp";
  std::optional<quil::testing::StagedProgram> staged;  // the program run as root, where the person may start it
  quil::testing::Xvfb host_x, view_x;
  std::unique_ptr<account_server::AccountServer> server;
  quil::testing::Child app;
  bool window_manager = false;  // openbox on the host's screen, started before the program
  quil::testing::Child wm;
  Display* host_dpy = nullptr;
  Display* view_dpy = nullptr;
  Window desk = 0;
  Heard heard;
  std::string viewer_dir = (t.path / "viewer").string();
  ViewerEngine* view = nullptr;
};

TEST_F(DesktopIncoming, RequestWindowAcceptedPillKeptOutOfThePictureEndedFromThePill) {
  if (IsSkipped()) return;
  // The host is online with an address.
  ASSERT_TRUE(eventually([&] { return !text("main", "address").empty(); }, 60000)) << why();
  // The keyboard focus on the desktop, away from the main window: the request then goes to the
  // request window, as it does for a person busy elsewhere.
  xdo("mousemove " + std::to_string(kWidth - 4) + " " + std::to_string(kHeight - 4));
  XSetInputFocus(host_dpy, desk, RevertToParent, CurrentTime);
  XSync(host_dpy, False);

  // The top of the host's screen as it is without the pill: the main window's header lies there,
  // once its page has painted (more than the window's plain background) and stays the same.
  Shot top_before;
  auto painted = [](const Shot& s) {
    int other = 0;
    for (int y = 0; y < s.h; ++y)
      for (int x = 0; x < s.w / 2; ++x) other += !quil_e2e::near(s.at(x, y), s.at(s.w / 2, s.h - 1), 8);
    return other > s.w * s.h / 100;
  };
  ASSERT_TRUE(eventually([&] {
    const Shot a = quil_e2e::grab(host_dpy, 0, 0, kWidth, kTop);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    top_before = quil_e2e::grab(host_dpy, 0, 0, kWidth, kTop);
    return !a.bgra.empty() && a.bgra == top_before.bgra && painted(top_before);
  }, 60000)) << "the main window did not paint" << why();
  quil_e2e::save(top_before, QUIL_SCREENS_DIR, "desktop-incoming-host-top-before.png");

  start_viewer();
  if (HasFatalFailure()) return;
  ask();
  if (HasFatalFailure()) return;
  std::string shown;
  ASSERT_TRUE(eventually([&] { return !(shown = text("incoming", "sas")).empty(); }, 30000)) << "no request window" << why();
  // The card sets the code's two halves apart by a space of its own.
  std::erase(shown, ' ');
  std::string code = heard.code();
  std::erase(code, ' ');
  EXPECT_EQ(shown, code);
  Window incoming = 0;
  ASSERT_TRUE(eventually([&] { return (incoming = private_window("incoming")) != 0; }, 10000)) << why();
  EXPECT_FALSE(part("main", "dialog")) << "the request also showed in the main window";
  auto accept = part("incoming", "accept");
  ASSERT_TRUE(accept);
  // The picture once the window shows its card painted: the accept button's blue (neither the
  // window's unpainted black nor the desktop around a window not yet shown).
  const int ax = int(quil_e2e::px(accept->x + accept->w / 2, 1)), ay = int(quil_e2e::px(accept->y + accept->h / 2, 1));
  (void)eventually([&] {
    XWindowAttributes ia{};
    int ix = 0, iy = 0;
    Window c = 0;
    if (!XGetWindowAttributes(host_dpy, incoming, &ia)) return false;
    XTranslateCoordinates(host_dpy, incoming, DefaultRootWindow(host_dpy), 0, 0, &ix, &iy, &c);
    const Shot s = quil_e2e::grab(host_dpy, ix + ax, iy + ay, 1, 1);
    return !s.bgra.empty() && int(s.at(0, 0) & 0xff) > int(s.at(0, 0) >> 16 & 0xff) + 60;
  }, 30000);
  shots("request");

  // From the accept on, the pill appears where it stays, drawn: never a patch of black where the
  // screen had none, and its red only where the settled pill has it.
  TopWatch watch(host_x.display(), top_before);
  accept_from_keyboard(incoming);
  if (HasFatalFailure()) return;

  // The pill comes up with "End"; the viewer's picture has the pill's place filled while the host's
  // screen shows it, and shows the host's desktop around it.
  // It unfolds by itself and folds again a few seconds later unless the pointer is on it: on a loaded
  // machine the page may report "End" only after that, so a press on its dot (the pointer then staying
  // there) unfolds it again.
  Window pill = 0;
  ASSERT_TRUE(eventually([&] { return (part("pill", "end") || part("pill", "dot")) && private_window("pill") != 0; },
                         30000))
      << "no pill" << why();
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (eventually([&] { return part("pill", "end") && (pill = private_window("pill")) != 0; }, 5000)) break;
    const auto dot = part("pill", "dot");
    if (!dot || (pill = private_window("pill")) == 0) continue;
    xdo("mousemove --window " + std::to_string(pill) + " " + middle(*dot) + " click 1");
  }
  ASSERT_TRUE(part("pill", "end") && (pill = private_window("pill")) != 0) << "no pill with End" << why();
  (void)settled_part("pill", "pill");
  XWindowAttributes pa{};
  ASSERT_TRUE(XGetWindowAttributes(host_dpy, pill, &pa));
  int px0 = 0, py0 = 0;
  Window child = 0;
  XTranslateCoordinates(host_dpy, pill, DefaultRootWindow(host_dpy), 0, 0, &px0, &py0, &child);
  const Box drawn = *part("pill", "pill"), end = *part("pill", "end");
  // Counts the pixels of a part of the pill that are `rgb`, on the host's screen or in the viewer's
  // picture (the view lies over the viewer's screen one to one).
  auto count = [&](Display* d, const Box& b, unsigned long rgb) {
    const Shot s = quil_e2e::grab(d, px0 + int(b.x), py0 + int(b.y), int(b.w), int(b.h));
    int n = 0;
    for (int y = 0; y < s.h; ++y)
      for (int x = 0; x < s.w; ++x) n += quil_e2e::near(s.at(x, y), rgb, 40);
    return n;
  };
  const int area = int(drawn.w) * int(drawn.h);
  constexpr unsigned long kEndRed = 0xe5484d;
  auto desktop_around = [&] {
    const Shot s = quil_e2e::grab(view_dpy, kWidth - 120, kHeight - 120, 40, 40);
    return !s.bgra.empty() && quil_e2e::near(s.at(20, 20), kDesktop);
  };
  // The viewer sees the host's desktop, and where the pill is, the capture's fill.
  const bool kept_out = eventually([&] { return desktop_around() && count(view_dpy, drawn, 0x000000) > area * 9 / 10; }, 20000);
  // The picture once the pill's window shows its red "End" (on a screen without a compositor it may
  // stay unpainted: the picture then shows its black rectangle).
  (void)eventually([&] { return count(host_dpy, end, kEndRed) > 0; }, 10000);
  watch.stop();
  // From here until it has folded (by itself a few seconds after it opened, or once the pointer
  // leaves it below), the pill is drawn whole too: never its bar's middle without the red, cut to
  // the folded dot's round place.
  TopWatch fold_watch(host_x.display(), top_before);
  shots("pill");
  {
    // The open pill's window on the screen: the pill, folded or open and whatever its words, lies
    // inside.
    const int l = px0, t = py0, r = px0 + pa.width, b = py0 + pa.height;
    int seen = 0, astray = 0, black = 0;
    std::string where;
    for (const TopWatch::Look& k : watch.looks) {
      if (k.red < 50) continue;  // as first_seen
      ++seen;
      if (k.left < l || k.top < t || k.right > r || k.bottom > b) {
        if (!astray++)
          where = std::to_string(k.left) + "," + std::to_string(k.top) + " to " + std::to_string(k.right) + "," +
                  std::to_string(k.bottom);
      }
    }
    // The open bar is as wide in every look as it settled: never squeezed, never cut.
    int bar_width = 0, unwhole = 0;
    for (const TopWatch::Look& k : watch.looks)
      if (k.bar >= 400) bar_width = k.bar_right - k.bar_left;
    for (const TopWatch::Look& k : watch.looks) {
      black += k.black > 300;
      unwhole += !TopWatch::whole(k) || (k.bar >= 400 && std::abs(k.bar_right - k.bar_left - bar_width) > 4);
    }
    quil_e2e::save(watch.first_unwhole, QUIL_SCREENS_DIR, "desktop-incoming-host-top-unwhole.png");
    EXPECT_EQ(unwhole, 0) << unwhole << " of " << watch.looks.size() << " looks saw the pill squeezed, cut or "
                          << "fading in (the first saved as desktop-incoming-host-top-unwhole.png)";
    quil_e2e::save(watch.first_black, QUIL_SCREENS_DIR, "desktop-incoming-host-top-black.png");
    quil_e2e::save(watch.first_seen, QUIL_SCREENS_DIR, "desktop-incoming-host-top-pill-first.png");
    EXPECT_GT(seen, 0) << "no look of " << watch.looks.size() << " saw the pill";
    EXPECT_EQ(astray, 0) << astray << " of " << watch.looks.size() << " looks saw the pill's red at " << where
                         << ", away from the settled pill's window at " << l << "," << t << " to " << r << "," << b;
    EXPECT_EQ(black, 0) << black << " of " << watch.looks.size() << " looks saw a black patch (saved as "
                        << "desktop-incoming-host-top-black.png)";
  }
  EXPECT_TRUE(kept_out) << "the viewer's picture shows the pill's place as " << count(view_dpy, drawn, 0x000000)
                        << " filled of " << area << why();
  // The pill's window carries the mark that every capture of ours fills; where the page draws the
  // red "End", the viewer's picture has none of it.
  EXPECT_TRUE(excluded(pill));
  EXPECT_EQ(count(view_dpy, end, kEndRed), 0);

  // A file of the viewer's dragged over the picture and let go over a program of this computer: the
  // program's drag helper holds it in a drag on this desktop that follows the viewer's pointer, and
  // the program under the drop gets the viewer's bytes.
  {
    const fs::path file = fs::path(viewer_dir) / "for-the-host.txt";
    const std::string bytes = "dragged over the picture onto a program of the host\n";
    std::ofstream(file) << bytes;
    quil::testing::DndWindow program;
    ASSERT_EQ(program.start(QUIL_DND_WINDOW, host_x.display(), {"--target", "900", "400", "--over"}), "");
    quil::testing::DndWindow source;
    ASSERT_EQ(source.start(QUIL_DND_WINDOW, view_x.display(), {"--source", "100", "700", file.string()}), "");
    auto over = [&](const std::string& args) { ASSERT_EQ(view_x.run("xdotool " + args), 0) << args; };
    // Picked up from the viewer's program, then over the picture (the view lies over the viewer's
    // screen one to one), over the host's program and let go there.
    over("mousemove 200 800 sleep 0.2 mousedown 1 sleep 0.2 mousemove 210 790 sleep 0.1 mousemove 230 770 sleep 0.1");
    ASSERT_EQ(source.line_starting("begin"), "begin") << why();
    over("mousemove 600 500 sleep 0.3 mousemove 610 505 sleep 1");
    EXPECT_TRUE(eventually([&] { return log().find("the other side has 1 thing(s) dragged over the picture") != std::string::npos; },
                           10000)) << why();
    // The drag on this desktop follows the viewer's pointer once the drag helper, a process started for
    // the drag, has taken it (seconds on a loaded machine): let go only once the program under the
    // pointer has the drag over it, as a person lets go once the program shows it takes the file.
    bool over_program = false;
    for (int i = 0; i < 10 && !over_program; ++i) {
      over(i % 2 ? "mousemove 1040 540" : "mousemove 1050 550");
      over_program = program.line_starting("over", 2000).has_value();
    }
    EXPECT_TRUE(over_program) << "the drag never came over the host's program" << why();
    over("sleep 0.2 mouseup 1");
    std::vector<std::string> lines;
    EXPECT_EQ(program.line_starting("dropped", lines, 20000), "dropped 1") << why();
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(lines[0].rfind("uri file://", 0), 0u) << lines[0];
    const std::string saved = lines[0].substr(11);
    EXPECT_EQ(fs::path(saved).filename(), "for-the-host.txt");
    EXPECT_EQ(quil::testing::read_file(saved), bytes) << saved;
    struct stat st {};
    ASSERT_EQ(::stat(saved.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid() == 0 ? quil::testing::kNobody : ::geteuid()) << "saved as the person";
    EXPECT_EQ(source.line_starting("end"), "end");
    shots("dropped");
  }

  // The person brings the main window back (the pill minimised it; with no window manager here the
  // test maps it as a taskbar would): its header lies under the pill.
  ASSERT_NE(main_window(), 0u) << why();
  XLowerWindow(host_dpy, desk);
  XSync(host_dpy, False);
  // Folded (the pointer away from it), the pill's window covers only its dot: the rest of the top
  // of the host's screen is as it was without the pill, and the viewer's picture shows it so too,
  // with the capture's fill only where the dot is.
  xdo("mousemove " + std::to_string(kWidth - 4) + " " + std::to_string(kHeight - 4));
  std::optional<Box> dot_box;
  ASSERT_TRUE(eventually([&] {
    dot_box = part("pill", "pill");
    return !part("pill", "end") && dot_box && dot_box->w < 60 && (pill = private_window("pill")) != 0;
  }, 20000)) << "the pill did not fold" << why();
  {
    // A few more looks once the page says it folded, then the frames of the fold are judged: a bar
    // (the pill's dark) of some size is whole, with its red dot and End at its ends, or not there.
    const size_t seen_fold = fold_watch.taken;
    (void)eventually([&] { return fold_watch.taken >= seen_fold + 10; }, 10000);
    fold_watch.stop();
    int cut = 0;
    for (const TopWatch::Look& k : fold_watch.looks)
      cut += k.bar >= 400 && !(k.red >= 50 && k.left < k.bar_left && k.right > k.bar_right - 16);
    quil_e2e::save(fold_watch.first_unwhole, QUIL_SCREENS_DIR, "desktop-incoming-host-top-fold-unwhole.png");
    EXPECT_EQ(cut, 0) << cut << " of " << fold_watch.looks.size() << " looks while the pill folded saw it cut "
                      << "(its bar without the red; the first look that was not whole saved as "
                      << "desktop-incoming-host-top-fold-unwhole.png)";
  }
  // The folded pill in the screen's pixels, with room for its edge's softening.
  Box dot_on_screen{};
  auto place_dot = [&] {
    int x0 = 0, y0 = 0;
    Window c = 0;
    XTranslateCoordinates(host_dpy, pill, DefaultRootWindow(host_dpy), 0, 0, &x0, &y0, &c);
    dot_on_screen = Box{x0 + dot_box->x, y0 + dot_box->y, dot_box->w, dot_box->h};
  };
  auto inside = [&](int x, int y, int margin) {
    return x >= dot_on_screen.x - margin && x < dot_on_screen.x + dot_on_screen.w + margin &&
           y >= dot_on_screen.y - margin && y < dot_on_screen.y + dot_on_screen.h + margin;
  };
  // Pixels of the top that differ between two pictures of it, away from the dot, by more than `by`.
  // Against the top before the pill, only the band the open pill's window lay over counts (`band`):
  // elsewhere the main window's own content may change meanwhile (the sidebar's count of computers
  // once the book has synced, on a busy machine).
  const int band_left = std::max(0, px0 - 16), band_right = std::min(kWidth, px0 + pa.width + 16);
  auto differing = [&](const Shot& a, const Shot& b, int by, bool band = true) {
    int n = 0;
    for (int y = 0; y < kTop; ++y)
      for (int x = band ? band_left : 0; x < (band ? band_right : kWidth); ++x)
        n += !inside(x, y, 6) && !quil_e2e::near(a.at(x, y), b.at(x, y), by);
    return n;
  };
  Shot host_top, view_top;
  int host_diff = 0, view_diff = 0;
  const bool same_top = eventually([&] {
    place_dot();
    host_top = quil_e2e::grab(host_dpy, 0, 0, kWidth, kTop);
    view_top = quil_e2e::grab(view_dpy, 0, 0, kWidth, kTop);
    // The host's own screen comes back pixel for pixel: where the main window was not drawn again,
    // the toolkit's plain background differs from the header's by a shade only, and the header's
    // buttons are missing. The viewer's picture passed through the video coding.
    host_diff = differing(host_top, top_before, 1);
    view_diff = differing(view_top, host_top, 40, false);
    return host_diff == 0 && view_diff < kWidth * kTop / 200;
  }, 15000);
  quil_e2e::save(host_top, QUIL_SCREENS_DIR, "desktop-incoming-host-top-folded.png");
  quil_e2e::save(view_top, QUIL_SCREENS_DIR, "desktop-incoming-viewer-top-folded.png");
  shots("pill-folded");
  EXPECT_TRUE(same_top) << host_diff << " pixels of the host's top differ from it without the pill, " << view_diff
                        << " of the viewer's picture from the host's screen" << why();
  // The dot itself is the capture's fill in the picture.
  int dark = 0;
  for (int y = 0; y < kTop; ++y)
    for (int x = 0; x < kWidth; ++x) dark += inside(x, y, 0) && quil_e2e::near(view_top.at(x, y), 0x000000, 40);
  EXPECT_GT(dark, int(dot_on_screen.w * dot_on_screen.h) * 6 / 10) << "the dot is not kept out of the picture";

  // A window that comes over the header and goes again (a menu, another program's window moved
  // across it): with no compositor keeping the main window's pixels, the main window draws its header
  // there again, buttons and all, not only the toolkit's plain background.
  {
    const Shot before_cover = quil_e2e::grab(host_dpy, 0, 0, kWidth, kTop);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = 0xff00ff;
    const int left = dot_on_screen.x + dot_on_screen.w + 20;
    const Window cover = XCreateWindow(host_dpy, DefaultRootWindow(host_dpy), left, 4, unsigned(kWidth - 8 - left),
                                       unsigned(kTop - 8), 0, CopyFromParent, InputOutput, CopyFromParent,
                                       CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(host_dpy, cover);
    XSync(host_dpy, False);
    // Shown for a moment, as a menu would be: its going is what exposes the header, however long it
    // stayed, and the check below waits for the repaint.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    XDestroyWindow(host_dpy, cover);
    XSync(host_dpy, False);
    EXPECT_TRUE(eventually([&] {
      host_top = quil_e2e::grab(host_dpy, 0, 0, kWidth, kTop);
      return (host_diff = differing(host_top, before_cover, 1, false)) == 0;
    }, 10000)) << host_diff << " pixels of the host's top differ from it before, after a window came over it and went";
    quil_e2e::save(host_top, QUIL_SCREENS_DIR, "desktop-incoming-host-top-uncovered.png");
  }

  // The main window's page process ends as a crash ends it: the pill, the person's only sign that
  // someone controls the computer, stays on the screen while the page restarts and after.
  {
    // The main window's page is the oldest page process (the pill's and the request window's came later).
    auto started = [](pid_t p) {
      const std::string st = quil::testing::read_stat(p);
      const size_t close = st.rfind(')');
      std::istringstream rest(close == std::string::npos ? std::string() : st.substr(close + 2));
      std::string field;
      for (int i = 3; i <= 22 && rest >> field; ++i) {}
      return std::atoll(field.c_str());
    };
    std::vector<pid_t> pages = quil::testing::page_processes(app.pid());
    ASSERT_FALSE(pages.empty()) << "no page process below the program";
    std::sort(pages.begin(), pages.end(), [&](pid_t a, pid_t b) { return started(a) < started(b); });
    const size_t from = log().size();
    ASSERT_EQ(::kill(pages.front(), SIGKILL), 0);
    int looks = 0, missing = 0;
    Shot gone;
    auto look = [&] {
      place_dot();
      const Shot s = quil_e2e::grab(host_dpy, int(dot_on_screen.x), int(dot_on_screen.y), int(dot_on_screen.w),
                                    int(dot_on_screen.h));
      int red = 0;
      for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x) red += quil_e2e::near(s.at(x, y), 0xe5484d, 40);
      ++looks;
      if (red < int(dot_on_screen.w * dot_on_screen.h) / 3) {
        if (!missing++) gone = quil_e2e::grab(host_dpy, 0, 0, kWidth, kTop);
      }
    };
    // Back: the page reported by the probe again after the shell told of its end.
    auto back = [&] {
      const std::string l = log();
      const size_t lost = l.find("the page of the window \"main\" lost its process", from);
      return lost != std::string::npos && l.find("page-probe main ", lost) != std::string::npos;
    };
    bool restarted = false;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !restarted && std::chrono::steady_clock::now() < until;) {
      look();
      restarted = back();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // And 3 s more: a pill the restart takes away goes as the new page starts, which it has by now.
    for (int i = 0; i < 30; ++i) look(), std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(restarted) << "the main window's page did not come back" << why();
    quil_e2e::save(gone, QUIL_SCREENS_DIR, "desktop-incoming-host-top-pill-gone.png");
    quil_e2e::save(quil_e2e::grab(host_dpy, 0, 0, kWidth, kTop), QUIL_SCREENS_DIR,
                   "desktop-incoming-host-top-main-restarted.png");
    EXPECT_EQ(missing, 0) << missing << " of " << looks << " looks found no pill while the main window's page "
                          << "restarted (the first saved as desktop-incoming-host-top-pill-gone.png)";
  }

  // Settings → Language → Русский in the main window: the pill, up since the session began, then
  // speaks Russian as the main window does.
  EXPECT_EQ(text("pill", "label").find("управляет"), std::string::npos);
  // The page has just come back from its restart: on a loaded machine a click in its first moments went
  // unheard (the overview stayed), so Settings is clicked again until its language switch shows.
  for (int i = 0; i < 5 && !part("main", "russian"); ++i) {
    click_main("nav");
    if (HasFatalFailure()) return;
    eventually([&] { return part("main", "russian").has_value(); }, 5000);
  }
  click_main("russian");
  EXPECT_TRUE(eventually([&] { return text("pill", "label").find("управляет этим компьютером") != std::string::npos; }, 15000))
      << "the pill reads \"" << text("pill", "label") << "\"" << why();

  // "End" in the pill ends the session: the pill folds itself after a while, so a press on its dot
  // unfolds it first when "End" is not shown.
  bool ended = false;
  for (int attempt = 0; attempt < 3 && !ended; ++attempt) {
    if (!part("pill", "end")) {
      const auto dot = part("pill", "dot");
      ASSERT_TRUE(dot && (pill = private_window("pill")) != 0) << why();
      xdo("mousemove --window " + std::to_string(pill) + " " + middle(*dot) + " click 1");
      if (!eventually([&] { return part("pill", "end").has_value(); }, 5000)) continue;
    }
    const auto end_button = settled_part("pill", "end");
    if (!end_button) continue;
    shots("pill-ru");
    ASSERT_TRUE(eventually([&] { return (pill = private_window("pill")) != 0; }, 5000)) << why();
    xdo("mousemove --window " + std::to_string(pill) + " " + middle(*end_button) + " click 1");
    ended = eventually([&] { return heard.up == 0; }, 10000);
  }
  EXPECT_TRUE(ended) << "the session did not end" << why();
  // The host ended it: its window says so in its own words, not as the other side's end.
  EXPECT_TRUE(eventually([&] { return toast_says("Сеанс завершен"); }, 10000)) << why();
  EXPECT_FALSE(toast_says("другой стороной"));
  EXPECT_TRUE(eventually([&] { return quil_e2e::shown_windows(host_dpy, kPrivateClass).empty(); }, 20000))
      << "the pill stayed" << why();
  shots("ended");

  // A second session, ended by the viewer: the host's window says that the other side ended it and
  // names the viewer as it knew it.
  ask();
  if (HasFatalFailure()) return;
  // The request window, hidden since the first answer, still holds the first request's card in its
  // page, and the probe may report that card for a while after the window has shown the new one: the
  // card read is the second request's once it carries the code the viewer was told this time.
  std::string second = heard.code();
  std::erase(second, ' ');
  auto shows_second = [&] {
    std::string sas = text("incoming", "sas");
    std::erase(sas, ' ');
    return sas == second;
  };
  ASSERT_TRUE(eventually([&] { return shows_second() && part("incoming", "accept") &&
                                      (incoming = private_window("incoming")) != 0; }, 30000))
      << "no second request window with the code " << second << " (it shows \"" << text("incoming", "sas") << "\")"
      << why();
  // Let in once already, the viewer is no first contact any more.
  // (The window speaks Russian by now: "Впервые" is "First time".)
  EXPECT_EQ(text("incoming", "badges").find("Впервые"), std::string::npos) << text("incoming", "badges");
  accept_from_keyboard(incoming);
  if (HasFatalFailure()) return;
  view_end_session(view);
  EXPECT_TRUE(eventually([&] { return toast_says("Сеанс завершен другой стороной: odile-laptop"); }, 15000))
      << "the host was not told" << why();
  // The screenshot once the window has painted the notice too (the page may be ahead of the screen).
  shots("viewer-ended");
  EXPECT_TRUE(app.running());
}

}  // namespace
}  // namespace quil::desktop

namespace quil::desktop {
namespace {

// The same program with a window manager on the host's screen, as on a person's desktop.
class DesktopIncomingUnderAWindowManager : public DesktopIncoming {
protected:
  DesktopIncomingUnderAWindowManager() { window_manager = true; }
  // The person works in another program (a click into the window of the desktop's colour, beside and
  // below the main window) when a first-time viewer asks: the request window comes up, and this is
  // where its Accept button lies on the screen once it has painted (with `incoming` its window).
  std::pair<int, int> request_while_elsewhere(Window& incoming) {
    EXPECT_TRUE(eventually([&] { return !text("main", "address").empty(); }, 60000)) << why();
    xdo("mousemove " + std::to_string(kWidth - 100) + " " + std::to_string(kHeight - 60) + " click 1");
    start_viewer();
    if (HasFatalFailure()) return {};
    ask();
    if (HasFatalFailure()) return {};
    EXPECT_TRUE(eventually([&] { return !text("incoming", "sas").empty() && part("incoming", "accept"); }, 30000))
        << "no request window" << why();
    EXPECT_TRUE(eventually([&] { return (incoming = private_window("incoming")) != 0; }, 10000)) << why();
    const auto at = incoming ? accept_painted(incoming) : std::nullopt;
    EXPECT_TRUE(at) << "the request window did not paint its card" << why();
    return at.value_or(std::pair<int, int>{});
  }
};

// The request window has just come up, away from the keyboard focus; the person moves the pointer
// onto Accept and holds it. The press makes the window manager give the window the focus, and the
// focus moves while the button is held: the hold still accepts.
TEST_F(DesktopIncomingUnderAWindowManager, TheFirstHoldOnAcceptAcceptsWhateverTheWindowManagerDoesWithTheFocus) {
  if (IsSkipped()) return;
  Window incoming = 0;
  const auto at = request_while_elsewhere(incoming);
  if (HasFailure()) return;
  // The person was still at the other program (a click there after the window came up), then moves
  // the pointer onto Accept and holds it for 2.4 s: the press gives the request window the focus, and
  // while it is held the focus goes away and comes back, as a window manager moves it about when it
  // activates a window (the times are the person's, not waits for the program).
  xdo("mousemove " + std::to_string(kWidth - 100) + " " + std::to_string(kHeight - 60) + " click 1");
  shots("openbox-request");
  xdo("mousemove " + std::to_string(at.first) + " " + std::to_string(at.second) +
      " sleep 0.3 mousedown 1 sleep 0.3");
  XSetInputFocus(host_dpy, desk, RevertToParent, CurrentTime);
  XSync(host_dpy, False);
  xdo("sleep 0.2");
  XSetInputFocus(host_dpy, incoming, RevertToParent, CurrentTime);
  XSync(host_dpy, False);
  xdo("sleep 1.6 mouseup 1");
  EXPECT_TRUE(eventually([&] { return heard.up == 1; }, 20000))
      << "the first hold on Accept did not let the viewer in; the request window's page heard: "
      << text("incoming", "events") << "; its button says " << text("incoming", "acceptText") << why();
  shots("openbox-accepted");
}

// The viewer is tervane-desktop on another computer, without an account there: the person at the
// host moves the pointer onto Accept once the request window shows and presses it 0.3 s later, for
// 2.4 s; the viewer's tab of the session comes to the front. The host's log keeps every payload the
// request window took and each pointer and focus event, with their times ("page-payload",
// "page-event"): a failing hold shows there whether a new payload came during it.
TEST_F(DesktopIncomingUnderAWindowManager, TheFirstHoldOnAcceptLetsInATervaneDesktopViewer) {
  if (IsSkipped()) return;
  ASSERT_TRUE(eventually([&] { return !text("main", "address").empty(); }, 60000)) << why();
  xdo("mousemove " + std::to_string(kWidth - 100) + " " + std::to_string(kHeight - 60) + " click 1");
  // The viewer program in places of its own. It is given a session bus that does not exist: the
  // host's keyring stays the host's alone (without one the program goes on without tray and keyring).
  const fs::path root = t.path / "viewer-program", home = root / "home";
  for (const fs::path& d : {home / "config", home / "cache", home / "data", root / "run", root / "logs", root / "app"})
    fs::create_directories(d);
  ASSERT_EQ(quil_e2e::front_end_with_probe(fs::path(QUIL_SOURCE_DIR) / "web" / "dist", QUIL_VIEWER_PROBE_SCRIPT,
                                           root / "web"),
            "");
  quil_e2e::ProbedPages viewer;
  viewer.probe_log = root / "logs" / "engine.log";
  viewer.probe_dpy = view_dpy;
  quil::testing::Child viewer_app;
  ASSERT_TRUE(viewer_app.start({QUIL_DESKTOP_PROGRAM},
                               {{"DISPLAY", view_x.display()}, {"WAYLAND_DISPLAY", ""}, {"TERVANE_API_URL", "/"},
                                {"QUIL_WEB_DIR", (root / "web").string()}, {"HOME", home.string()},
                                {"XDG_DATA_HOME", (home / "data").string()}, {"XDG_CONFIG_HOME", (home / "config").string()},
                                {"XDG_CACHE_HOME", (home / "cache").string()},
                                {"QUIL_USER_RUN_DIR", (root / "run").string()}, {"QUIL_USER_TEMP_DIR", (root / "run").string()},
                                {"QUIL_LOG_DIR", (root / "logs").string()}, {"QUIL_APP_DATA", (root / "app").string()},
                                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string()}},
                               root / "app.out", root / "app.err"));
  const auto viewer_why = [&] {
    return "\nthe viewer program's log:\n" + quil::testing::read_file(viewer.probe_log) +
           quil::testing::read_file(root / "app.err") + viewer.unread_pages() + "\nthe host's:" + why();
  };
  const auto viewer_xdo = [&](const std::string& args) { ASSERT_EQ(view_x.run("xdotool " + args), 0) << args; };
  ASSERT_TRUE(eventually([&] { return viewer.part("main", "go").has_value(); }, 60000)) << viewer_why();
  viewer_xdo(viewer.click_args("Quilmar", *viewer.part("main", "go")));
  ASSERT_TRUE(eventually([&] { return viewer.part("main", "field").has_value(); }, 30000)) << viewer_why();
  // The address of this minute, typed again when the minute turned before the request reached the host.
  Window incoming = 0;
  std::string typed;
  for (int attempt = 0; attempt < 3 && !incoming; ++attempt) {
    viewer_xdo(viewer.click_args("Quilmar", *viewer.part("main", "field")));
    viewer_xdo("key ctrl+a BackSpace");
    typed = text("main", "address");
    viewer_xdo("type --delay 20 '" + typed + "'");
    viewer_xdo("key Return");
    (void)eventually([&] { return !text("incoming", "sas").empty() && part("incoming", "accept") &&
                                  (incoming = private_window("incoming")) != 0; }, 20000);
  }
  ASSERT_NE(incoming, 0u) << "no request window" << viewer_why();
  const auto at = accept_painted(incoming);
  ASSERT_TRUE(at) << "the request window did not paint its card" << viewer_why();
  shots("openbox-desktop-viewer-request");
  xdo("mousemove " + std::to_string(at->first) + " " + std::to_string(at->second) +
      " sleep 0.3 mousedown 1 sleep 2.4 mouseup 1");
  // The session's tab is named by the host's address (in groups of digits).
  const auto in_front = [&] {
    std::string tab = viewer.text("main", "inFront");
    std::erase(tab, ' ');
    return tab.find(typed) != std::string::npos;
  };
  EXPECT_TRUE(eventually(in_front, 20000))
      << "the first hold on Accept did not let the viewer in; the request window's page heard: "
      << text("incoming", "events") << "; its button says " << text("incoming", "acceptText") << viewer_why();
  shots("openbox-desktop-viewer-held");
  viewer_app.stop();
}

// A first-time viewer wants Accept held: a plain click on it says so on the button itself for a few
// seconds and answers nothing (the request stays, its button back to "Accept"); a hold then lets the
// viewer in.
TEST_F(DesktopIncomingUnderAWindowManager, APlainClickOnAcceptSaysOnTheButtonThatItMustBeHeld) {
  if (IsSkipped()) return;
  Window incoming = 0;
  const auto at = request_while_elsewhere(incoming);
  if (HasFailure()) return;
  xdo("mousemove " + std::to_string(at.first) + " " + std::to_string(at.second) + " sleep 0.3 click 1");
  ASSERT_TRUE(eventually([&] { return text("incoming", "acceptText") == "Hold to accept"; }, 10000))
      << "the button did not say it must be held; it says " << text("incoming", "acceptText") << why();
  shots("openbox-clicked");
  // The words go after a few seconds; an accept would have made the button "Answering…" and then
  // closed the window.
  ASSERT_TRUE(eventually([&] { return text("incoming", "acceptText") == "Accept"; }, 10000))
      << "the button says " << text("incoming", "acceptText") << why();
  EXPECT_FALSE(text("incoming", "sas").empty()) << "the click answered the request" << why();
  EXPECT_NE(heard.up, 1) << "a click let the viewer in";
  xdo("mousedown 1 sleep 1.8 mouseup 1");
  EXPECT_TRUE(eventually([&] { return heard.up == 1; }, 20000))
      << "the hold after the click did not let the viewer in; the button says " << text("incoming", "acceptText")
      << why();
}

}  // namespace
}  // namespace quil::desktop
