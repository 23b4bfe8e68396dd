// A whole remote-help round through the host worker, as the app plays it: the receiving app starts
// remote help through the real tervane-host (its screen an Xvfb of its own), a helper's desktop
// engine joins by the code on a second Xvfb, the worker announces the helper's request to the app's
// request window, and the person answers through the helper's road of the engine's answer command.
// Accepted: the session pill comes up and confirms itself, the helper is admitted and its picture
// window shows the receiving screen; the person ends the session and reports the helper, and the
// account server stand-in keeps that report once. Declined with a report: the worker is told, the
// session stops, and the report reaches the stand-in once.
#include <stdlib.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "client_fixture.h"
#include "connect_fixture.h"
#include "quil/account/book_calls.h"
#include "quil/account_server/extras.h"
#include "quil/account_server/server.h"
#include "quil/desktop/engine/assistance.h"
#include "quil/desktop/engine/assistance_answer.h"
#include "quil/desktop/engine/assistance_claim.h"
#include "quil/desktop/engine/assistance_join.h"
#include "quil/desktop/engine/assistance_report.h"
#include "quil/desktop/engine/service_assistance.h"
#include "quil/desktop/engine/views.h"
#include "temp_dir.h"
#include "worker_hosting_harness.h"
// Last: Xlib's macros clash with names in the headers above.
#include "indicator_window.h"
#include "x_screen.h"

namespace {

using namespace worker_e2e;
using namespace quil::desktop;

constexpr int kWidth = 640, kHeight = 480;
// The receiving computer's desktop: a colour nothing else on its screen has.
constexpr unsigned long kDesktop = 0x2e7d32;
constexpr const char* kHelperEmail = "user@example.test";  // the stand-in's account of the helper's token

// The app's request window as the shell runs it: a request the worker announces is shown at once
// under a new revision, and when the worker waits for the person to see it, the window reports it
// shown off the main thread, as the app does after the page presented it.
struct RequestWindow final : IncomingHooks {
  ServiceLink* link = nullptr;
  std::mutex m;
  std::optional<json::Value> shown;  // the request on screen
  uint64_t revision = 0;
  std::vector<std::string> shown_reports;  // each report's outcome: "" or the error text
  std::vector<std::thread> reporting;

  ~RequestWindow() override {
    for (auto& t : reporting) t.join();
  }
  bool main_window_focused() override { return false; }
  void incoming_window_schedule_show(json::Value payload) override {
    const json::Value* request = payload.find("request");
    if (!request || !request->is_object()) return;
    const json::Value* awaiting = request->find("awaiting_show");
    const bool report = awaiting && awaiting->is_bool() && awaiting->as_bool();
    std::string req = request->find("req")->as_string(), at;
    {
      std::lock_guard l(m);
      shown = *request;
      at = std::to_string(++revision);
      if (report)
        reporting.emplace_back([this, req, at] {
          auto r = link->report_shown(req, at);
          std::lock_guard l2(m);
          shown_reports.push_back(r ? std::string() : r.error());
        });
    }
  }
  void incoming_window_release(std::string_view req) override {
    std::lock_guard l(m);
    if (shown && shown->find("req")->as_string() == req) shown.reset();
  }
  void incoming_window_reset() override {
    std::lock_guard l(m);
    shown.reset();
  }
  bool incoming_is_presented(std::string_view req, std::string_view at) override {
    std::lock_guard l(m);
    return shown && shown->find("req")->as_string() == req && std::to_string(revision) == at;
  }
  std::optional<json::Value> incoming_payload_from_request(const json::Value& request) override { return request; }
  void play_chime() override {}

  std::optional<json::Value> on_screen() {
    std::lock_guard l(m);
    return shown;
  }
  std::vector<std::string> reports() {
    std::lock_guard l(m);
    return shown_reports;
  }
};

// The app's windows on the receiving screen: the main window, and the session pill that the answer
// brings up and that, once on screen, confirms itself every second as its page does.
struct Windows final : AssistanceWindows {
  std::string display;
  uint64_t main = 0;
  AssistanceApp* app = nullptr;
  std::unique_ptr<quil_e2e::IndicatorWindow> pill;
  std::atomic<bool> pill_up{false}, stopping{false};
  std::atomic<int> minimised{0}, pill_confirmations{0};
  std::optional<json::Value> pill_payload;
  std::thread confirming;
  std::mutex m;

  ~Windows() override { stop_pill(); }
  bool window_visible(std::string_view label) override { return label == "main" || (label == "pill" && pill_up); }
  std::optional<uint64_t> window_handle(std::string_view label) override {
    if (label == "main") return main;
    std::lock_guard l(m);
    if (label == "pill" && pill) return static_cast<uint64_t>(pill->w);
    return std::nullopt;
  }
  tl::expected<void, std::string> session_pill_show(const json::Value& payload) override {
    std::lock_guard l(m);
    pill_payload = payload;
    if (!pill) pill = std::make_unique<quil_e2e::IndicatorWindow>(display, ::getpid());
    if (!pill->d) return tl::unexpected(std::string("assistance-indicator-unavailable"));
    pill_up = true;
    if (!confirming.joinable()) {
      const std::string id = payload.find("assistanceId")->as_string();
      confirming = std::thread([this, id] {
        while (!stopping) {
          if (assistance_indicator_touch(*app, "pill", id)) ++pill_confirmations;
          for (int i = 0; i < 10 && !stopping; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
    }
    ++minimised;  // the shell minimises the main window beside the pill
    return {};
  }
  void session_pill_hide(std::string_view) override { pill_up = false; }
  void main_window_hide() override {}
  void main_window_minimize() override { ++minimised; }
  void stop_pill() {
    stopping = true;
    if (confirming.joinable()) confirming.join();
  }
  std::optional<json::Value> payload() {
    std::lock_guard l(m);
    return pill_payload;
  }
};

// The receiving app: its Engine and Account against the stand-in, its link to the worker's pipe (with
// the request window) and the remote-help flow over them with the claim follower, as the app wires it.
struct ReceivingApp {
  quil::testing::TempDir dir;
  std::unique_ptr<quil::account_server::AccountServer> accounts;
  std::shared_ptr<RequestWindow> requests = std::make_shared<RequestWindow>();
  std::shared_ptr<Windows> windows = std::make_shared<Windows>();
  ServiceLink* link = nullptr;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<Account> account;
  AssistanceAppPtr app;

  ReceivingApp(uint16_t rv_port, Worker& w, const std::string& display, uint64_t main_window) {
    auto s = quil::account_server::AccountServer::start({.ca_file = dir.path / "ca.pem"});
    if (!s) return;
    accounts = std::move(*s);
    ::setenv("QUIL_ACCOUNT_CA_FILE", (dir.path / "ca.pem").c_str(), 1);
    ::setenv("TERVANE_API_URL", accounts->base_url().c_str(), 1);
    ::setenv("TERVANE_RV", ("127.0.0.1:" + std::to_string(rv_port)).c_str(), 1);
    const quil::desktop::App desktop{dir.path / "data", dir.path / "logs", "1.0.59", nullptr, requests};
    // The link as the app attaches it when the service hosts: presenting requests to the person.
    LinkOptions o;
    o.app = desktop;
    o.pipe = w.run / "host.sock";
    o.log = [](std::string_view) {};
    link = &ServiceLink::create(std::move(o), LinkPurpose::hosting);
    if (::geteuid() != 0) link->test_accept_uid(::geteuid());
    requests->link = link;
    link->start();
    if (!eventually([&] { return service_assistance_capable(*link); }, 30s)) return;
    engine = std::make_unique<Engine>(desktop);
    KeystoreOps quiet{[](std::string_view) { return tl::expected<std::optional<std::string>, std::string>(); },
                      [](std::string_view, std::string_view) { return tl::expected<void, std::string>(); },
                      [](std::string_view) { return tl::expected<void, std::string>(); }};
    account = std::make_unique<Account>(StorageState::awaiting, accounts->base_url(), std::nullopt, nullptr,
                                        AccountSettings{quiet, quil::account::ApiSettings::from_env()});
    windows->display = display;
    windows->main = main_window;
    app = std::make_shared<AssistanceApp>(AssistanceApp{*engine, *account, assistance_server_real(), windows, link});
    app->claim_follower = assistance_claim_follower(claim_server_real());
    windows->app = app.get();
  }
  ~ReceivingApp() {
    windows->stop_pill();
    if (app) {
      app->tasks->wait_idle();
      (void)assistance_stop_run(app, nullptr, false);
      app->tasks->wait_idle();
    }
    if (link) link->test_stop();
    ::unsetenv("QUIL_ACCOUNT_CA_FILE");
    ::unsetenv("TERVANE_API_URL");
    ::unsetenv("TERVANE_RV");
  }
  bool ready() const { return app != nullptr; }
  std::optional<std::string> code() {
    const json::Value s = assistance_status_snapshot(*app);
    const json::Value* c = s.find("code");
    if (!c || !c->is_string()) return std::nullopt;
    return c->as_string();
  }
  // Whether the worker runs an assistance now.
  std::optional<bool> worker_active() {
    auto data = assistance_result(assistance_service_call(*link, assistance_op_probe()));
    if (!data) return std::nullopt;
    return data->find("active")->as_bool();
  }
  // The request the worker announced, once the request window shows it.
  std::optional<json::Value> request_shown(std::chrono::seconds limit) {
    std::optional<json::Value> got;
    eventually([&] { return (got = requests->on_screen()).has_value(); }, limit);
    return got;
  }
  // The person's answer through the helper's road of the engine's answer command, off the caller's
  // thread as the command runs it on the blocking pool.
  tl::expected<void, std::string> answer(const std::string& req, bool accept, std::vector<std::string> perms,
                                         std::optional<AnswerBlock> block) {
    auto road = std::async(std::launch::async, [&] {
      return answer_helper_if_assistance(app, req, accept, std::move(perms), block);
    }).get();
    if (!road) return tl::unexpected(std::string("the helper's road did not take the answer"));
    return *road;
  }
  // The lines of the stand-in's log for the assistance's report.
  size_t report_posts() {
    size_t n = 0;
    for (const std::string& line : accounts->assistance().requests())
      if (line.rfind("POST ", 0) == 0 && line.size() > 7 && line.compare(line.size() - 7, 7, "/report") == 0) ++n;
    return n;
  }
};

// The helper's view opening against the stand-in: the signed-in client asks /v1/sessions for the
// ticket (a host ticket naming the helper's account), as the desktop's own opening does.
class HelperOpening final : public ConnectAccount {
public:
  explicit HelperOpening(std::shared_ptr<quil::account::AccountClient> c) : client_(std::move(c)) {}
  tl::expected<void, std::string> signed_in() override { return {}; }
  asio::awaitable<tl::expected<quil::account::Ticket, std::string>> admit(
      std::string host_id, std::optional<std::array<uint8_t, 32>> dev_pk, bool agent) override {
    auto t = co_await quil::account::sessions_open(*client_, std::move(host_id), dev_pk, agent);
    if (!t) co_return tl::unexpected(t.error().kind);
    co_return std::move(*t);
  }
  tl::expected<bool, std::string> register_view(const AttemptStep& step) override { return step(); }

private:
  std::shared_ptr<quil::account::AccountClient> client_;
};

// The events the helper's engine sends its front end, by name.
struct HelperEvents final : EventEmitter {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> got;
  void emit(std::string_view name, std::string_view json) override {
    std::lock_guard l(m);
    got.emplace_back(name, json);
  }
  bool has(std::string_view name, std::string_view inside) {
    std::lock_guard l(m);
    for (const auto& [n, j] : got)
      if (n == name && j.find(inside) != std::string::npos) return true;
    return false;
  }
};

// The helper's computer: its own Engine with views on its own screen, over a signed-in account client.
struct HelperApp {
  quil::testing::TempDir dir;
  // The runtime the join runs on: an opened view keeps using it (its session report, a re-dial), so
  // it outlives the views, which close with `side`.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread runtime{[this] { io.run(); }};
  std::unique_ptr<quil::desktop::test::ViewerSide> side;
  std::shared_ptr<quil::account::AccountClient> client;
  std::shared_ptr<HelperEvents> events = std::make_shared<HelperEvents>();
  quil::desktop::test::States states;

  HelperApp(quil::account_server::AccountServer& accounts, uint64_t main_window) {
    side = std::make_unique<quil::desktop::test::ViewerSide>(
        quil::desktop::App{dir.path / "data", dir.path / "logs", "1.0.59", events}, main_window);
    auto c = quil::account::client_create(accounts.base_url(), std::make_unique<quil::account::MemorySecretStore>(),
                                          "1.0.59", quil::account::ApiSettings::from_env());
    if (!c) return;
    const std::string id = "0d6f3c2a-5b1e-4c8d-9a7f-2e4b6c8d0a1f";  // a UUID, as the receiving side checks
    auto t = accounts.mint(quil::account::device_jwk_thumbprint(*(*c)->api.identity), id);
    auto me = quil::account::client_finish_pending_sign_in(
        **c, quil::account::events_current_generation(**c),
        quil::account::test::tokens_for(id, t.access_token, t.refresh_token));
    if (me) client = *c;
  }
  ~HelperApp() {
    side.reset();
    work.reset();
    runtime.join();
  }
  // The code the helper typed: the join runs to the opened view (its id) or an error.
  std::future<tl::expected<std::string, std::string>> join(std::string code) {
    auto done = std::make_shared<std::promise<tl::expected<std::string, std::string>>>();
    auto fut = done->get_future();
    JoinArgs args{"5f0c1a2e-0000-4000-8000-0000000000c7", std::move(code), std::nullopt, states.sink()};
    auto opening = std::make_shared<HelperOpening>(client);
    asio::co_spawn(
        io,
        [this, args = std::move(args), opening, done]() mutable -> asio::awaitable<void> {
          done->set_value(co_await engine_assistance_connect(side->engine, client, opening, std::move(args)));
        },
        asio::detached);
    return fut;
  }
};

// Two screens (the receiving computer's with its desktop colour, the helper's with its main window),
// the worker on the first, and both apps.
class WorkerRound : public quil_e2e::RendezvousSuite {
protected:
  void SetUp() override {
    RendezvousSuite::SetUp();
    if (HasFatalFailure()) return;
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
    QUIL_START_XVFB(receiving_x, size.c_str());
    QUIL_START_XVFB(helper_x, size.c_str());
    // The helper's picture windows open on the screen DISPLAY names; the worker captures its own.
    ::setenv("DISPLAY", helper_x.display().c_str(), 1);
    rdpy = XOpenDisplay(receiving_x.display().c_str());
    hdpy = XOpenDisplay(helper_x.display().c_str());
    ASSERT_TRUE(rdpy && hdpy);
    desk = XCreateSimpleWindow(rdpy, DefaultRootWindow(rdpy), 0, 0, kWidth, kHeight, 0, 0, kDesktop);
    XMapWindow(rdpy, desk);
    XSync(rdpy, False);
    helper_main = XCreateSimpleWindow(hdpy, DefaultRootWindow(hdpy), 0, 0, kWidth, kHeight, 0, 0, 0x303030);
    XMapWindow(hdpy, helper_main);
    XSync(hdpy, False);

    worker.launch(server->port(), receiving_x.display());
    main_window = std::make_unique<quil_e2e::IndicatorWindow>(receiving_x.display(), ::getpid());
    ASSERT_NE(main_window->d, nullptr);
    r = std::make_unique<ReceivingApp>(server->port(), worker, receiving_x.display(), main_window->w);
    ASSERT_TRUE(r->accounts);
    ASSERT_TRUE(r->ready()) << "the worker never offered remote help\n" << worker.log();
    helper = std::make_unique<HelperApp>(*r->accounts, helper_main);
    ASSERT_TRUE(helper->client);
  }
  void TearDown() override {
    helper.reset();
    r.reset();
    main_window.reset();
    worker.stop();
    if (hdpy) XCloseDisplay(hdpy);
    if (rdpy) XCloseDisplay(rdpy);
  }

  // The receiving app starts remote help and the helper types its code; the helper's request shows.
  void start_and_join() {
    auto started = assistance_start_local(r->app);
    ASSERT_TRUE(started) << started.error() << "\n" << worker.log();
    record = assistance_owner_get(*r->engine);
    ASSERT_TRUE(record && record->service_part);
    ASSERT_TRUE(eventually([&] { return r->code().has_value(); }, 20s)) << worker.log();
    joined = helper->join(*r->code());
    incoming = r->request_shown(40s);
    ASSERT_TRUE(incoming) << "no request reached the request window\n" << worker.log();
    EXPECT_TRUE(flag(*incoming, "temporary")) << json::compact_text(*incoming);
    req = text(*incoming, "req");
    announced = r->link->announced_request();
    ASSERT_TRUE(announced);
    // The worker's temporary host does not hold the helper's request for the person: its time runs
    // from the knock, so the request window has nothing to report shown.
    EXPECT_FALSE(announced->find("awaiting_show")) << json::compact_text(*announced);
    EXPECT_TRUE(announced->find("deadline_at"));
  }
  static bool flag(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m && m->is_bool() && m->as_bool();
  }

  quil::testing::Xvfb receiving_x, helper_x;
  Display* rdpy = nullptr;
  Display* hdpy = nullptr;
  Window desk = 0, helper_main = 0;
  Worker worker;
  std::unique_ptr<quil_e2e::IndicatorWindow> main_window;
  std::unique_ptr<ReceivingApp> r;
  std::unique_ptr<HelperApp> helper;
  std::shared_ptr<AssistanceRecord> record;
  std::future<tl::expected<std::string, std::string>> joined;
  std::optional<json::Value> incoming;   // as the request window shows it
  std::optional<json::Value> announced;  // as the worker announced it
  std::string req;
};

TEST_F(WorkerRound, AcceptedHelperSeesTheScreenThenTheEndAndOneReport) {
  ASSERT_NO_FATAL_FAILURE(start_and_join());
  // The worker verified the helper against the installed claim before announcing the request.
  EXPECT_TRUE(flag(*announced, "helper_verified")) << json::compact_text(*announced);
  EXPECT_EQ(text(*announced, "helper_email"), kHelperEmail);
  EXPECT_EQ(quil::host::gate_state(record->gate), uint8_t(quil::host::GateState::Claimed));

  auto accepted = r->answer(req, true, {"view", "input"}, std::nullopt);
  ASSERT_TRUE(accepted) << accepted.error() << "\n" << worker.log();
  EXPECT_TRUE(r->requests->reports().empty());
  // The pill came up for this helper and confirmed itself before the worker heard the answer.
  auto pill = r->windows->payload();
  ASSERT_TRUE(pill);
  EXPECT_EQ(pill->find("name")->as_string(), kHelperEmail);
  EXPECT_EQ(pill->find("device")->as_string(), "Helper's computer");
  EXPECT_TRUE(pill->find("control")->as_bool());
  EXPECT_EQ(pill->find("assistanceId")->as_string(), record->id);
  EXPECT_GE(r->windows->pill_confirmations.load(), 1);
  EXPECT_EQ(quil::host::gate_state(record->gate), uint8_t(quil::host::GateState::Admitted));

  // The helper is in: its view opened, and its picture window shows the receiving desktop.
  ASSERT_EQ(joined.wait_for(40s), std::future_status::ready);
  auto view = joined.get();
  ASSERT_TRUE(view) << view.error() << "\n" << worker.log();
  Engine& helper_engine = helper->side->engine;
  ASSERT_TRUE(eventually([&] { return helper->states.has("connected"); }, 20s))
      << ::testing::PrintToString(helper->states.names());
  ASSERT_TRUE(native_place_view(helper_engine, *view, quil::records::Rect{40, 30, 320, 240, {0, 0, 0, 0}}));
  helper->side->ui->drain();
  ASSERT_TRUE(eventually([&] {
    auto s = native_session_stats(helper_engine, *view);
    return s && s->frames > 0;
  }, 20s));
  // Away from the receiving screen's top left corner, where the app's windows sit.
  EXPECT_TRUE(eventually([&] {
    const quil_e2e::Shot shot = quil_e2e::grab(hdpy, 40 + 240, 30 + 180, 8, 8);
    return !shot.bgra.empty() && quil_e2e::near(shot.at(4, 4), kDesktop);
  }, 20s)) << "the helper's picture window does not show the receiving desktop";
  quil_e2e::save(quil_e2e::grab_screen(hdpy), QUIL_SCREENS_DIR, "assistance-worker-helper-view.png");
  auto probe = r->worker_active();
  ASSERT_TRUE(probe);
  EXPECT_TRUE(*probe);

  // The person ends the session from the main window: the worker goes back, the helper's view ends.
  ASSERT_TRUE(assistance_end(r->app, "main")) << worker.log();
  EXPECT_TRUE(eventually([&] { return r->worker_active() == std::optional<bool>(false); }, 20s));
  EXPECT_FALSE(assistance_in_progress(*r->engine));
  EXPECT_TRUE(eventually([&] { return helper->events->has("engine-session-ended", *view); }, 20s))
      << ::testing::PrintToString(helper->states.names());

  // Then reports the helper: stored once; the same report again (a retry) is the same report.
  const size_t posts_before = r->report_posts();
  auto sent = assistance_report(*r->app, "main", record->id, std::string("support"), "asked for my bank login");
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_TRUE(sent->find("stored")->as_bool());
  EXPECT_TRUE(record->report_sent.load());
  EXPECT_EQ(r->report_posts(), posts_before + 1);
  auto again = assistance_report(*r->app, "main", record->id, std::string("support"), "asked for my bank login");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->find("report_id")->as_string(), sent->find("report_id")->as_string());
  auto stored = r->accounts->assistance().reports(record->id);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.front().report_id, sent->find("report_id")->as_string());
  EXPECT_EQ(stored.front().claimed, "support");
  EXPECT_EQ(stored.front().details, "asked for my bank login");
}

TEST_F(WorkerRound, DeclinedWithAReportStopsTheSessionAndTheReportArrivesOnce) {
  ASSERT_NO_FATAL_FAILURE(start_and_join());
  AnswerBlock block;
  block.report = true;
  block.claimed = "bank";
  auto declined = r->answer(req, false, {}, block);
  ASSERT_TRUE(declined) << declined.error() << "\n" << worker.log();
  // No pill for a declined helper.
  EXPECT_FALSE(r->windows->payload());
  // The report reached the stand-in once, with the person's choice and no details.
  EXPECT_EQ(r->report_posts(), 1u);
  auto stored = r->accounts->assistance().reports(record->id);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.front().claimed, "bank");
  EXPECT_EQ(stored.front().details, "");
  EXPECT_TRUE(record->report_sent.load());

  // The session stops: the worker hosts no assistance, and the helper never gets a view.
  EXPECT_TRUE(eventually([&] { return r->worker_active() == std::optional<bool>(false); }, 20s)) << worker.log();
  EXPECT_TRUE(eventually([&] { return !assistance_in_progress(*r->engine); }, 20s));
  // The helper's view opened and waited for the person; it hears the refusal and never connects.
  ASSERT_EQ(joined.wait_for(40s), std::future_status::ready);
  auto view = joined.get();
  ASSERT_TRUE(view) << view.error();
  EXPECT_TRUE(eventually([&] { return helper->states.has("failed"); }, 20s))
      << ::testing::PrintToString(helper->states.names());
  EXPECT_FALSE(helper->states.has("connected"));
  EXPECT_FALSE(r->requests->on_screen());
}

}  // namespace
