// tervane-desktop as a person meets it without an account service (TERVANE_API_URL "/"): the real
// program with the built front end, a probe script beside it that reports what the main window shows,
// the rendezvous program on loopback, and the person's presses made with xdotool. First it says that
// signing in is not available; "Continue without an account" hosts this computer, and an engine viewer
// reaches it by the address the window shows (no banner blames the address service). Then, as a
// viewer, the program dials an engine host whose person never answers: the failure says how long the
// request really waited, not a time that did not pass. What needs an account says so where the person
// reaches for it, with the way to sign in, and nothing of a demonstration shows in the program.
// Screenshots go to build/screens/.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "child_process.h"
#include "desktop_program.h"
#include "eventually.h"
#include "in_ci.h"
#include "korvex/host.h"
#include "korvex/viewer.h"
#include "private_keyring.h"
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

constexpr int kWidth = 1280, kHeight = 800;

// An engine host whose person never answers: every request waits until it times out there.
class SilentHost {
public:
  SilentHost(uint16_t rv_port, std::string folder) : folder_(std::move(folder)) {
    HostConfig hc{};
    hc.rv_host = "127.0.0.1";
    hc.rv_port = rv_port;
    hc.data_dir = folder_.c_str();
    hc.computer_name = "silent-host";
    hc.accept_requests = 1;
    hc.app_version = "test";
    hc.user = this;
    hc.on_event = [](void* user, uint32_t kind, const char* text) {
      auto* self = static_cast<SilentHost*>(user);
      if ((kind == KVX_STATUS_REGISTERED || kind == KVX_STATUS_ADDRESS) && text) {
        unsigned a = 0, b = 0, c = 0;
        if (std::sscanf(text, "%u %u %u", &a, &b, &c) == 3) self->address = a * 1'000'000ull + b * 1000ull + c;
      }
    };
    hc.on_approve = [](void* user, const RequestInfo*) {
      ++static_cast<SilentHost*>(user)->asked;
      return -1;  // the person will decide: nobody does
    };
    host_ = host_start_default(&hc, nullptr, nullptr, nullptr, nullptr);
  }
  ~SilentHost() {
    if (host_) host_stop(host_);
  }
  SilentHost(const SilentHost&) = delete;
  SilentHost& operator=(const SilentHost&) = delete;
  bool started() const { return host_ != nullptr; }

  std::atomic<uint64_t> address{0};
  std::atomic<int> asked{0};

private:
  std::string folder_;
  HostEngine* host_ = nullptr;
};

class DesktopNoAccount : public test::Keyring, public quil_e2e::ProbedPages {
protected:
  void SetUp() override {
    test::Keyring::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path dist = fs::path(QUIL_SOURCE_DIR) / "web" / "dist";
    if (!fs::exists(dist / "index.html")) QUIL_COMPONENT_MISSING("the web front end is not built (web/dist)");
    ASSERT_NE(rv.port(), 0) << "the rendezvous program did not start";
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
    QUIL_START_XVFB(app_x, size.c_str());
    QUIL_START_XVFB(other_x, "640x480x24");
    if (app_x.run("xdotool version") != 0) QUIL_COMPONENT_MISSING("xdotool cannot be run");
    quil_e2e::desktop_places(t.path);
    ::setenv("TERVANE_RV", ("127.0.0.1:" + std::to_string(rv.port())).c_str(), 1);
    dpy = XOpenDisplay(app_x.display().c_str());
    ASSERT_TRUE(dpy);
    probe_log = t.path / "logs" / "engine.log";
    probe_dpy = dpy;
    ASSERT_EQ(quil_e2e::front_end_with_probe(dist, QUIL_PROBE_SCRIPT, t.path / "web"), "");
    // No account service: the address is empty once trimmed. The web view keeps its storage in
    // places of this test alone (the choice to go on without an account is kept there).
    ASSERT_TRUE(app.start({QUIL_DESKTOP_PROGRAM},
                          {{"DISPLAY", app_x.display()}, {"WAYLAND_DISPLAY", ""}, {"NO_AT_BRIDGE", "1"},
                           {"TERVANE_API_URL", "/"}, {"QUIL_WEB_DIR", (t.path / "web").string()},
                           {"XDG_DATA_HOME", (t.path / "data").string()}, {"XDG_CONFIG_HOME", (t.path / "config").string()},
                           {"XDG_CACHE_HOME", (t.path / "cache").string()}},
                          t.path / "app.out", t.path / "app.err"));
    // The notice, then the way on without an account, pressed as a person presses it.
    ASSERT_TRUE(eventually([&] { return !text("main", "notice").empty() && part("main", "go"); }, 60000))
        << "no notice" << why();
    EXPECT_EQ(text("main", "notice"), "Signing in isn’t available here");
    shot("notice");
    press(*part("main", "go"));
    ASSERT_TRUE(eventually([&] { return text("main", "who") == "Without an account"; }, 20000)) << why();
  }

  void TearDown() override {
    app.stop();
    if (dpy) XCloseDisplay(dpy);
    ::unsetenv("TERVANE_RV");
  }

  std::string log() { return quil::testing::read_file(probe_log); }
  std::string why() {
    shot("failed");
    return "\n" + log() + quil::testing::read_file(t.path / "app.err");
  }
  // The screen a moment after the page changed (its window repaints a little later).
  void shot(const std::string& what) {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    quil_e2e::save(quil_e2e::grab_screen(dpy), QUIL_SCREENS_DIR, "desktop-no-account-" + what + ".png");
  }
  void xdo(const std::string& args) { ASSERT_EQ(app_x.run("xdotool " + args), 0) << args; }
  // A click in the middle of the main window's part `b`: the web view fills its window below whatever
  // the toolkit puts above it.
  void press(const Box& b) {
    const Window w = quil_e2e::shown_window(dpy, "Quilmar");
    ASSERT_NE(w, 0u) << "no main window";
    const json::Value p = page("main");
    const double ratio = p.find("dpr") ? p.find("dpr")->number() : 1;
    XWindowAttributes a{};
    XGetWindowAttributes(dpy, w, &a);
    const auto& inner = p.find("inner")->as_array();
    const long ox = a.width - quil_e2e::px(inner[0].number(), ratio), oy = a.height - quil_e2e::px(inner[1].number(), ratio);
    xdo("mousemove --window " + std::to_string(w) + " " + std::to_string(ox + quil_e2e::px(b.x + b.w / 2, ratio)) + " " +
        std::to_string(oy + quil_e2e::px(b.y + b.h / 2, ratio)) + " click 1");
  }
  std::vector<std::string> banners() {
    std::vector<std::string> out;
    const json::Value p = page("main");
    const json::Value* b = p.is_object() ? p.find("banners") : nullptr;
    if (b && b->is_array())
      for (const auto& v : b->as_array()) out.push_back(v.as_string());
    return out;
  }

  // The probe's list `name` (texts), or whether its `name` is true.
  std::vector<std::string> strings(const char* name) {
    std::vector<std::string> out;
    const json::Value p = page("main");
    const json::Value* v = p.is_object() ? p.find(name) : nullptr;
    if (v && v->is_array())
      for (const auto& x : v->as_array()) out.push_back(x.as_string());
    return out;
  }
  bool flag(const char* name) {
    const json::Value p = page("main");
    const json::Value* v = p.is_object() ? p.find(name) : nullptr;
    return v && v->is_bool() && v->as_bool();
  }
  bool has(const std::vector<std::string>& list, const std::string& s) { return std::ranges::count(list, s) > 0; }

  quil_e2e::RendezvousProgram rv;
  quil::testing::TempDir t;
  quil::testing::Xvfb app_x, other_x;
  quil::testing::Child app;
  Display* dpy = nullptr;
};

TEST_F(DesktopNoAccount, HostsWithoutAnAccountAndIsReachedByItsAddress) {
  if (IsSkipped()) return;
  // This computer's address as the window shows it, registered with the rendezvous server.
  std::string shown;
  ASSERT_TRUE(eventually([&] { return !(shown = text("main", "address")).empty(); }, 60000)) << "no address" << why();
  std::erase(shown, ' ');
  EXPECT_EQ(shown.size(), 9u);
  // The server is up: no banner blames it (once the host's first status after registering is in).
  EXPECT_TRUE(eventually([&] { return std::ranges::count(banners(), std::string("rendezvous")) == 0; }, 5000))
      << "a banner blames the address service" << why();
  shot("hosting");

  // An engine viewer on another screen dials the shown address and is told to wait for the person.
  ::setenv("DISPLAY", other_x.display().c_str(), 1);
  struct Heard {
    std::atomic<bool> waiting{false};
  } heard;
  const std::string viewer_dir = (t.path / "viewer").string();
  fs::create_directories(viewer_dir);
  ViewerConfig vc{};
  vc.rv_host = "127.0.0.1";
  vc.rv_port = rv.port();
  vc.data_dir = viewer_dir.c_str();
  vc.own_name = "someone";
  vc.user = &heard;
  vc.on_status = [](void* u, int32_t kind, const char*) {
    if (kind == KVX_STATUS_WAITING_PERSON) static_cast<Heard*>(u)->waiting = true;
  };
  vc.on_session = [](void*, int32_t) {};
  vc.on_event = [](void*, const char*, const char*) {};
  ViewerEngine* view = view_start(&vc);
  ASSERT_NE(view, nullptr);
  // The address of this minute: read again when the minute turned before the request arrived.
  for (int attempt = 0; attempt < 3 && !heard.waiting; ++attempt) {
    std::string now = text("main", "address");
    std::erase(now, ' ');
    ConnectRequest request{};
    request.address = std::stoull(now);
    request.password = "";
    int rc = -2;
    ASSERT_TRUE(eventually([&] { return (rc = view_connect(view, &request)) != -2; }, 10000));
    ASSERT_EQ(rc, 0);
    (void)eventually([&] { return heard.waiting.load(); }, 15000);
  }
  EXPECT_TRUE(heard.waiting) << "the request did not reach the program" << why();
  shot("reached");
  view_end_session(view);
  EXPECT_TRUE(eventually([&] { return view_stop(view) == 0; }, 10000));
  EXPECT_TRUE(app.running());
}

TEST_F(DesktopNoAccount, ARequestNobodyAnswersSaysHowLongItReallyWaited) {
  if (IsSkipped()) return;
  ::setenv("DISPLAY", other_x.display().c_str(), 1);
  SilentHost host(rv.port(), (t.path / "silent").string());
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(eventually([&] { return host.address != 0; }, 20000)) << "the host did not register";
  ASSERT_TRUE(eventually([&] { return part("main", "field").has_value(); }, 30000)) << why();

  // Typed into the connect box as a person types it, without an account.
  const auto started = std::chrono::steady_clock::now();
  for (int attempt = 0; attempt < 3 && host.asked == 0; ++attempt) {
    press(*part("main", "field"));
    xdo("key ctrl+a BackSpace");
    xdo("type --delay 20 " + std::to_string(host.address.load()));
    xdo("key Return");
    (void)eventually([&] { return host.asked > 0 || !text("main", "failed").empty(); }, 15000);
    if (host.asked == 0 && !text("main", "failed").empty()) shot("redial");
  }
  ASSERT_GT(host.asked, 0) << "the request did not reach the host" << why();
  // The host's person never answers; the failure comes when the host's wait is over.
  std::string failed;
  ASSERT_TRUE(eventually([&] { return !(failed = text("main", "failed")).empty(); }, 120000)) << why();
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  shot("unanswered");
  // "… within N s." with N the seconds that passed (the host waits a minute), never fewer.
  const std::string mark = "Nobody answered the request on that computer within ";
  const size_t at = failed.find(mark);
  ASSERT_NE(at, std::string::npos) << failed;
  const int said = std::atoi(failed.c_str() + at + mark.size());
  EXPECT_GE(said, 55) << failed;
  EXPECT_LE(said, waited + 1) << failed;
  EXPECT_TRUE(app.running());
}

TEST_F(DesktopNoAccount, WhatNeedsAnAccountSaysSoAndNothingIsMadeUp) {
  if (IsSkipped()) return;
  const std::string book = "The address book needs an account";
  // The overview: the address book's statement with the way to sign in, nothing to add, no groups.
  ASSERT_TRUE(eventually([&] { return has(strings("needs"), book) && part("main", "main"); }, 30000)) << why();
  EXPECT_FALSE(flag("add")) << why();
  EXPECT_FALSE(flag("groups")) << why();
  // Keys go to the page once the person has clicked into it (an empty place of the main region).
  const Box m = *part("main", "main");
  press(Box{m.x + m.w - 40, m.y + m.h - 40, 1, 1});

  // Ctrl+N says what adding a computer needs; no dialog that could only fail opens.
  xdo("key ctrl+n");
  EXPECT_TRUE(eventually([&] { return has(strings("toasts"), book); }, 10000)) << why();
  EXPECT_FALSE(flag("modal")) << why();
  shot("needs-account-add");  // the overview with its statement, and the toast

  // The palette offers neither adding nor the account's pages, whatever is typed.
  xdo("key ctrl+k");
  ASSERT_TRUE(eventually([&] { return !strings("options").empty(); }, 10000)) << why();
  for (const char* typed : {"", "Account", "Devices", "Add"}) {
    if (*typed) {
      xdo("key ctrl+a BackSpace");
      xdo(std::string("type --delay 20 ") + typed);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const auto shown = strings("options");
    for (const char* no : {"Go to Account", "Go to Devices", "Add a computer"}) EXPECT_FALSE(has(shown, no)) << no << " for " << typed << why();
  }
  xdo("key Escape");

  // Settings: updates not set up and no release notes; trusted devices say they need an account.
  xdo("key ctrl+comma");
  EXPECT_TRUE(eventually([&] { return text("main", "updates") == "Updates aren’t set up for this copy of Quilmar"; }, 15000))
      << why();
  EXPECT_FALSE(flag("whatsNew")) << why();
  EXPECT_TRUE(eventually([&] { return text("main", "trusted").find("Trusted devices need an account") != std::string::npos; }, 10000))
      << why();
  shot("needs-account-settings");
  // The version chip opens the updates section, which says so of this copy.
  ASSERT_TRUE(part("main", "chip").has_value()) << why();
  press(*part("main", "chip"));
  EXPECT_TRUE(eventually([&] { return text("main", "route").find("section=updates") != std::string::npos; }, 10000)) << why();
  shot("updates-not-set-up");

  // The developer panel keeps its diagnostics and offers no demonstration data.
  xdo("key ctrl+shift+d");
  EXPECT_TRUE(eventually([&] { return text("main", "dev").find("inside the desktop program") != std::string::npos; }, 10000)) << why();
  EXPECT_FALSE(flag("devChoice")) << why();
  shot("dev-panel");
  xdo("key ctrl+shift+d");

  // The statement's Sign in leads to the sign-in, which here says it is not available.
  xdo("key ctrl+1");
  ASSERT_TRUE(eventually([&] { return part("main", "needsSignIn").has_value(); }, 10000)) << why();
  press(*part("main", "needsSignIn"));
  EXPECT_TRUE(eventually([&] { return text("main", "notice") == "Signing in isn’t available here"; }, 10000)) << why();
  shot("needs-account-sign-in");
  EXPECT_TRUE(app.running());
}

}  // namespace
}  // namespace quil::desktop
