// The connection path end to end in one process: a real engine host registered with the
// quil-rendezvous program on loopback, reached by a view that `engine_connect` opens. The admission is
// a stand-in that hands out a ticket; the UI thread is a thread of the test with a queue that it can
// block or refuse; the viewer's picture window goes into a window of the test's own Xvfb.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include <korvex/host.h>

#include "engine_fixture.h"
#include "quil/desktop/engine/connect.h"
#include "rendezvous_program.h"
#include "xvfb.h"

// Last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>

namespace quil::desktop {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "a long enough session password";

template <class F>
bool eventually(std::chrono::milliseconds limit, F f) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// The UI thread: runs queued functions in order. `hold` keeps it from running them; `refuse` makes
// posting fail as a shell without an event loop does.
class TestUi final : public ViewShell {
public:
  explicit TestUi(uint64_t main) : main_(main), thread_([this] { loop(); }) {}
  ~TestUi() override {
    {
      std::lock_guard l(m_);
      hold_ = false;
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  tl::expected<void, std::string> post(std::function<void()> fn) override {
    std::lock_guard l(m_);
    if (refuse_) return tl::unexpected(std::string("the event loop is gone"));
    queue_.push_back(std::move(fn));
    cv_.notify_all();
    return {};
  }
  std::optional<uint64_t> main_window() override { return main_; }
  tl::expected<void, std::string> show_item(const std::filesystem::path&) override { return {}; }
  void hold(bool on) {
    {
      std::lock_guard l(m_);
      hold_ = on;
    }
    cv_.notify_all();
  }
  // Waits until everything posted so far has run.
  void drain() {
    std::promise<void> done;
    post([&] { done.set_value(); });
    done.get_future().wait();
  }

private:
  void loop() {
    std::unique_lock l(m_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || (!hold_ && !queue_.empty()); });
      if (queue_.empty() && stop_) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      fn();
      fn = nullptr;
      l.lock();
    }
  }
  uint64_t main_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool hold_ = false, stop_ = false, refuse_ = false;
  std::thread thread_;
};

// The admission stand-in: every session gets the id the test chose.
class StandInAccount final : public ConnectAccount {
public:
  std::string session_id = "5f0c1a2e-0000-4000-8000-000000000001";
  std::atomic<int> admissions{0};
  tl::expected<void, std::string> signed_in() override { return {}; }
  asio::awaitable<tl::expected<account::Ticket, std::string>> admit(std::string host_id,
                                                                    std::optional<std::array<uint8_t, 32>> dev_pk,
                                                                    bool agent) override {
    ++admissions;
    last_host_id = host_id;
    had_dev_pk = dev_pk.has_value();
    (void)agent;
    account::Ticket t;
    t.session_id = session_id;
    t.net_ticket = {1, 2, 3, 4};
    co_return t;
  }
  tl::expected<bool, std::string> register_view(const AttemptStep& step) override { return step(); }
  std::string last_host_id;
  bool had_dev_pk = false;
};

// What reaches the onState channel.
struct States {
  std::mutex m;
  std::vector<json::Value> got;
  StateSink sink() {
    return [this](const json::Value& v) {
      std::lock_guard l(m);
      got.push_back(v);
    };
  }
  bool has(std::string_view state) {
    std::lock_guard l(m);
    for (auto& v : got)
      if (v.find("state")->as_string() == state) return true;
    return false;
  }
  std::vector<std::string> names() {
    std::lock_guard l(m);
    std::vector<std::string> out;
    for (auto& v : got) out.push_back(v.find("state")->as_string());
    return out;
  }
};

struct ConnectView : ::testing::Test {
  quil_e2e::RendezvousProgram rv;
  quil::testing::Xvfb x;
  test::EngineFixture f;
  std::unique_ptr<Engine> engine;
  std::shared_ptr<TestUi> ui;
  std::shared_ptr<StandInAccount> account = std::make_shared<StandInAccount>();
  HostEngine* host = nullptr;
  uint64_t address = 0;
  Display* dpy = nullptr;
  Window holder = 0;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread runtime;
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

    struct Registered {
      std::mutex m;
      std::condition_variable cv;
      std::string text;
    };
    static Registered reg;
    {
      std::lock_guard l(reg.m);
      reg.text.clear();
    }
    const std::string folder = host_dir.path.string();
    HostConfig hc{};
    hc.rv_host = "127.0.0.1";
    hc.rv_port = rv.port();
    hc.data_dir = folder.c_str();
    hc.computer_name = "connect-host";
    hc.password = kPassword;
    hc.app_version = "test";
    hc.on_event = [](void*, uint32_t kind, const char* text) {
      std::lock_guard l(reg.m);
      if (kind == KVX_STATUS_REGISTERED && reg.text.empty()) reg.text = text ? text : "";
      reg.cv.notify_all();
    };
    host = host_start_default(&hc, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(host, nullptr);
    {
      std::unique_lock l(reg.m);
      ASSERT_TRUE(reg.cv.wait_for(l, 20s, [&] { return !reg.text.empty(); }));
      unsigned a = 0, b = 0, c = 0;
      ASSERT_EQ(std::sscanf(reg.text.c_str(), "%u %u %u", &a, &b, &c), 3) << reg.text;
      address = a * 1'000'000ull + b * 1000ull + c;
    }

    engine = std::make_unique<Engine>(f.app);
    ui = std::make_shared<TestUi>(holder);
    engine->view_shell = ui;
    runtime = std::thread([this] { io.run(); });
  }

  void TearDown() override {
    if (engine) {
      ui->hold(false);
      (void)assistance_views_close_all(*engine);
    }
    work.reset();
    if (runtime.joinable()) runtime.join();
    if (host) host_stop(host);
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
    auto done = std::make_shared<std::promise<tl::expected<std::string, std::string>>>();
    auto fut = done->get_future();
    asio::co_spawn(
        io,
        [this, a = std::move(a), done]() mutable -> asio::awaitable<void> {
          done->set_value(co_await engine_connect(*engine, account, std::move(a)));
        },
        asio::detached);
    return fut;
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
  ASSERT_TRUE(eventually(20s, [&] { return states.has("connected"); }));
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
  ASSERT_TRUE(eventually(5s, [&] { return !children().empty(); }));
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
  auto fut = connect(attempt, states, std::to_string(address));
  ASSERT_TRUE(eventually(5s, [&] { return account->admissions.load() == 1; }));
  auto cancelled = attempt_cancel(*engine->attempts, attempt);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(fut.get().error(), "assistance-cancelled");
  EXPECT_TRUE((*cancelled)->finished);
  // The opening goes on by itself until its next step refuses; whatever it started is closed again.
  EXPECT_TRUE(eventually(15s, [&] {
    const bool none_live = engine->views.with([](auto& v) { return v.empty(); });
    const bool none_closing = engine->closing_views.with([](auto& c) { return c.empty(); });
    return none_live && none_closing && !(*cancelled)->bound;
  }));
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

}  // namespace
}  // namespace quil::desktop
