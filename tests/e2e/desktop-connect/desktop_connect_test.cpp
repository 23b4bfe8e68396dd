// The desktop's viewer connection end to end on two screens: the rendezvous program on loopback, an
// engine host capturing one Xvfb, and the desktop engine on the other connecting by the host's
// address through `engine_connect` (admission by a stand-in that hands out a ticket). The picture
// window must come up inside the main window on the viewer's screen, at the rectangle the front end
// placed; the state messages, stats and view operations follow, then the close. A second view with
// the same session id is refused, and a close while the UI thread is blocked stays pending until the
// thread runs again. Then the same with the real admission: a desktop account signed in at the account
// server stand-in (keyring in a private bus) asks it for the session's ticket.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <asio/thread_pool.hpp>

#include "client_fixture.h"
#include "connect_fixture.h"
#include "engine_fixture.h"
#include "eventually.h"
#include "private_keyring.h"
#include "quil/account_server/extras.h"
#include "quil/account_server/server.h"
#include "quil/account_server/sign_in_client.h"
#include "quil/desktop/account/account.h"
#include "quil/desktop/engine/connect_account.h"
#include "quil/desktop/engine/view_session.h"
#include "quil/account/book_calls.h"
#include "rendezvous_program.h"
#include "stand_in_sign_in.h"
#include "xvfb.h"

// Last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>

namespace quil::desktop {
namespace {

using namespace std::chrono_literals;
using quil::testing::eventually;

constexpr const char* kPassword = "two screens, one picture";

struct Tree {
  Window parent = 0;
  std::vector<Window> children;
};
Tree tree_of(Display* d, Window w) {
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  Tree t;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return t;
  t.parent = parent;
  t.children.assign(kids, kids + n);
  if (kids) XFree(kids);
  return t;
}

// `Base`: a plain test, or one with a private keyring for a signed-in account.
template <class Base>
class TwoScreens : public Base {
protected:
  void SetUp() override {
    Base::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    ASSERT_NE(rv.port(), 0) << "the rendezvous program did not start";
    QUIL_START_XVFB(host_x, "640x480x24");
    QUIL_START_XVFB(view_x, "800x600x24");
    ::setenv("TERVANE_RV", ("127.0.0.1:" + std::to_string(rv.port())).c_str(), 1);
    // The host captures the screen DISPLAY names when it starts; the viewer's windows open on the
    // screen DISPLAY names after that.
    ::setenv("DISPLAY", host_x.display().c_str(), 1);
    host = std::make_unique<test::PasswordHost>(rv.port(), host_dir.path.string(), kPassword);
    ASSERT_NE(host->address, 0u) << "the host did not register";
    ::setenv("DISPLAY", view_x.display().c_str(), 1);

    host_dpy = XOpenDisplay(host_x.display().c_str());
    dpy = XOpenDisplay(view_x.display().c_str());
    ASSERT_TRUE(host_dpy && dpy);
    main_window = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 800, 600, 0, 0, 0x303030);
    XMapWindow(dpy, main_window);
    XSync(dpy, False);

    side = std::make_unique<test::ViewerSide>(f.app, main_window);
    engine = &side->engine;
    ui = side->ui.get();
  }

  void TearDown() override {
    side.reset();
    host.reset();
    if (dpy) XCloseDisplay(dpy);
    if (host_dpy) XCloseDisplay(host_dpy);
    ::unsetenv("TERVANE_RV");
  }

  tl::expected<std::string, std::string> connect(std::string attempt, test::States& states, std::string address) {
    return connect_as(account, std::move(attempt), states, std::move(address));
  }
  tl::expected<std::string, std::string> connect_as(std::shared_ptr<ConnectAccount> who, std::string attempt,
                                                    test::States& states, std::string address) {
    ConnectArgs a;
    a.attempt_id = std::move(attempt);
    a.address = std::move(address);
    a.password = SecretBytes(kPassword, std::strlen(kPassword));
    a.on_state = states.sink();
    auto fut = side->connect(std::move(who), std::move(a));
    if (fut.wait_for(30s) != std::future_status::ready) return tl::unexpected(std::string("no answer in 30 s"));
    return fut.get();
  }

  quil_e2e::RendezvousProgram rv;
  quil::testing::Xvfb host_x, view_x;
  quil::testing::TempDir host_dir;
  std::unique_ptr<test::PasswordHost> host;
  test::EngineFixture f;
  std::unique_ptr<test::ViewerSide> side;
  Engine* engine = nullptr;
  test::QueueUi* ui = nullptr;
  std::shared_ptr<test::StandInAccount> account = std::make_shared<test::StandInAccount>();
  Display* host_dpy = nullptr;
  Display* dpy = nullptr;
  Window main_window = 0;
};

using DesktopConnect = TwoScreens<::testing::Test>;
using DesktopConnectSignedIn = TwoScreens<quil::test::Keyring>;

TEST_F(DesktopConnect, PictureOnTheViewersScreenStatsOperationsAndClose) {
  if (IsSkipped()) return;
  const size_t host_windows = tree_of(host_dpy, DefaultRootWindow(host_dpy)).children.size();

  test::States states;
  auto id = connect("e2e00001-2222-4333-8444-555555555555", states, std::to_string(host->address));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(account->last_host_id, std::to_string(host->address));
  ASSERT_TRUE(eventually([&] { return states.has("connected"); }, 20000)) << ::testing::PrintToString(states.names());
  {
    const auto seen = states.names();
    EXPECT_EQ(seen.front(), "resolving") << ::testing::PrintToString(seen);
    std::lock_guard l(states.m);
    const json::Value& up = states.got.back();
    EXPECT_EQ(up.find("detail")->find("session_id")->as_string(), *id);
    EXPECT_EQ(up.find("path")->as_string(), "direct");
  }

  // The front end places the view: the picture window is a child of the main window on the viewer's
  // screen, at the rectangle, and nothing new appears on the host's screen.
  ASSERT_TRUE(native_place_view(*engine, *id, records::Rect{60, 50, 480, 360, {0, 0, 0, 0}}));
  ui->drain();
  ASSERT_TRUE(eventually([&] {
    XSync(dpy, False);
    return tree_of(dpy, main_window).children.size() == 1;
  }, 10000));
  const Window picture = tree_of(dpy, main_window).children.front();
  EXPECT_EQ(tree_of(dpy, picture).parent, main_window);
  XWindowAttributes at{};
  ASSERT_TRUE(XGetWindowAttributes(dpy, picture, &at));
  EXPECT_EQ(at.x, 60);
  EXPECT_EQ(at.y, 50);
  EXPECT_EQ(at.width, 480);
  EXPECT_EQ(at.height, 360);
  EXPECT_EQ(at.map_state, IsViewable);
  EXPECT_EQ(tree_of(host_dpy, DefaultRootWindow(host_dpy)).children.size(), host_windows);

  // Moved: the same window follows the new rectangle.
  ASSERT_TRUE(native_place_view(*engine, *id, records::Rect{10, 20, 320, 240, {4, 4, 4, 4}}));
  ui->drain();
  ASSERT_TRUE(eventually([&] {
    XWindowAttributes now{};
    XSync(dpy, False);
    return XGetWindowAttributes(dpy, picture, &now) && now.x == 10 && now.y == 20 && now.width == 320;
  }, 10000));

  // The host's screen arrives as pictures: the stats count frames on the direct path.
  ASSERT_TRUE(eventually([&] {
    auto s = native_session_stats(*engine, *id);
    return s && s->frames > 0;
  }, 20000));
  EXPECT_EQ(native_session_stats(*engine, *id)->path, "direct");
  EXPECT_TRUE(native_session_control(*engine, *id, "active", "1"));
  EXPECT_TRUE(native_session_options(*engine, *id, SessionOptions{true, false, std::nullopt, 50.0, 2}));
  EXPECT_TRUE(native_focus_view(*engine, *id));
  EXPECT_EQ(native_session_stats(*engine, "no-such-view").error(), "no such session");

  // Another attempt admitted under the same session id: refused, the open view stays.
  test::States other;
  EXPECT_EQ(connect("e2e00002-2222-4333-8444-555555555555", other, std::to_string(host->address)).error(),
            "native-session-id-in-use");
  ASSERT_TRUE(native_view_lookup(*engine, *id));

  // The close: within 10 s; the picture window leaves the main window.
  const auto start = std::chrono::steady_clock::now();
  auto closed = views_close_wait(*engine, *id, std::nullopt, nullptr);
  EXPECT_TRUE(closed) << closed.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(native_view_lookup(*engine, *id).error(), "no such session");
  EXPECT_TRUE(eventually([&] {
    XSync(dpy, False);
    return tree_of(dpy, main_window).children.empty();
  }, 10000));

  // Connected again, then closed while the UI thread is blocked: the close is pending until it runs.
  account->session_id = "5f0c1a2e-0000-4000-8000-000000000002";
  test::States again;
  auto second = connect("e2e00003-2222-4333-8444-555555555555", again, std::to_string(host->address));
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(eventually([&] { return again.has("connected"); }, 20000)) << ::testing::PrintToString(again.names());
  ui->hold(true);
  auto closing = views_close_view(*engine, *second, std::nullopt, nullptr);
  ASSERT_NE(closing, nullptr);
  EXPECT_EQ(views_close_finish(closing, 500ms).error(), "native-view-close-pending");
  ui->hold(false);
  EXPECT_TRUE(views_close_finish(closing));
  EXPECT_TRUE(engine->closing_views.with([](auto& c) { return c.empty(); }));
  EXPECT_TRUE(engine->retired_views.with([](auto& r) { return r.empty(); }));
}

TEST_F(DesktopConnectSignedIn, AdmittedByTheAccountServer) {
  if (IsSkipped()) return;
  namespace as = quil::account_server;
  quil::testing::TempDir dir;
  auto server = as::AccountServer::start({.ca_file = dir.path / "ca.pem"});
  ASSERT_TRUE(server) << server.error();
  ::setenv("TERVANE_API_URL", (*server)->base_url().c_str(), 1);
  ::setenv("QUIL_ACCOUNT_CA_FILE", (dir.path / "ca.pem").c_str(), 1);
  auto signed_in = account_setup();
  ASSERT_EQ(test::sign_in_at_stand_in(*signed_in, dir.path / "cache", "vera@example.test", "correct horse battery"), "");

  test::States states;
  auto id = connect_as(account_connect_context(*signed_in), "e2e00004-2222-4333-8444-555555555555", states,
                       std::to_string(host->address));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ((*server)->count("/v1/sessions"), 1u);
  EXPECT_EQ(id->size(), 36u) << *id;  // the server's session id names the view
  ASSERT_TRUE(eventually([&] { return states.has("connected"); }, 20000)) << ::testing::PrintToString(states.names());
  ASSERT_TRUE(native_place_view(*engine, *id, records::Rect{0, 0, 400, 300, {0, 0, 0, 0}}));
  ui->drain();
  EXPECT_TRUE(eventually([&] {
    XSync(dpy, False);
    return tree_of(dpy, main_window).children.size() == 1;
  }, 10000));
  // The session's statistics, sampled by the monitor thread and by hand here, end in one report that
  // the close posts to the account server and notes in engine.log.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(native_view_monitor_pass(*engine, *id));
  EXPECT_TRUE(views_close_wait(*engine, *id, std::nullopt, nullptr));
  const std::string report_path = account::sessions_report_path(*id);
  EXPECT_TRUE(eventually([&] { return f.log().find("session " + *id + ": ") != std::string::npos; }, 15000)) << f.log();
  EXPECT_EQ((*server)->count(report_path), 1u);
  auto body = json::parse((*server)->book().last_body(report_path));
  ASSERT_TRUE(body) << (*server)->book().last_body(report_path);
  EXPECT_EQ(body->find("path")->as_string(), "direct");
  EXPECT_EQ(body->find("app_version")->as_string(), f.app.version);
  EXPECT_TRUE(body->find("kbps_avg") && body->find("loss_pct") && body->find("duration_s"));
  EXPECT_NE(f.log().find("session " + *id + ": "), std::string::npos);
  EXPECT_NE(f.log().find(" fps: reported"), std::string::npos) << f.log();
  ::unsetenv("TERVANE_API_URL");
  ::unsetenv("QUIL_ACCOUNT_CA_FILE");
}

}  // namespace
}  // namespace quil::desktop
