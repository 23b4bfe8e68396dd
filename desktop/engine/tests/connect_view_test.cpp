// The connection path end to end in one process: a real engine host registered with the
// quil-rendezvous program on loopback, reached by a view that `engine_connect` opens. The admission is
// a stand-in that hands out a ticket; the UI thread is a thread of the test with a queue that it can
// block or refuse; the viewer's picture window goes into a window of the test's own Xvfb.
#include <gtest/gtest.h>

#include <fstream>

#include "connect_fixture.h"
#include "live_stand_in.h"
#include "quil/desktop/engine/view_lane.h"
#include "quil/desktop/engine/presence.h"
#include "quil/desktop/engine/view_session.h"
#include "engine_fixture.h"
#include "eventually.h"
#include "quil/platform/picture_codec.h"
#include "rendezvous_program.h"
#include "xvfb.h"

// Last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quil::desktop {
namespace {

using namespace std::chrono_literals;
using quil::testing::eventually;

constexpr const char* kPassword = "a long enough session password";

using test::StandInAccount;
using test::States;

struct ConnectView : ::testing::Test {
  quil_e2e::RendezvousProgram rv;
  quil::testing::Xvfb x;
  test::EngineFixture f;
  std::unique_ptr<test::ViewerSide> side;
  Engine* engine = nullptr;
  test::QueueUi* ui = nullptr;
  std::shared_ptr<StandInAccount> account = std::make_shared<StandInAccount>();
  std::unique_ptr<test::PasswordHost> host;
  uint64_t address = 0;
  Display* dpy = nullptr;
  Window holder = 0;
  quil::testing::TempDir host_dir;

  void SetUp() override {
    ASSERT_NE(rv.port(), 0) << "the rendezvous program did not start";
    QUIL_START_XVFB(x, "800x600x24");
    setenv("DISPLAY", x.display().c_str(), 1);
    setenv("TERVANE_RV", ("127.0.0.1:" + std::to_string(rv.port())).c_str(), 1);
    dpy = XOpenDisplay(x.display().c_str());
    ASSERT_NE(dpy, nullptr);
    holder = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 800, 600, 0, 0, 0x808080);
    XMapWindow(dpy, holder);
    XSync(dpy, False);

    host = std::make_unique<test::PasswordHost>(rv.port(), host_dir.path.string(), kPassword);
    address = host->address;
    ASSERT_NE(address, 0u) << "the host did not register";

    side = std::make_unique<test::ViewerSide>(f.app, holder);
    engine = &side->engine;
    ui = side->ui.get();
  }

  void TearDown() override {
    side.reset();
    host.reset();
    if (dpy) XCloseDisplay(dpy);
    unsetenv("TERVANE_RV");
  }

  std::future<tl::expected<std::string, std::string>> connect(std::string attempt_id, States& states,
                                                               std::string address_text) {
    ConnectArgs a;
    a.attempt_id = std::move(attempt_id);
    a.address = std::move(address_text);
    a.password = SecretBytes(kPassword, std::strlen(kPassword));
    a.on_state = states.sink();
    return side->connect(account, std::move(a));
  }

  std::vector<Window> children() {
    Window root_ret, parent_ret, *kids = nullptr;
    unsigned n = 0;
    XQueryTree(dpy, holder, &root_ret, &parent_ret, &kids, &n);
    std::vector<Window> out(kids, kids + n);
    if (kids) XFree(kids);
    return out;
  }
};

TEST_F(ConnectView, ConnectByAddressPlaceStatsAndClose) {
  if (IsSkipped()) return;
  States states;
  // The address as a person types it: groups and a plus sign.
  const std::string typed = "+" + std::to_string(address / 1'000'000) + " " +
                            std::to_string(address / 1000 % 1000 + 1000).substr(1) + "-" +
                            std::to_string(address % 1000 + 1000).substr(1);
  auto fut = connect("11111111-2222-4333-8444-555555555555", states, typed);
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  auto id = fut.get();
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, account->session_id);
  EXPECT_EQ(account->last_host_id, std::to_string(address));
  EXPECT_TRUE(account->had_dev_pk);
  ASSERT_TRUE(native_view_lookup(*engine, *id));
  ASSERT_TRUE(eventually([&] { return states.has("connected"); }, 20000));
  {
    std::lock_guard l(states.m);
    const json::Value& last = states.got.back();
    EXPECT_EQ(last.find("state")->as_string(), "connected");
    EXPECT_EQ(last.find("detail")->find("session_id")->as_string(), *id);
    EXPECT_EQ(last.find("attempt")->as_u64(), 1u);
    EXPECT_TRUE(last.find("t_mono_ms") != nullptr);
  }
  const auto seen = states.names();
  EXPECT_EQ(seen.front(), "resolving") << ::testing::PrintToString(seen);

  // Placement: the picture window becomes a child of the main window at the rectangle.
  records::Rect rect{40, 30, 320, 200, {8, 8, 8, 8}};
  ASSERT_TRUE(native_place_view(*engine, *id, rect));
  ui->drain();
  XSync(dpy, False);
  ASSERT_TRUE(eventually([&] { return !children().empty(); }, 5000));
  XWindowAttributes at{};
  XGetWindowAttributes(dpy, children().front(), &at);
  EXPECT_EQ(at.x, 40);
  EXPECT_EQ(at.y, 30);
  EXPECT_EQ(at.width, 320);
  EXPECT_EQ(at.height, 200);

  auto stats = native_session_stats(*engine, *id);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->path, "direct");
  EXPECT_TRUE(native_session_control(*engine, *id, "active", "1"));
  EXPECT_TRUE(native_session_options(*engine, *id, SessionOptions{std::nullopt, std::nullopt, true, 50.0, 3}));

  // The close: within 10 s, the view leaves the live views, its attempt lets go of it.
  const auto start = std::chrono::steady_clock::now();
  auto closed = views_close_wait(*engine, *id, std::nullopt, nullptr);
  EXPECT_TRUE(closed) << closed.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(native_view_lookup(*engine, *id).error(), "no such session");
  EXPECT_TRUE(engine->closing_views.with([](auto& c) { return c.empty(); }));
  EXPECT_TRUE(engine->retired_views.with([](auto& r) { return r.empty(); }));
  // Closing an unknown id is success at once.
  EXPECT_TRUE(views_close_wait(*engine, "unknown", std::nullopt, nullptr));
}

// The monitor samples the connected view; its close makes the one report, which the account sends.
TEST_F(ConnectView, StatsSampledThenClosedAndReportedOnce) {
  if (IsSkipped()) return;
  States states;
  auto id = connect("33333333-2222-4333-8444-555555555555", states, std::to_string(address)).get();
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(eventually([&] { return states.has("connected"); }, 20000));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(native_view_monitor_pass(*engine, *id));
  EXPECT_FALSE(native_view_monitor_pass(*engine, "unknown"));
  ASSERT_TRUE(views_close_wait(*engine, *id, std::nullopt, nullptr));
  EXPECT_FALSE(native_view_monitor_pass(*engine, *id));
  ASSERT_TRUE(eventually([&] { std::lock_guard l(account->reports_m); return !account->reports.empty(); }, 5000));
  std::lock_guard l(account->reports_m);
  ASSERT_EQ(account->reports.size(), 1u);
  EXPECT_EQ(account->reports[0].first, *id);
  auto body = json::parse(account->reports[0].second);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->find("path")->as_string(), "direct");
  EXPECT_EQ(body->find("app_version")->as_string(), "1.0.59");
  EXPECT_LE(body->find("duration_s")->as_u64(), 20u);
  EXPECT_TRUE(body->find("kbps_avg")) << account->reports[0].second;  // four samples: three and the close's
}

// The re-dial of a pairing: admitted for the candidate's address of this minute with the view's key;
// a refused admission reaches the front end as failed "service"; a view that is gone gets nothing.
TEST_F(ConnectView, RedialAdmitsTheCandidateAddressAndReportsAFailureAsService) {
  if (IsSkipped()) return;
  States states;
  auto id = connect("44444444-2222-4333-8444-555555555555", states, std::to_string(address)).get();
  ASSERT_TRUE(id) << id.error();
  std::array<uint8_t, 32> pair_key{};
  pair_key.fill(7);
  engine->views.with([&](auto& live) {
    ViewContext& c = *live.at(*id)->context;
    c.pair = true;
    c.pair_key = pair_key;
  });
  account->admit_error = "network";
  const int before = account->admissions.load();
  auto run = [&](uint8_t candidate) {
    asio::io_context io;
    asio::co_spawn(io, connect_admission_task(*engine, account, *id, candidate), asio::detached);
    io.run();
  };
  const uint32_t minute = native_unix_minutes_now();
  const size_t events_before = [&] {
    std::lock_guard l(states.m);
    return states.got.size();
  }();
  run(1);
  EXPECT_EQ(account->admissions.load(), before + 1);
  EXPECT_TRUE(account->last_host_id == std::to_string(address_derive(pair_key, 113, minute, 1)) ||
              account->last_host_id == std::to_string(address_derive(pair_key, 113, minute + 1, 1)));
  EXPECT_TRUE(account->had_dev_pk);
  {
    // The first attempt goes on beside the re-dial and may report after it: the re-dial's own report is
    // the failure among what came since it started.
    std::lock_guard l(states.m);
    const json::Value* failed = nullptr;
    for (size_t i = events_before; i < states.got.size() && !failed; ++i)
      if (states.got[i].find("state")->as_string() == "failed") failed = &states.got[i];
    ASSERT_TRUE(failed);
    const json::Value* detail = failed->find("detail");
    ASSERT_TRUE(detail && detail->find("reason"));
    EXPECT_EQ(detail->find("reason")->as_string(), "service");
    ASSERT_TRUE(failed->find("attempt"));
    EXPECT_EQ(failed->find("attempt")->as_u64(), 1u);
  }
  ASSERT_TRUE(views_close_wait(*engine, *id, std::nullopt, nullptr));
  const size_t seen = states.names().size();
  run(2);
  EXPECT_EQ(account->admissions.load(), before + 1);
  EXPECT_EQ(states.names().size(), seen);
}

// The rendezvous program answers the presence question: the registered host is online, an address
// nobody holds is not.
TEST_F(ConnectView, PresenceOfTheRegisteredHost) {
  if (IsSkipped()) return;
  std::vector<PresenceTarget> targets = {PresenceTarget{std::nullopt, address},
                                         PresenceTarget{std::nullopt, address == 999999999 ? 999999998ull : 999999999ull}};
  auto found = presence_lookup("127.0.0.1", rv.port(), std::vector<uint8_t>{1, 2, 3}, targets, 800ms);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_TRUE((*found)[0].online);
  EXPECT_FALSE((*found)[1].online);
  EXPECT_FALSE((*found)[1].rtt_ms);
}

TEST_F(ConnectView, ReusedSessionIdAndReusedAttempt) {
  if (IsSkipped()) return;
  States first, second, third;
  auto a = connect("aaaaaaaa-2222-4333-8444-555555555555", first, std::to_string(address)).get();
  ASSERT_TRUE(a) << a.error();
  // The same attempt id again: refused before anything is started.
  auto again = connect("aaaaaaaa-2222-4333-8444-555555555555", second, std::to_string(address)).get();
  EXPECT_EQ(again.error(), "assistance-attempt-reused");
  EXPECT_EQ(account->admissions.load(), 1);
  // Another attempt admitted under the session id that is open: the new viewer is closed again.
  auto b = connect("bbbbbbbb-2222-4333-8444-555555555555", third, std::to_string(address)).get();
  EXPECT_EQ(b.error(), "native-session-id-in-use");
  ASSERT_TRUE(native_view_lookup(*engine, *a));
  EXPECT_TRUE(engine->retired_views.with([](auto& r) { return r.empty(); }));
  EXPECT_TRUE(views_close_wait(*engine, *a, std::nullopt, nullptr));
}

TEST_F(ConnectView, ACancelWinsAndTheDroppedOpeningLeavesNoViewBehind) {
  if (IsSkipped()) return;
  States states;
  const std::string attempt = "dddddddd-2222-4333-8444-555555555555";
  // The opening is held in its admission until the cancel is in: on a busy machine it could finish first.
  std::promise<void> admitted;
  account->admission_gate = admitted.get_future().share();
  auto fut = connect(attempt, states, std::to_string(address));
  ASSERT_TRUE(eventually([&] { return account->admissions.load() == 1; }, 5000));
  auto cancelled = attempt_cancel(*engine->attempts, attempt);
  admitted.set_value();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(fut.get().error(), "assistance-cancelled");
  EXPECT_TRUE((*cancelled)->finished);
  // The opening goes on by itself until its next step refuses; whatever it started is closed again.
  EXPECT_TRUE(eventually([&] {
    const bool none_live = engine->views.with([](auto& v) { return v.empty(); });
    const bool none_closing = engine->closing_views.with([](auto& c) { return c.empty(); });
    return none_live && none_closing && !(*cancelled)->bound;
  }, 15000));
  EXPECT_TRUE(engine->retired_views.with([](auto& r) { return r.empty(); }));
}

TEST_F(ConnectView, BlockedUiThreadLeavesTheClosePendingAndALaterCloseJoinsIt) {
  if (IsSkipped()) return;
  States states;
  auto id = connect("cccccccc-2222-4333-8444-555555555555", states, std::to_string(address)).get();
  ASSERT_TRUE(id) << id.error();
  // A close naming another owner does not reach a view opened by an attempt.
  auto stranger = std::make_shared<ConnectAttempt>();
  EXPECT_EQ(views_close_view(*engine, *id, stranger, nullptr), nullptr);
  ui->hold(true);
  auto closing = views_close_view(*engine, *id, std::nullopt, nullptr);
  ASSERT_NE(closing, nullptr);
  EXPECT_EQ(views_close_finish(closing, 300ms).error(), "native-view-close-pending");
  // The view is in the closing list; a second close joins the same close.
  EXPECT_EQ(views_close_view(*engine, *id, std::nullopt, nullptr), closing);
  ui->hold(false);
  EXPECT_TRUE(views_close_finish(closing));
  EXPECT_TRUE(engine->closing_views.with([](auto& c) { return c.empty(); }));
}

// The screen as a PNG under build/screens.
void save_screen(Display* d, const std::string& name) {
  const int w = DisplayWidth(d, DefaultScreen(d)), h = DisplayHeight(d, DefaultScreen(d));
  XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
  if (!img) return;
  std::vector<uint8_t> bgra(size_t(w) * size_t(h) * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      uint8_t* o = &bgra[(size_t(y) * size_t(w) + size_t(x)) * 4];
      o[0] = uint8_t(p), o[1] = uint8_t(p >> 8), o[2] = uint8_t(p >> 16), o[3] = 255;
    }
  XDestroyImage(img);
  std::vector<uint8_t> png;
  if (!quil::picture::encode(bgra.data(), w, h, 0, &png)) return;
  std::filesystem::create_directories(QUIL_SCREENS_DIR);
  std::ofstream(std::filesystem::path(QUIL_SCREENS_DIR) / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
}

// The picture window as the person sees it: the host shows a red screen on a display of its own; the
// view's main window (blue) is on another, with the page 20 x 10 pixels into it at 1.5 device pixels
// per CSS pixel. What is checked is the screen's pixels.
// The live lane of a view to an address-book computer, against the account server stand-in: the
// admission stays the stand-in's; the lane goes through a client signed in there with a book key.
// The clock is a test clock that nobody moves, so the keeper sends no renewal of its own.
struct AccountDesk : account::test::StandIn {
  void TestBody() override {}
  using StandIn::SetUp;
  using StandIn::TearDown;
  using StandIn::server_;
  using StandIn::signed_in;
};

class LaneAccount final : public StandInAccount {
public:
  std::shared_ptr<account::AccountClient> client;
  asio::awaitable<tl::expected<std::optional<ViewLane>, std::string>> live_lane(
      std::string computer, std::shared_ptr<LiveAttempt> live) override {
    account::LiveLog log = [this](std::string_view line) {
      std::lock_guard l(lines_m);
      lines.emplace_back(line);
    };
    auto opening = view_lane_open(client, account::book_owner_text(*client), std::move(computer), std::move(live), log);
    co_return co_await std::move(opening);
  }
  std::mutex lines_m;
  std::vector<std::string> lines;
};

struct ConnectViewLane : ConnectView {
  account::test::LiveClock clock;
  AccountDesk desk;
  std::shared_ptr<LaneAccount> lanes = std::make_shared<LaneAccount>();
  std::string path;  // the lane of "pc-1"

  void SetUp() override {
    ConnectView::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    desk.SetUp();
    lanes->client = desk.signed_in("acct-1");
    *lanes->client->book_key.lock() = account::test::book_key();
    path = account::live_lane_path(
        account::live_slot_request(*lanes->client, account::book_owner_text(*lanes->client), "pc-1")->slot);
    account = lanes;
  }
  void TearDown() override {
    ConnectView::TearDown();
    lanes->client.reset();
    desk.TearDown();
  }
  std::future<tl::expected<std::string, std::string>> connect_to(std::optional<std::string> computer, States& states) {
    ConnectArgs a;
    a.attempt_id = "11111111-2222-4333-8444-55555555555" + std::to_string(++attempts);
    a.address = std::to_string(address);
    a.password = SecretBytes(kPassword, std::strlen(kPassword));
    a.computer = std::move(computer);
    a.on_state = states.sink();
    return side->connect(account, std::move(a));
  }
  std::string opened(std::future<tl::expected<std::string, std::string>> fut) {
    if (fut.wait_for(20s) != std::future_status::ready) return "(no answer)";
    auto id = fut.get();
    return id ? *id : "error: " + id.error();
  }
  void set_agent(const std::string& id, bool on) {
    engine->views.with([&](auto& live) {
      ViewContext& c = *live.at(id)->context;
      std::lock_guard l(c.close_signal_lock);
      ASSERT_TRUE(c.lane_agent);
      c.lane_agent(on);
    });
  }
  std::vector<account_server::LiveDesk::Lane> held() { return desk.server_->live().lanes("acct-1"); }
  uint64_t sent() { return desk.server_->count(path); }
  int attempts = 0;
};

TEST_F(ConnectViewLane, AViewToAComputerHoldsItsLaneWithTheAgentFlagUntilItCloses) {
  if (IsSkipped()) return;
  States states;
  const std::string id = opened(connect_to("pc-1", states));
  ASSERT_EQ(id, account->session_id);
  // The lease is on the server before the opening answers: one PUT, without the agent member.
  ASSERT_EQ(held().size(), 1u);
  EXPECT_FALSE(held()[0].agent);
  EXPECT_EQ(sent(), 1u);
  EXPECT_EQ(desk.server_->live().last_body(path).find("\"agent\""), std::string::npos);

  // The view's agent state reaches the lane at once, and only its changes do.
  // (The stand-in counts a request as it arrives, before it stores the lane: both are waited for.)
  set_agent(id, true);
  ASSERT_TRUE(eventually([&] { return sent() == 2 && !held().empty() && held()[0].agent; }, 5000))
      << sent() << " sent";
  set_agent(id, false);
  ASSERT_TRUE(eventually([&] { return sent() == 3 && !held().empty() && !held()[0].agent; }, 5000))
      << sent() << " sent";

  auto closed = views_close_wait(*engine, id, std::nullopt, nullptr);
  ASSERT_TRUE(closed) << closed.error();
  ASSERT_TRUE(eventually([&] { return held().empty(); }, 5000));
  EXPECT_EQ(sent(), 4u);  // the DELETE
  EXPECT_NE(desk.server_->live().last_body(path).find("\"lease\""), std::string::npos);
  std::lock_guard l(lanes->lines_m);
  EXPECT_TRUE(lanes->lines.empty()) << lanes->lines.front();
}

TEST_F(ConnectViewLane, APlainAddressTakesNoLane) {
  if (IsSkipped()) return;
  States states;
  const std::string id = opened(connect_to(std::nullopt, states));
  ASSERT_EQ(id, account->session_id);
  EXPECT_TRUE(held().empty());
  EXPECT_EQ(sent(), 0u);
  engine->views.with([&](auto& live) {
    ViewContext& c = *live.at(id)->context;
    std::lock_guard l(c.close_signal_lock);
    EXPECT_FALSE(c.close_signal);
    EXPECT_FALSE(c.lane_agent);
  });
  ASSERT_TRUE(views_close_wait(*engine, id, std::nullopt, nullptr));
}

TEST_F(ConnectViewLane, ASignOutDuringTheViewLeavesTheReleaseUnprovedInTheLog) {
  if (IsSkipped()) return;
  States states;
  const std::string id = opened(connect_to("pc-1", states));
  ASSERT_EQ(id, account->session_id);
  ASSERT_EQ(held().size(), 1u);
  ASSERT_TRUE(account::client_sign_out_local(*lanes->client));
  ASSERT_TRUE(views_close_wait(*engine, id, std::nullopt, nullptr));
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard l(lanes->lines_m);
        return !lanes->lines.empty();
      },
      5000));
  {
    std::lock_guard l(lanes->lines_m);
    EXPECT_EQ(lanes->lines, std::vector<std::string>{"live: lease release was not proved (unauthorized)"});
  }
  EXPECT_EQ(sent(), 1u);  // nothing is sent for a signed-out owner; the server's time-to-live ends the lease
}

TEST(ViewPlacement, FollowsThePageInScreenPixelsHidesAndCutsHoles) {
  quil_e2e::RendezvousProgram rv;
  ASSERT_NE(rv.port(), 0) << "the rendezvous program did not start";
  quil::testing::Xvfb host_x, view_x;
  QUIL_START_XVFB(host_x, "640x384x24");  // 5:3, as the picture window: no bars
  QUIL_START_XVFB(view_x, "800x600x24");
  Display* hd = XOpenDisplay(host_x.display().c_str());
  Display* vd = XOpenDisplay(view_x.display().c_str());
  ASSERT_TRUE(hd && vd);
  XSetWindowBackground(hd, DefaultRootWindow(hd), 0xff0000);
  XClearWindow(hd, DefaultRootWindow(hd));
  XSync(hd, False);
  constexpr unsigned long kBlue = 0x2040ff;
  const Window main_window = XCreateSimpleWindow(vd, DefaultRootWindow(vd), 0, 0, 800, 600, 0, 0, kBlue);
  XMapWindow(vd, main_window);
  XSync(vd, False);

  test::EngineFixture f;
  quil::testing::TempDir host_dir;
  setenv("DISPLAY", host_x.display().c_str(), 1);  // the host captures the display it starts on
  test::PasswordHost host(rv.port(), host_dir.path.string(), kPassword);
  ASSERT_NE(host.address, 0u) << "the host did not register";
  setenv("DISPLAY", view_x.display().c_str(), 1);
  setenv("TERVANE_RV", ("127.0.0.1:" + std::to_string(rv.port())).c_str(), 1);
  test::ViewerSide side(f.app, main_window);
  side.ui->set_mapping(PageMapping{20, 10, 1.5});
  States states;
  ConnectArgs a;
  a.attempt_id = "eeeeeeee-2222-4333-8444-555555555555";
  a.address = std::to_string(host.address);
  a.password = SecretBytes(kPassword, std::strlen(kPassword));
  a.on_state = states.sink();
  auto id = side.connect(std::make_shared<StandInAccount>(), std::move(a)).get();
  ASSERT_TRUE(id) << id.error();
  Engine& engine = side.engine;

  auto pixel = [&](int x, int y) -> unsigned long {
    XImage* img = XGetImage(vd, DefaultRootWindow(vd), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return 0;
    const unsigned long p = XGetPixel(img, 0, 0) & 0xffffff;
    XDestroyImage(img);
    return p;
  };
  auto red = [&](int x, int y) {
    const unsigned long p = pixel(x, y);
    return (p >> 16 & 0xff) > 180 && (p >> 8 & 0xff) < 80 && (p & 0xff) < 80;
  };
  auto blue = [&](int x, int y) { return pixel(x, y) == kBlue; };

  // The page's rectangle (40, 30) 200 x 120 with radii 16: at 1.5 and (20, 10) that is (80, 55) 300 x 180.
  ASSERT_TRUE(native_place_view(engine, *id, records::Rect{40, 30, 200, 120, {16, 16, 16, 16}}));
  ASSERT_TRUE(eventually([&] { return red(230, 145); }, 20000)) << "the picture did not come";
  for (auto [x, y] : {std::pair{82, 145}, {377, 145}, {230, 57}, {230, 232}, {110, 60}})
    EXPECT_TRUE(red(x, y)) << "inside at " << x << "," << y << ": " << std::hex << pixel(x, y);
  // Outside the rectangle, and in its rounded corners, the main window shows.
  for (auto [x, y] : {std::pair{78, 145}, {381, 145}, {230, 53}, {230, 236}, {81, 56}, {378, 56}, {81, 233}, {378, 233}})
    EXPECT_TRUE(blue(x, y)) << "outside at " << x << "," << y << ": " << std::hex << pixel(x, y);

  // A hole where the page floats a control, (60, 50) 40 x 20 -> (110, 85) 60 x 30: the main window shows
  // through it, and the page is asked to draw itself there.
  ASSERT_TRUE(native_set_overlays(engine, {records::Overlay{60, 50, 40, 20, 0}}, false));
  EXPECT_TRUE(eventually([&] { return blue(140, 100); }, 20000)) << std::hex << pixel(140, 100);
  EXPECT_TRUE(red(105, 100) && red(175, 100) && red(140, 80) && red(140, 120));
  // The hole can show before the step that cut it has asked the page to redraw: let it finish.
  side.ui->drain();
  EXPECT_EQ(side.ui->redraws(), (std::vector<std::array<double, 4>>{{60, 50, 40, 20}}));
  save_screen(vd, "view-placement-hole.png");  // for people to look at: the red picture, its corners, the hole
  // Cleared: the picture covers the place again (the last picture is put there anew).
  ASSERT_TRUE(native_set_overlays(engine, {}, false));
  EXPECT_TRUE(eventually([&] { return red(140, 100); }, 20000)) << std::hex << pixel(140, 100);

  // No rectangle, then a zero width: hidden. Shown again at the same place: the picture is there.
  for (const std::optional<records::Rect>& hidden :
       {std::optional<records::Rect>{}, std::optional(records::Rect{40, 30, 0, 120, {}})}) {
    ASSERT_TRUE(native_place_view(engine, *id, hidden));
    EXPECT_TRUE(eventually([&] { return blue(230, 145); }, 20000)) << std::hex << pixel(230, 145);
    ASSERT_TRUE(native_place_view(engine, *id, records::Rect{40, 30, 200, 120, {}}));
    EXPECT_TRUE(eventually([&] { return red(230, 145) && red(81, 56); }, 20000)) << std::hex << pixel(230, 145);
  }

  // The window moves with the page (a zoom changes the ratio): read when the step runs.
  side.ui->set_mapping(PageMapping{0, 0, 1});
  ASSERT_TRUE(native_place_view(engine, *id, records::Rect{400, 300, 100, 50, {}}));
  EXPECT_TRUE(eventually([&] { return red(450, 325) && blue(230, 145); }, 20000));

  EXPECT_TRUE(views_close_wait(engine, *id, std::nullopt, nullptr));
  unsetenv("TERVANE_RV");
  XCloseDisplay(hd);
  XCloseDisplay(vd);
}

}  // namespace
}  // namespace quil::desktop
