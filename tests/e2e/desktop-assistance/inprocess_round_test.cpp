// A whole remote-help round hosted in the receiving app's own process, against the account server
// stand-in and the rendezvous program on an Xvfb screen. The receiving app starts remote help; a
// helper's computer joins by the code; the claim follower installs the claim and says ready; the
// helper's request reaches the receiving side and is accepted: approved by the account server, the
// pill shown and confirmed, the gate claimed -> ready -> admitted, and the helper's view gets the
// receiving screen's pictures. The helper leaves, the assistance stops, and the person's report goes
// out once. Then a round where the person declines the helper and reports: the helper is refused,
// the assistance stops, and the report goes out once.
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <future>
#include <thread>

#include "client_fixture.h"
#include "eventually.h"
#include "connect_fixture.h"
#include "helper_app.h"
#include "in_ci.h"
#include "quil/account/assistance_receiver.h"
#include "quil/account/book_calls.h"
#include "quil/account_server/extras.h"
#include "quil/account_server/server.h"
#include "quil/desktop/engine/assistance.h"
#include "quil/desktop/engine/assistance_answer.h"
#include "quil/desktop/engine/assistance_claim.h"
#include "quil/desktop/engine/assistance_join.h"
#include "quil/desktop/engine/assistance_report.h"
#include "quil/desktop/engine/views.h"
#include "rendezvous_suite.h"
#include "temp_dir.h"
#include "xvfb.h"
// Last: Xlib's macros clash with names in the headers above.
#include "indicator_window.h"

namespace {

using namespace std::chrono_literals;
using namespace quil::desktop;
using quil::host::GateState;
namespace json = quil::json;

// Waits up to `limit` for `f`.
template <class F>
bool eventually(F f, std::chrono::seconds limit) {
  return quil::testing::eventually(std::move(f), static_cast<int>(limit.count() * 1000));
}

class InProcessRound : public quil_e2e::RendezvousSuite {};

// The receiving app's windows: the main window and the pill are X windows on the screen; the pill
// is shown on request (its payloads kept).
struct Windows final : AssistanceWindows {
  uint64_t main = 0, pill = 0;
  std::mutex m;
  std::vector<json::Value> pills;
  bool window_visible(std::string_view label) override { return label == "main" || label == "pill"; }
  std::optional<uint64_t> window_handle(std::string_view label) override {
    if (label == "main") return main;
    if (label == "pill") return pill;
    return std::nullopt;
  }
  void session_pill_hide(std::string_view) override {}
  void main_window_hide() override {}
  tl::expected<void, std::string> session_pill_show(const json::Value& payload) override {
    std::lock_guard l(m);
    pills.push_back(payload);
    return {};
  }
};

// The receiving app: an Engine hosting in process, an Account with no one signed in, the real
// account requests and the claim follower, against its own account server stand-in.
struct ReceivingApp {
  quil::testing::TempDir dir;
  std::unique_ptr<quil::account_server::AccountServer> accounts;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<Account> account;
  std::shared_ptr<Windows> windows = std::make_shared<Windows>();
  AssistanceAppPtr app;

  explicit ReceivingApp(uint16_t rv_port) {
    auto s = quil::account_server::AccountServer::start({.ca_file = dir.path / "ca.pem"});
    if (!s) return;
    accounts = std::move(*s);
    ::setenv("QUIL_ACCOUNT_CA_FILE", (dir.path / "ca.pem").c_str(), 1);
    ::setenv("TERVANE_API_URL", accounts->base_url().c_str(), 1);
    ::setenv("TERVANE_RV", ("127.0.0.1:" + std::to_string(rv_port)).c_str(), 1);
    engine = std::make_unique<Engine>(App{dir.path / "data", dir.path / "logs", "1.0.59", nullptr});
    KeystoreOps quiet{[](std::string_view) { return tl::expected<std::optional<std::string>, std::string>(); },
                      [](std::string_view, std::string_view) { return tl::expected<void, std::string>(); },
                      [](std::string_view) { return tl::expected<void, std::string>(); }};
    account = std::make_unique<Account>(StorageState::awaiting, accounts->base_url(), std::nullopt, nullptr,
                                        AccountSettings{quiet, quil::account::ApiSettings::from_env()});
    app = std::make_shared<AssistanceApp>(AssistanceApp{*engine, *account, assistance_server_real(), windows});
    app->claim_follower = assistance_claim_follower(claim_server_real());
  }
  ~ReceivingApp() {
    if (app) {
      app->tasks->wait_idle();
      (void)assistance_stop_run(app, nullptr, false);
      app->tasks->wait_idle();
    }
    ::unsetenv("QUIL_ACCOUNT_CA_FILE");
    ::unsetenv("TERVANE_API_URL");
    ::unsetenv("TERVANE_RV");
  }
  std::optional<std::string> code() {
    const json::Value s = assistance_status_snapshot(*app);
    const json::Value* c = s.find("code");
    if (!c || !c->is_string()) return std::nullopt;
    return c->as_string();
  }
  // The head of the in-process host's request queue: its req, once a request waits there.
  std::optional<std::string> head_request() {
    return engine->host.with([](std::unique_ptr<RunningHost>& slot) -> std::optional<std::string> {
      if (!slot || !slot->state) return std::nullopt;
      std::lock_guard lock(slot->state->lock);
      const auto& queue = slot->state->main.queue;
      if (queue.empty()) return std::nullopt;
      return queue.front().req;
    });
  }
};

// The session pill as it runs: it confirms itself every second while the round lasts.
struct PillConfirming {
  std::atomic<bool> on{true};
  std::thread t;
  PillConfirming(AssistanceApp& app, std::string id)
      : t([this, &app, id = std::move(id)] {
          while (on.load()) {
            (void)assistance_indicator_touch(app, "pill", id);
            std::this_thread::sleep_for(1s);
          }
        }) {}
  ~PillConfirming() {
    on.store(false);
    t.join();
  }
};

using quil_e2e::HelperApp;

// One round up to the helper's request waiting at the receiving side: started, joined by the code,
// claimed, and the request queued. The request's req.
struct Round {
  quil::testing::Xvfb& x;
  ReceivingApp r;
  std::shared_ptr<AssistanceRecord> record;
  std::unique_ptr<HelperApp> helper;
  std::future<tl::expected<std::string, std::string>> joined;

  Round(quil::testing::Xvfb& screen, uint16_t rv_port, uint64_t main_window, uint64_t pill)
      : x(screen), r(rv_port) {
    r.windows->main = main_window;
    r.windows->pill = pill;
  }
  // What the stand-in saw, the join's answer when it has one and the receiving engine's log: shown
  // on a failure.
  std::string log() {
    std::string all;
    if (r.accounts)
      for (const auto& line : r.accounts->assistance().requests()) all += line + "\n";
    if (joined.valid() && joined.wait_for(0s) == std::future_status::ready) {
      auto o = joined.get();
      all += "join: " + (o ? *o : o.error()) + "\n";
    }
    std::ifstream engine_log(r.dir.path / "logs" / "engine.log");
    all += std::string(std::istreambuf_iterator<char>(engine_log), {});
    return all;
  }
  std::optional<std::string> to_request(uint64_t main_window) {
    if (!r.accounts) return std::nullopt;
    if (auto started = assistance_start_local(r.app); !started) return std::nullopt;
    record = assistance_owner_get(*r.engine);
    if (!record || !eventually([&] { return r.code().has_value(); }, 20s)) return std::nullopt;
    helper = std::make_unique<HelperApp>(*r.accounts, main_window);
    if (!helper->client) return std::nullopt;
    joined = helper->join(*r.code());
    if (!eventually([&] { return r.head_request().has_value(); }, 40s)) return std::nullopt;
    return r.head_request();
  }
  uint8_t gate() { return quil::host::gate_state(record->gate); }
  size_t reports() { return r.accounts->assistance().reports(record->id).size(); }
};

#define START_SCREEN(x)                                                      \
  quil::testing::Xvfb x;                                                     \
  QUIL_START_XVFB(x);                                                        \
  ::setenv("DISPLAY", x.display().c_str(), 1); /* the host captures this */ \
  quil_e2e::IndicatorWindow main_window(x.display(), ::getpid());           \
  quil_e2e::IndicatorWindow pill(x.display(), ::getpid());                  \
  ASSERT_NE(main_window.d, nullptr)

TEST_F(InProcessRound, AcceptedHelperSeesTheScreenLeavesAndTheReportGoesOnce) {
  START_SCREEN(x);
  Round round(x, server->port(), main_window.w, pill.w);
  auto req = round.to_request(main_window.w);
  ASSERT_TRUE(req) << round.log();
  EXPECT_EQ(round.gate(), static_cast<uint8_t>(GateState::Claimed));

  std::optional<tl::expected<void, std::string>> answered;
  {
    PillConfirming confirming(*round.r.app, round.record->id);
    answered = answer_helper_if_assistance(round.r.app, *req, true, {"view", "input"}, std::nullopt);
    ASSERT_TRUE(answered);
    ASSERT_TRUE(*answered) << answered->error() << "\n" << round.log();
    {
      std::lock_guard l(round.r.windows->m);
      ASSERT_EQ(round.r.windows->pills.size(), 1u);
      EXPECT_EQ(round.r.windows->pills[0].find("name")->as_string(), "user@example.test");
      EXPECT_TRUE(round.r.windows->pills[0].find("control")->as_bool());
    }
    ASSERT_EQ(round.joined.wait_for(40s), std::future_status::ready);
    auto view = round.joined.get();
    ASSERT_TRUE(view) << view.error();
    // The helper's session came up on the receiving host: the gate let it from ready to admitted.
    ASSERT_TRUE(eventually([&] { return round.gate() == static_cast<uint8_t>(GateState::Admitted); }, 20s));
    // The receiving screen reaches the helper's view as pictures.
    Engine& helper = round.helper->side->engine;
    ASSERT_TRUE(native_place_view(helper, *view, quil::records::Rect{0, 0, 320, 240, {0, 0, 0, 0}}));
    ASSERT_TRUE(eventually([&] {
      auto s = native_session_stats(helper, *view);
      return s && s->frames > 0;
    }, 20s));

    // The helper leaves: the assistance stops.
    auto closed = views_close_wait(helper, *view, std::nullopt, nullptr);
    EXPECT_TRUE(closed) << closed.error();
    ASSERT_TRUE(eventually([&] { return round.gate() == static_cast<uint8_t>(GateState::Ended); }, 20s));
  }
  EXPECT_FALSE(assistance_in_progress(*round.r.engine));

  // The person reports the helper afterwards: stored once; the same report again is the same one,
  // another is refused.
  auto sent = assistance_report(*round.r.app, "main", round.record->id, "bank", "asked for my card");
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_TRUE(sent->find("stored")->as_bool());
  (void)assistance_report(*round.r.app, "main", round.record->id, "bank", "asked for my card");
  auto other = assistance_report(*round.r.app, "main", round.record->id, "police", "");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "report-draft-locked");
  EXPECT_EQ(round.reports(), 1u);
}

TEST_F(InProcessRound, DeclinedHelperIsRefusedTheSessionStopsAndTheReportGoesOnce) {
  START_SCREEN(x);
  Round round(x, server->port(), main_window.w, pill.w);
  auto req = round.to_request(main_window.w);
  ASSERT_TRUE(req) << round.log();

  auto answered = answer_helper_if_assistance(round.r.app, *req, false, {}, AnswerBlock{true, "bank"});
  ASSERT_TRUE(answered);
  ASSERT_TRUE(*answered) << answered->error() << "\n" << round.log();
  EXPECT_TRUE(round.r.windows->pills.empty());
  EXPECT_EQ(round.reports(), 1u);
  EXPECT_TRUE(round.record->report_sent.load());
  // Refused, not blocked: the request leaves the queue and the assistance stops; the helper never
  // got a session.
  ASSERT_EQ(round.joined.wait_for(40s), std::future_status::ready);
  ASSERT_TRUE(eventually([&] { return round.gate() == static_cast<uint8_t>(GateState::Ended); }, 20s));
  EXPECT_FALSE(round.r.head_request());
  EXPECT_TRUE(round.r.engine->host.with([](std::unique_ptr<RunningHost>& slot) { return slot == nullptr; }));
  // The report went with the decline: another one is refused, and the server holds one.
  auto other = assistance_report(*round.r.app, "main", round.record->id, "police", "");
  ASSERT_FALSE(other);
  EXPECT_EQ(round.reports(), 1u);
}

}  // namespace
