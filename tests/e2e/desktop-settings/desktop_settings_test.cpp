// The person at tervane-desktop changes how this computer takes connections from its settings page,
// and viewers find out: the real program with the built front end hosts on one Xvfb (signed in at the
// account server stand-in beforehand; a probe script beside the front end writes what the pages show
// to the engine log), engine viewers with picture windows of their own on a second Xvfb, both through
// the rendezvous program on loopback. Clicks and typing go where a person's would (xdotool).
// A permanent password set in the unattended-access dialog lets a viewer that knows it in without a
// question; once turned off, the same password gets nobody in. With requests switched off a viewer's
// request is refused. A viewer blocked from the request window is refused, shows in the settings'
// blocked list, is told at once that it is refused when it tries again, and after the unblock there
// may ask again. This computer's own card in the list is marked and offers no Connect. Screenshots go
// to build/screens/.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "desktop_program.h"
#include "engine_viewer.h"
#include "eventually.h"
#include "in_ci.h"
#include "korvex/viewer.h"
#include "private_keyring.h"
#include "process_stacks.h"
#include "quil/account_server/server.h"
#include "quil/base/json.h"
#include "rendezvous_program.h"
#include "temp_dir.h"
#include "xvfb.h"
// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include "page_probe.h"

namespace quil::desktop {
namespace {

namespace fs = std::filesystem;
using quil::testing::eventually;
using quil_e2e::Box;
using quil_e2e::px;

constexpr int kWidth = 1400, kHeight = 900;
constexpr const char* kPassword = "orchard-lantern-42";

// What one viewer was told: every status with its text, and whether its session is up.
struct Heard {
  std::mutex m;
  std::vector<std::pair<int, std::string>> statuses;
  std::atomic<int> up{-1};
  bool saw(std::initializer_list<int> kinds) {
    std::lock_guard l(m);
    for (const auto& [k, text] : statuses)
      for (int want : kinds)
        if (k == want) return true;
    return false;
  }
  bool saw(int kind, const std::string& text) {
    std::lock_guard l(m);
    for (const auto& [k, t] : statuses)
      if (k == kind && t == text) return true;
    return false;
  }
  std::string told() {
    std::lock_guard l(m);
    std::string out;
    for (const auto& [k, text] : statuses) out += std::to_string(k) + ":" + text + "; ";
    return out;
  }
};

class DesktopSettings : public quil::test::Keyring, public quil_e2e::ProbedPages {
protected:
  void SetUp() override {
    quil::test::Keyring::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path dist = fs::path(QUIL_SOURCE_DIR) / "web" / "dist";
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
    if (std::string m = quil_e2e::desktop_displays(dist, {{&host_x, size}, {&view_x, size}}); !m.empty())
      QUIL_COMPONENT_MISSING(m);
    ASSERT_NE(rv.port(), 0) << "the rendezvous program did not start";
    ASSERT_EQ(quil_e2e::desktop_world(t.path, rv.port(), "ines@example.test", server), "");
    host_dpy = XOpenDisplay(host_x.display().c_str());
    view_dpy = XOpenDisplay(view_x.display().c_str());
    ASSERT_TRUE(host_dpy && view_dpy);
    probe_log = t.path / "logs" / "engine.log";
    probe_dpy = host_dpy;
    desk = XCreateSimpleWindow(host_dpy, DefaultRootWindow(host_dpy), 0, 0, kWidth, kHeight, 0, 0, 0x2e7d32);
    XMapWindow(host_dpy, desk);
    XSync(host_dpy, False);
    holder = XCreateSimpleWindow(view_dpy, DefaultRootWindow(view_dpy), 0, 0, kWidth, kHeight, 0, 0, 0x808080);
    XMapWindow(view_dpy, holder);
    XSync(view_dpy, False);
    ASSERT_EQ(quil_e2e::front_end_with_probe(dist, QUIL_PROBE_SCRIPT, t.path / "web"), "");
    ASSERT_TRUE(app.start({QUIL_DESKTOP_PROGRAM},
                          {{"DISPLAY", host_x.display()}, {"WAYLAND_DISPLAY", ""},
                           {"QUIL_WEB_DIR", (t.path / "web").string()}},
                          t.path / "app.out", t.path / "app.err"));
  }

  void TearDown() override {
    stop_viewer();
    app.stop();
    if (view_dpy) XCloseDisplay(view_dpy);
    if (host_dpy) XCloseDisplay(host_dpy);
    quil_e2e::desktop_world_end();
  }

  // A fresh viewer asks this computer's current address to let it in, with `password` ("" for none).
  Heard& connect(const std::string& password) {
    stop_viewer();
    heard = std::make_unique<Heard>();
    ::setenv("DISPLAY", view_x.display().c_str(), 1);
    fs::create_directories(viewer_dir);
    view = quil_e2e::start_engine_viewer(rv.port(), viewer_dir, "ines-tablet", heard.get(),
                                         {.on_status =
                                              [](void* u, int32_t kind, const char* text) {
                                                auto* h = static_cast<Heard*>(u);
                                                std::lock_guard l(h->m);
                                                h->statuses.emplace_back(kind, text ? text : "");
                                              },
                                          .on_session = [](void* u, int32_t up) { static_cast<Heard*>(u)->up = up; }});
    EXPECT_NE(view, nullptr);
    view_create_window(view, holder, 0, 0, kWidth, kHeight);
    ConnectRequest request{};
    request.address = std::stoull(text("main", "address"));
    request.password = password.c_str();
    int rc = -2;
    EXPECT_TRUE(eventually([&] { return (rc = view_connect(view, &request)) != -2; }, 10000));
    EXPECT_EQ(rc, 0);
    return *heard;
  }
  void stop_viewer() {
    if (!view) return;
    view_end_session(view);
    EXPECT_TRUE(eventually([&] { return view_stop(view) == 0; }, 10000));
    view = nullptr;
  }

  // The main window and where its page starts in it.
  void find_main() {
    ASSERT_TRUE(eventually([&] { return (main = quil_e2e::shown_window(host_dpy, "Quilmar")) != 0; }, 20000)) << why();
    ASSERT_TRUE(eventually([&] { return page("main").find("inner") != nullptr; }, 20000)) << why();
    XWindowAttributes mw{};
    ASSERT_TRUE(XGetWindowAttributes(host_dpy, main, &mw));
    const json::Value p = page("main");
    ratio = p.find("dpr")->number();
    origin = {mw.width - px(p.find("inner")->as_array()[0].number(), ratio),
              mw.height - px(p.find("inner")->as_array()[1].number(), ratio)};
  }
  // A click in the middle of a part of the main window's page, once the page shows it; the page is
  // scrolled with the wheel, as a person would, while the part lies outside the window.
  void click(const char* name) {
    std::optional<Box> b;
    ASSERT_TRUE(eventually([&] { return (b = part("main", name)).has_value(); }, 20000)) << "no " << name << why();
    // A notice in the window's corner can lie over the part (an unblock button under "Unattended
    // access turned off"): a person waits for it to go before clicking there (a notice shows for up to
    // 10 s; on a loaded machine it goes a few seconds later).
    eventually([&] {
      const json::Value p = page("main");
      const json::Value* t = p.is_object() ? p.find("toasts") : nullptr;
      return !t || !t->is_array() || t->as_array().empty();
    }, 30000);
    // Where it stays: a line shown above it (a hint under a field) moves it after it was read.
    b = settled_part("main", name);
    const double height = page("main").find("inner")->as_array()[1].number();
    for (int turn = 0; turn < 30 && b && (b->y < 0 || b->y + b->h > height); ++turn) {
      xdo("mousemove --window " + std::to_string(main) + " " + std::to_string(origin.first + px(640, ratio)) + " " +
          std::to_string(origin.second + px(height / 2, ratio)) + " click " + (b->y < 0 ? "4" : "5"));
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      b = settled_part("main", name);
    }
    ASSERT_TRUE(b && b->y >= 0 && b->y + b->h <= height) << name << " not scrolled into the window" << why();
    xdo("mousemove --window " + std::to_string(main) + " " + std::to_string(origin.first + px(b->x + b->w / 2, ratio)) +
        " " + std::to_string(origin.second + px(b->y + b->h / 2, ratio)) + " click 1");
  }
  // The same in the request window.
  void click_incoming(const char* name) {
    std::optional<Box> b;
    Window w = 0;
    ASSERT_TRUE(eventually([&] { return (b = settled_private_part("incoming", name, &w)).has_value(); }, 20000))
        << "no " << name << why();
    xdo("mousemove --window " + std::to_string(w) + " " + std::to_string(px(b->x + b->w / 2, 1)) + " " +
        std::to_string(px(b->y + b->h / 2, 1)) + " click 1");
  }
  // Types into the password field `field` (the first or the second) until the page holds all of it.
  void type_password(const char* field, size_t index) {
    bool typed = false;
    for (int attempt = 0; attempt < 4 && !typed; ++attempt) {
      click(field);
      // Keys sent before the field has the focus go to the one before it.
      if (!main_is("field", std::to_string(index), 3000)) continue;
      xdo("key ctrl+a BackSpace");
      xdo(std::string("type --delay 20 '") + kPassword + "'");
      typed = eventually([&] {
        const json::Value p = page("main");
        const json::Value* n = p.find("typed");
        return n && n->is_array() && n->as_array().size() > index &&
               n->as_array()[index].number() == double(std::strlen(kPassword));
      }, 3000);
    }
    ASSERT_TRUE(typed) << why();
  }
  // Where the person is asked about a request: the request window, the main window's dialog, or "".
  std::string asked() {
    if (!text("incoming", "sas").empty()) return "request window";
    return part("main", "dialog") ? "main window" : "";
  }
  bool main_is(const char* key, const std::string& want, int ms = 20000) {
    return eventually([&] { return page_value(key) == want; }, ms);
  }
  // A member of the main page's report as compact JSON text.
  std::string page_value(const char* key) {
    const json::Value p = page("main");
    const json::Value* v = p.is_object() ? p.find(key) : nullptr;
    return v ? json::to_text(*v) : "";
  }
  void xdo(const std::string& args) { ASSERT_EQ(host_x.run("xdotool " + args), 0) << args; }
  // The screen once the web view has painted what the page reported.
  void shot(const char* what) {
    quil_e2e::save(quil_e2e::grab_settled_screen(host_dpy), QUIL_SCREENS_DIR, std::string("desktop-settings-") + what + ".png");
  }
  std::string why() {
    shot("failed");
    // What the program and its web views were doing at the first failure (a page that stopped
    // answering shows there); once, as gdb takes a while.
    std::string stacks;
    if (!stacks_taken) stacks = "\nthe program's stacks:\n" + quil::testing::process_stacks(app.pid());
    stacks_taken = true;
    return "\nviewer heard: " + (heard ? heard->told() : std::string()) + "\n" +
           quil::testing::read_file(t.path / "logs" / "engine.log") + quil::testing::read_file(t.path / "app.err") +
           unread_pages() + stacks;
  }

  quil_e2e::RendezvousProgram rv;
  quil::testing::TempDir t;
  quil::testing::Xvfb host_x, view_x;
  std::unique_ptr<account_server::AccountServer> server;
  quil::testing::Child app;
  Display* host_dpy = nullptr;
  Display* view_dpy = nullptr;
  Window desk = 0, holder = 0, main = 0;
  double ratio = 1;
  std::pair<long, long> origin{0, 0};
  std::unique_ptr<Heard> heard;
  std::string viewer_dir = (t.path / "viewer").string();
  ViewerEngine* view = nullptr;
  bool stacks_taken = false;
};

TEST_F(DesktopSettings, PasswordRequestsAndBlocksChangedFromTheSettingsReachViewers) {
  if (IsSkipped()) return;
  ASSERT_TRUE(eventually([&] { return !text("main", "address").empty(); }, 60000)) << why();
  find_main();
  if (HasFatalFailure()) return;
  // This computer in the account's list: marked as itself, with no Connect to itself.
  ASSERT_TRUE(main_is("self", "\"This computer\"", 60000)) << "this computer's card is not marked" << why();
  EXPECT_EQ(page_value("selfConnect"), "0");
  shot("own-card");
  click("nav");
  ASSERT_TRUE(main_is("unattended", "\"off\"")) << why();
  shot("access");

  // A permanent password set in the dialog.
  click("setup");
  // Under load xdotool can type a wrong key with the length still right; the dialog then says the two
  // passwords differ, and they are typed again, as a person would.
  for (int attempt = 0; attempt < 3; ++attempt) {
    type_password("pw1", 0);
    type_password("pw2", 1);
    click("save");
    const bool settled = eventually(
        [&] { return page_value("unattended") == "\"on\"" || page_value("problem") != "null"; }, 20000);
    if (!settled || page_value("unattended") == "\"on\"") break;
  }
  ASSERT_TRUE(main_is("unattended", "\"on\"")) << page_value("problem") << why();
  // A viewer that knows it is let in, and nobody was asked.
  {
    Heard& h = connect(kPassword);
    ASSERT_TRUE(eventually([&] { return h.up == 1; }, 30000)) << "the password did not let the viewer in" << why();
    shot("password-let-in");
    EXPECT_TRUE(asked().empty()) << "the person was asked in the " << asked();
    stop_viewer();
  }

  // Removed from the same dialog (after its confirmation): the same password gets nobody in.
  click("setup");
  click("turnOff");
  click("confirmOff");
  ASSERT_TRUE(main_is("unattended", "\"off\"")) << why();
  {
    Heard& h = connect(kPassword);
    ASSERT_TRUE(eventually([&] {
      return h.saw({KVX_STATUS_REFUSED, KVX_STATUS_ATTEMPT_FAILED, KVX_STATUS_ENDED});
    }, 30000)) << "the viewer heard no refusal" << why();
    EXPECT_NE(h.up.load(), 1) << "the removed password still let the viewer in" << why();
    stop_viewer();
  }

  // Requests switched off: a viewer's request is refused at once.
  click("accept");
  ASSERT_TRUE(main_is("accepting", "false")) << why();
  shot("requests-off");
  {
    Heard& h = connect("");
    ASSERT_TRUE(eventually([&] { return h.saw({KVX_STATUS_REFUSED}); }, 30000)) << "the request was not refused" << why();
    EXPECT_NE(h.up.load(), 1);
    EXPECT_TRUE(asked().empty()) << "the person was asked in the " << asked();
    stop_viewer();
  }
  click("accept");
  ASSERT_TRUE(main_is("accepting", "true")) << why();

  // A viewer blocked from the request window: refused, and listed in the settings. The keyboard on
  // the desktop, away from the main window: the request then goes to the request window, as it does
  // for a person busy elsewhere.
  XSetInputFocus(host_dpy, desk, RevertToParent, CurrentTime);
  XSync(host_dpy, False);
  // Once the program has seen the focus go: on a busy machine that can take longer than the request.
  ASSERT_TRUE(main_is("focused", "false")) << "the main window kept the focus" << why();
  {
    Heard& h = connect("");
    ASSERT_TRUE(eventually([&] { return !text("incoming", "sas").empty(); }, 30000)) << "no request window" << why();
    click_incoming("blockLink");
    // The block panel names the viewer as the card does: by the name its device gives itself.
    EXPECT_TRUE(eventually([&] { return text("incoming", "title") == "Block the device “ines-tablet”?"; }, 10000))
        << text("incoming", "title") << why();
    shot("block-panel");
    click_incoming("block");
    ASSERT_TRUE(eventually([&] { return h.saw({KVX_STATUS_REFUSED, KVX_STATUS_ENDED}); }, 30000)) << why();
    EXPECT_NE(h.up.load(), 1);
    ASSERT_TRUE(main_is("blocked", "1")) << "the blocked viewer is not listed" << why();
    stop_viewer();
  }
  // The blocked viewer tries again: it is told that it is refused within moments, not left to wait
  // for its time-out, and nobody here is asked.
  {
    const auto tried = std::chrono::steady_clock::now();
    Heard& h = connect("");
    ASSERT_TRUE(eventually([&] { return h.saw(KVX_STATUS_REFUSED, "отказано (2)"); }, 8000))
        << "the blocked viewer was not told it is refused" << why();
    EXPECT_LT(std::chrono::steady_clock::now() - tried, std::chrono::seconds(8));
    EXPECT_NE(h.up.load(), 1);
    EXPECT_TRUE(asked().empty()) << "the person was asked in the " << asked();
    stop_viewer();
  }
  // Unblocked from the settings (after the confirmation): the list empties, and the viewer may ask again.
  click("unblock");
  shot("unblock");
  click("confirm");
  ASSERT_TRUE(main_is("blocked", "0")) << why();
  {
    connect("");
    ASSERT_TRUE(eventually([&] { return !asked().empty(); }, 30000)) << "the unblocked viewer could not ask" << why();
    shot("unblocked-asks");
    stop_viewer();
  }
  EXPECT_TRUE(app.running());
}

}  // namespace
}  // namespace quil::desktop
