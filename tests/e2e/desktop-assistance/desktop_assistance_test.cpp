// Remote help end to end. A helper joins by code against an in-process assistance host: the claim
// follower installs the claim in the host's gate and says ready, and the helper's view opens with the
// claimed pairing. And the lease a remote-help session holds on the real tervane-host, driven through the desktop's link:
// prepared with the app's indicator window, kept alive by the link's heartbeats past the worker's
// 6 s without one, and given back; then prepared again, the worker killed and started afresh, and
// the lease end finds through probe and recovery that the new run holds nothing of it.
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>

#include <cstdlib>

#include "in_ci.h"
#include "quil/account/assistance_receiver.h"
#include "quil/account_server/extras.h"
#include "quil/account_server/server.h"
#include "quil/desktop/engine/assistance.h"
#include "quil/desktop/engine/assistance_claim.h"
#include "quil/desktop/engine/assistance_join.h"
#include "quil/desktop/engine/service_assistance.h"
#include "temp_dir.h"
#include "client_fixture.h"
#include "connect_fixture.h"
#include "worker_hosting_harness.h"
// Last: Xlib's macros clash with names in the headers above.
#include "indicator_window.h"

namespace {

using namespace worker_e2e;
using namespace quil::desktop;

class DesktopAssistance : public quil_e2e::RendezvousSuite {};

// The app's windows: the main window and the pill are the given X windows, always on screen.
struct Windows final : AssistanceWindows {
  uint64_t main = 0, pill = 0;
  std::atomic<int> pills_hidden{0};
  bool window_visible(std::string_view label) override { return label == "main" || label == "pill"; }
  std::optional<uint64_t> window_handle(std::string_view label) override {
    if (label == "main") return main;
    if (label == "pill") return pill;
    return std::nullopt;
  }
  void session_pill_hide(std::string_view) override { ++pills_hidden; }
  void main_window_hide() override {}
};

// The receiving app against the account server stand-in (HTTPS with its own CA) and the rendezvous
// program: an Engine, an Account with no one signed in, and the real account requests.
struct ReceivingApp {
  quil::testing::TempDir dir;
  std::unique_ptr<quil::account_server::AccountServer> accounts;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<Account> account;
  std::shared_ptr<Windows> windows = std::make_shared<Windows>();
  AssistanceAppPtr app;

  explicit ReceivingApp(uint16_t rv_port, ServiceLink* link = nullptr) {
    auto s = quil::account_server::AccountServer::start({.ca_file = dir.path / "ca.pem"});
    if (!s) return;
    accounts = std::move(*s);
    ::setenv("QUIL_ACCOUNT_CA_FILE", (dir.path / "ca.pem").c_str(), 1);
    ::setenv("TERVANE_API_URL", accounts->base_url().c_str(), 1);
    ::setenv("TERVANE_RV", ("127.0.0.1:" + std::to_string(rv_port)).c_str(), 1);
    engine = std::make_unique<Engine>(quil::desktop::App{dir.path / "data", dir.path / "logs", "1.0.59", nullptr});
    KeystoreOps quiet{[](std::string_view) { return tl::expected<std::optional<std::string>, std::string>(); },
                      [](std::string_view, std::string_view) { return tl::expected<void, std::string>(); },
                      [](std::string_view) { return tl::expected<void, std::string>(); }};
    account = std::make_unique<Account>(StorageState::awaiting, accounts->base_url(), std::nullopt, nullptr,
                                        AccountSettings{quiet, quil::account::ApiSettings::from_env()});
    app = std::make_shared<AssistanceApp>(AssistanceApp{*engine, *account, assistance_server_real(), windows, link});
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
  bool identity_held() { return account->temporary_identity.lock()->has_value(); }
  size_t key_folders() {
    const auto root = dir.path / "data" / "temporary-assistance";
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec)) return 0;
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(root), {}));
  }
};

// The code the account server gave, once the host that serves the assistance reports itself.
std::optional<std::string> code_shown(AssistanceApp& app) {
  const json::Value s = assistance_status_snapshot(app);
  const json::Value* code = s.find("code");
  if (!code || !code->is_string()) return std::nullopt;
  return code->as_string();
}

TEST_F(DesktopAssistance, InProcessStartShowsTheCodeAndTheStopLeavesNothing) {
  ReceivingApp r(server->port());
  ASSERT_TRUE(r.accounts);
  auto started = assistance_start_local(r.app);
  ASSERT_TRUE(started) << started.error();
  auto record = assistance_owner_get(*r.engine);
  ASSERT_TRUE(record);
  auto code = code_shown(*r.app);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, record->code);
  EXPECT_FALSE(code->empty());
  EXPECT_EQ(r.key_folders(), 1u);
  // Registered at the rendezvous server under a rotating address of the assistance's own key.
  auto host_of = [&] { return *assistance_status_snapshot(*r.app).find("host"); };
  // Online and the address may reach the status in two steps; the address is what a helper's knock needs.
  ASSERT_TRUE(eventually([&] {
    const json::Value h = host_of();
    const json::Value* address = h.is_object() ? h.find("address") : nullptr;
    return h.is_object() && h.find("online")->as_bool() && address && address->is_string() &&
           !address->as_string().empty();
  }, 20s));
  EXPECT_EQ(host_of().find("address_mode")->as_string(), "rotating");

  ASSERT_TRUE(assistance_end(r.app, "main"));
  EXPECT_EQ(r.key_folders(), 0u);
  EXPECT_FALSE(r.identity_held());
  EXPECT_FALSE(assistance_in_progress(*r.engine));
  EXPECT_EQ(r.windows->pills_hidden, 1);
  // Withdrawn at the account server in the background.
  EXPECT_TRUE(eventually([&] { return record->receiver->cancelled->load(); }, 20s));
}

TEST_F(DesktopAssistance, InProcessStopsAtTheStartsCheckPointsLeaveNothingBehind) {
  ReceivingApp r(server->port());
  ASSERT_TRUE(r.accounts);
  // A stop asked for on the main thread, just before the assistance host would start: the record is
  // installed and published by then, the latest point a start can be cancelled at.
  r.app->run_on_main = [&](std::function<void()> job) -> tl::expected<void, std::string> {
    assistance_close_and_stop(r.app);
    job();
    return {};
  };
  auto cancelled = assistance_start_local(r.app);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "assistance-cancelled");
  auto record = assistance_owner_get(*r.engine);
  ASSERT_TRUE(record);
  ASSERT_TRUE(assistance_stop_run(r.app, nullptr, false));
  EXPECT_EQ(r.key_folders(), 0u);
  EXPECT_FALSE(r.identity_held());
  EXPECT_FALSE(assistance_in_progress(*r.engine));
  EXPECT_TRUE(eventually([&] { return record->receiver->cancelled->load(); }, 20s));

  // The next start is not refused and runs to the code.
  r.app->run_on_main = nullptr;
  auto again = assistance_start_local(r.app);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(code_shown(*r.app));
}

Nonce fresh_nonce() {
  Nonce n;
  randombytes_buf(n.data(), n.size());
  return n;
}

// The worker's own view: its run and whether an assistance is active.
struct Probed {
  std::string boot;
  bool active = false;
};
std::optional<Probed> probe(ServiceLink& link) {
  auto data = assistance_result(assistance_service_call(link, assistance_op_probe()));
  if (!data) return std::nullopt;
  return Probed{data->find("worker_boot")->as_string(), data->find("active")->as_bool()};
}

// The app's link to the worker's pipe, once the worker offers remote help on it; null: it never did.
ServiceLink* link_to(Worker& w) {
  LinkOptions o;
  o.pipe = w.run / "host.sock";
  o.log = [](std::string_view) {};
  ServiceLink& link = ServiceLink::create(std::move(o), LinkPurpose::assistance);
  if (::geteuid() != 0) link.test_accept_uid(::geteuid());
  link.start();
  return eventually([&] { return service_assistance_capable(link); }, 30s) ? &link : nullptr;
}

bool prepared(ServiceLink& link, const Nonce& n) {
  std::lock_guard p(link.preparation_lock);
  auto it = link.assistance_sessions.find(n);
  return it != link.assistance_sessions.end() && it->second.lease.has_value();
}

TEST_F(DesktopAssistance, LeaseLivesByHeartbeatsAndEndsEvenAcrossAWorkerRestart) {
  quil::testing::Xvfb x;
  QUIL_START_XVFB(x);
  Worker w;
  w.launch(server->port(), x.display());
  quil_e2e::IndicatorWindow indicator(x.display(), ::getpid());
  ASSERT_NE(indicator.d, nullptr);

  ServiceLink* linked = link_to(w);
  ASSERT_TRUE(linked) << w.log();
  ServiceLink& link = *linked;

  // Prepare, and keep the lease alive for longer than the worker waits for a heartbeat.
  const Nonce first = fresh_nonce();
  auto lease = assistance_service_prepare(link, first, indicator.w);
  ASSERT_TRUE(lease) << lease.error() << "\n" << w.log();
  EXPECT_EQ((*lease)->lease.client_pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ((*lease)->lease.authority_nonce, first);
  EXPECT_TRUE(prepared(link, first));
  service_assistance_spawn(link, *lease);
  // Nothing is to happen: 9 s is half as long again as the worker's heartbeat span (6 s, its own
  // clock), after which a lease without heartbeats is ended; this client sends one every 2 s.
  std::this_thread::sleep_for(9s);
  auto before = probe(link);
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->active) << "the worker ended a lease that had its heartbeats\n" << w.log();

  // End: the worker confirms the very lease; the preparation is forgotten and nothing stays active.
  auto preparation_of = [&](const Nonce& n, const std::shared_ptr<ServiceLease>& held) {
    auto p = std::make_unique<ServicePreparation>();
    p->link = &link;
    p->authority_nonce = n;
    p->service_lease.with([&](auto& slot) { slot = held; });
    return p;
  };
  auto prep_held = preparation_of(first, *lease);
  ServicePreparation& prep = *prep_held;
  auto ended = assistance_lease_end(nullptr, nullptr, prep);
  ASSERT_TRUE(ended) << ended.error() << "\n" << w.log();
  EXPECT_TRUE(prep.ended);
  EXPECT_FALSE((*lease)->heartbeat.load());
  EXPECT_FALSE(prepared(link, first));
  auto after = probe(link);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->active);
  EXPECT_TRUE(assistance_lease_end(nullptr, nullptr, prep));  // again: nothing to do

  // Prepare again, then the worker dies and the service starts it afresh.
  const Nonce second = fresh_nonce();
  auto again = assistance_service_prepare(link, second, indicator.w);
  ASSERT_TRUE(again) << again.error() << "\n" << w.log();
  service_assistance_spawn(link, *again);
  const std::string old_boot = (*again)->lease.worker_boot;
  ::kill(w.pid, SIGKILL);
  ::waitpid(w.pid, nullptr, 0);
  w.pid = w.start();
  ASSERT_TRUE(eventually([&] { auto p = probe(link); return p && p->boot != old_boot; }, 30s)) << w.log();

  // The end cannot be confirmed by a worker that never saw the lease: recovery proves it over.
  auto lost_held = preparation_of(second, *again);
  ServicePreparation& lost = *lost_held;
  auto recovered = assistance_lease_end(nullptr, nullptr, lost);
  ASSERT_TRUE(recovered) << recovered.error() << "\n" << w.log();
  EXPECT_TRUE(lost.ended);
  EXPECT_FALSE(prepared(link, second));
  auto fresh = probe(link);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->active);
}

}  // namespace

namespace {

TEST_F(DesktopAssistance, ThroughTheWorkerStartShowsTheCodeAndTheStopEndsTheLease) {
  quil::testing::Xvfb x;
  QUIL_START_XVFB(x);
  Worker w;
  w.launch(server->port(), x.display());
  quil_e2e::IndicatorWindow main_window(x.display(), ::getpid());
  quil_e2e::IndicatorWindow pill(x.display(), ::getpid());
  ASSERT_NE(main_window.d, nullptr);

  ServiceLink* linked = link_to(w);
  ASSERT_TRUE(linked) << w.log();
  ServiceLink& link = *linked;

  ReceivingApp r(server->port(), &link);
  ASSERT_TRUE(r.accounts);
  r.windows->main = main_window.w;
  r.windows->pill = pill.w;
  auto started = assistance_start_local(r.app);
  ASSERT_TRUE(started) << started.error() << "\n" << w.log();
  auto record = assistance_owner_get(*r.engine);
  ASSERT_TRUE(record && record->service_part);
  // The worker reports the assistance it runs under its own key: the code shows.
  ASSERT_TRUE(eventually([&] { return code_shown(*r.app).has_value(); }, 20s)) << w.log();
  EXPECT_EQ(*code_shown(*r.app), record->code);
  EXPECT_TRUE(assistance_indicator_touch(*r.app, "pill", record->id));
  auto running = probe(link);
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->active);

  ASSERT_TRUE(assistance_end(r.app, "main")) << w.log();
  EXPECT_TRUE(record->service_part->ended.load());
  EXPECT_FALSE(r.identity_held());
  EXPECT_FALSE(assistance_in_progress(*r.engine));
  auto after = probe(link);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->active);
  EXPECT_TRUE(eventually([&] { return record->receiver->cancelled->load(); }, 20s));
}

}  // namespace

namespace {

// A helper's computer: its own Engine and views over a signed-in account client of another account.
struct HelperApp {
  quil::testing::TempDir dir;
  std::unique_ptr<quil::desktop::test::ViewerSide> side;
  std::shared_ptr<quil::account::AccountClient> client;
  std::shared_ptr<quil::desktop::test::StandInAccount> opening = std::make_shared<quil::desktop::test::StandInAccount>();

  HelperApp(quil::account_server::AccountServer& accounts, uint64_t main_window) {
    side = std::make_unique<quil::desktop::test::ViewerSide>(
        quil::desktop::App{dir.path / "data", dir.path / "logs", "1.0.59", nullptr}, main_window);
    auto c = quil::account::client_create(accounts.base_url(), std::make_unique<quil::account::MemorySecretStore>(),
                                          "1.0.59", quil::account::ApiSettings::from_env());
    if (!c) return;
    // The server's account ids are UUIDs, as the receiving side checks the helper's.
    const std::string id = "0d6f3c2a-5b1e-4c8d-9a7f-2e4b6c8d0a1f";
    auto t = accounts.mint(quil::account::device_jwk_thumbprint(*(*c)->api.identity), id);
    auto me = quil::account::client_finish_pending_sign_in(
        **c, quil::account::events_current_generation(**c),
        quil::account::test::tokens_for(id, t.access_token, t.refresh_token));
    if (me) client = *c;
  }
  // The front end's command for the code the helper typed.
  // On the runtime the helper's views live on: a view the join opens outlives the join's answer.
  std::future<tl::expected<std::string, std::string>> join(std::string code) {
    JoinArgs args{"5f0c1a2e-0000-4000-8000-0000000000b1", std::move(code), std::nullopt, [](const json::Value&) {}};
    return side->spawn<tl::expected<std::string, std::string>>(
        [this, args] { return engine_assistance_connect(side->engine, client, opening, args); });
  }
};

// The helper-side and follower requests at the stand-in, as "METHOD last-step".
std::vector<std::string> help_steps(quil::account_server::AccountServer& accounts) {
  std::vector<std::string> out;
  for (const std::string& line : accounts.assistance().requests()) {
    const std::string step = line.substr(line.rfind('/') + 1);
    if (step == "inspect" || step == "claim" || step == "ready") out.push_back(line.substr(0, line.find(' ')) + " " + step);
  }
  return out;
}

// A helper joins the receiving app's assistance by its code (the receiving app started it and runs
// its claim follower): the claim reaches the host's gate, and the helper's view opens with the
// assistance's pairing. The stand-in's log shows the steps in order.
void helper_joins(ReceivingApp& r, uint64_t main_window) {
  auto record = assistance_owner_get(*r.engine);
  ASSERT_TRUE(record);
  ASSERT_TRUE(eventually([&] { return code_shown(*r.app).has_value(); }, 20s));

  HelperApp helper(*r.accounts, main_window);
  ASSERT_TRUE(helper.client);
  // The host's address changes each minute: the join may ask in one and be checked in the next.
  const auto first_minute = unix_minute_of(native_unix_now());
  auto joined = helper.join(*code_shown(*r.app));
  // The follower installs the claim in the assistance host's gate and tells the server.
  // What the stand-in saw, the join's outcome and the status the follower reads: shown on a failure.
  auto log = [&] {
    std::string all;
    for (const auto& line : r.accounts->assistance().requests()) all += line + "\n";
    if (joined.wait_for(0s) == std::future_status::ready) {
      auto o = joined.get();
      all += "join: " + (o ? *o : o.error());
    }
    auto st = claim_server_real()->status(record->receiver);
    all += "\nstatus: " + (st ? st->state + (st->claim ? " with claim" : "") : st.error());
    return all;
  };
  ASSERT_TRUE(eventually([&] { return quil::host::gate_state(record->gate) == uint8_t(quil::host::GateState::Claimed); }, 20s))
      << log();
  const json::Value status = assistance_status_snapshot(*r.app);
  ASSERT_TRUE(status.find("helper")->is_object());
  EXPECT_EQ(status.find("helper")->find("email")->as_string(), "user@example.test");
  ASSERT_EQ(joined.wait_for(30s), std::future_status::ready);
  auto outcome = joined.get();
  // The join went past its readiness wait into the view's opening, with the assistance's pairing:
  // the admission was asked for the assistance host's address of this minute.
  EXPECT_EQ(helper.opening->admissions.load(), 1) << (outcome ? *outcome : outcome.error());
  const std::array<uint8_t, 32> pairing = r.app->server->discovery_secret(record->receiver);
  std::vector<std::string> addresses;  // of each minute the join may have asked in
  for (auto minute = first_minute; minute <= unix_minute_of(native_unix_now()); ++minute) {
    auto address = address_parse_or_derive("", &pairing, minute, 0);
    ASSERT_TRUE(address);
    addresses.push_back(std::to_string(*address));
  }
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), helper.opening->last_host_id), addresses.end())
      << helper.opening->last_host_id;
  auto steps = help_steps(*r.accounts);
  ASSERT_GE(steps.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + 2),
            (std::vector<std::string>{"POST inspect", "POST claim"}));
  EXPECT_NE(std::find(steps.begin(), steps.end(), "POST ready"), steps.end());
  EXPECT_EQ(steps.back(), "GET ready");
}

TEST_F(DesktopAssistance, InProcessAHelperJoinsByCodeAndTheClaimReachesTheHost) {
  quil::testing::Xvfb x;
  QUIL_START_XVFB(x);
  quil_e2e::IndicatorWindow main_window(x.display(), ::getpid());
  ASSERT_NE(main_window.d, nullptr);
  ReceivingApp r(server->port());
  ASSERT_TRUE(r.accounts);
  r.app->claim_follower = assistance_claim_follower(claim_server_real());
  ASSERT_TRUE(assistance_start_local(r.app));
  helper_joins(r, main_window.w);
  ASSERT_TRUE(assistance_end(r.app, "main"));
}

TEST_F(DesktopAssistance, ThroughTheWorkerAHelperJoinsByCodeAndTheWorkerTakesTheClaim) {
  quil::testing::Xvfb x;
  QUIL_START_XVFB(x);
  Worker w;
  w.launch(server->port(), x.display());
  quil_e2e::IndicatorWindow main_window(x.display(), ::getpid());
  quil_e2e::IndicatorWindow pill(x.display(), ::getpid());
  ASSERT_NE(main_window.d, nullptr);
  ServiceLink* linked = link_to(w);
  ASSERT_TRUE(linked) << w.log();
  ReceivingApp r(server->port(), linked);
  ASSERT_TRUE(r.accounts);
  r.windows->main = main_window.w;
  r.windows->pill = pill.w;
  r.app->claim_follower = assistance_claim_follower(claim_server_real());
  auto started = assistance_start_local(r.app);
  ASSERT_TRUE(started) << started.error() << "\n" << w.log();
  helper_joins(r, main_window.w);
  ASSERT_TRUE(assistance_end(r.app, "main")) << w.log();
}

}  // namespace
