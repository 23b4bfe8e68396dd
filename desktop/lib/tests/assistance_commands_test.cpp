// The remote-help commands through the dispatcher over the engine's remote-help flow: the
// capabilities against the account server stand-in, the start's window rule and busy answer with a
// real in-process host, the end, the pill's confirmations that keep an admitted assistance alive under
// the watchdog, and the pill's check of its session.
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <atomic>
#include <cstdlib>
#include <future>

#include "assistance_commands.h"
#include "assistance_fixture.h"
#include "quil/account_server/server.h"
#include "quil/base/clock.h"
#include "eventually.h"
#include "rendezvous_program.h"

namespace quil::desktop {
namespace {

struct Fixture : test::AssistanceFixture {
  asio::thread_pool pool{2};
  asio::thread_pool blocking{3};
  Dispatcher d{pool.get_executor()};
  std::shared_ptr<AssistanceCommands> c{new AssistanceCommands{engine, {}, blocking.get_executor()}};

  Fixture() {
    c->flow = assist;
    assistance_commands_register(d, c);
  }
  ~Fixture() {
    pool.join();
    blocking.join();
  }

  // Starts a call; its answer as "<ok JSON>" or the error text.
  std::future<std::string> start(std::string name, std::string_view args, std::string window = "main") {
    auto p = std::make_shared<std::promise<std::string>>();
    auto f = p->get_future();
    d.invoke(Invocation{std::move(name), *json::parse(args), std::move(window)}, Responder([p](CommandResult r) {
               p->set_value(r ? "<ok " + json::compact_text(*r) + ">" : r.error().as_string());
             }));
    return f;
  }
  std::string call(std::string name, std::string_view args = "{}", std::string window = "main") {
    auto f = start(std::move(name), args, std::move(window));
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "<no answer>";
    return f.get();
  }
  // A record made current in the gate state given.
  std::shared_ptr<AssistanceRecord> current(std::string id, host::GateState state) {
    auto r = record(std::move(id));
    r->gate.state = state;
    make_current(r);
    return r;
  }
  size_t pills_hidden() {
    std::lock_guard l(windows->m);
    return windows->hidden_pills.size();
  }
};

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(AssistanceCapabilities, AskTheAccountServerAndSayWhatItOffers) {
  quil::testing::TempDir ca_dir;
  account_server::ServerOptions o;
  o.ca_file = ca_dir.path / "ca.pem";
  auto server = account_server::AccountServer::start(o);
  ASSERT_TRUE(server) << server.error();
  Fixture f;
  f.c->ca_file = (ca_dir.path / "ca.pem").string();
  f.c->version = "1.0.59";

  f.c->api_base = [] { return std::optional<std::string>(); };
  EXPECT_EQ(f.call("assistance_capabilities"), R"(<ok {"available":false}>)");
  EXPECT_EQ((*server)->count("/v1/assistance/capabilities"), 0u) << "no address: no request";

  const std::string base = (*server)->base_url();
  f.c->api_base = [base] { return std::optional<std::string>(base + "/"); };
  EXPECT_EQ(f.call("assistance_capabilities"), R"(<ok {"available":true,"ttl_seconds":600}>)");

  struct Case {
    account_server::Fault fault;
    std::string answer;
  };
  const Case cases[] = {
      {{503, R"({"error":"busy"})"}, "unavailable"},
      {{200, R"({"guest_v1":false,"ttl_seconds":300})"}, R"(<ok {"available":false,"ttl_seconds":300}>)"},
      {{200, R"({"guest_v1":"yes","ttl_seconds":300})"}, "network"},
      {{200, "not json"}, "network"},
  };
  for (const Case& c : cases) {
    (*server)->set_fault("/v1/assistance/capabilities", c.fault);
    EXPECT_EQ(f.call("assistance_capabilities"), c.answer) << c.fault.body;
  }
  (*server)->clear_faults();
  (*server)->stop();
  EXPECT_EQ(f.call("assistance_capabilities"), "network");
}

TEST(AssistanceStart, OnlyTheMainWindowStartsAndASecondStartWaitsThenFindsItBusy) {
  quil_e2e::RendezvousProgram rv;
  ASSERT_NE(rv.port(), 0) << "the rendezvous program did not start";
  ::setenv("TERVANE_RV", ("127.0.0.1:" + std::to_string(rv.port())).c_str(), 1);
  Fixture f;
  for (const char* name : {"assistance_start", "assistance_end"})
    for (const char* window : {"incoming", "pill"})
      EXPECT_EQ(f.call(name, "{}", window), "assistance-window-refused") << name << " from " << window;
  EXPECT_EQ(f.call("assistance_status"), R"(<ok {"state":"idle"}>)");

  // The first start holds at the account server until the test lets it go.
  std::promise<void> go;
  auto release = go.get_future().share();
  std::atomic<int> asked{0};
  f.server->on_receiver = [release, &asked] {
    ++asked;
    release.wait();
  };
  auto first = f.start("assistance_start", "{}");
  ASSERT_TRUE(quil::testing::eventually([&] { return asked.load() == 1; })) << "the first holds the start";
  auto second = f.start("assistance_start", "{}");
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "waits for the first";
  EXPECT_EQ(f.call("assistance_status"), R"(<ok {"state":"ending"}>)") << "while the local preparation runs";
  go.set_value();
  const std::string a = first.get();
  EXPECT_TRUE(has(a, R"("state":"inviting")") && has(a, R"("code":"123456781")") && has(a, R"("assistance_id":"a1")"))
      << a << "\n" << f.log();
  EXPECT_EQ(second.get(), "assistance-busy");
  EXPECT_EQ(f.server->created, 1);
  EXPECT_TRUE(has(f.call("assistance_status"), R"("state":"inviting")"));

  // The end button stops it: the pill goes, the status says it ended.
  EXPECT_EQ(f.call("assistance_end"), "<ok null>");
  EXPECT_TRUE(has(f.call("assistance_status"), R"("state":"ended")"));
  EXPECT_EQ(f.pills_hidden(), 1u);
  ::unsetenv("TERVANE_RV");
}

TEST(AssistanceIndicator, ThePillsConfirmationsReachTheLiveAssistanceOnly) {
  Fixture f;
  EXPECT_EQ(f.call("assistance_indicator", R"({"id":"a"})", "main"), "assistance-indicator-unavailable");
  EXPECT_EQ(f.call("assistance_indicator", R"({"id":"a"})", "pill"), "assistance-not-found");
  auto a = f.current("a", host::GateState::Admitted);
  f.windows->pill_visible = false;
  EXPECT_EQ(f.call("assistance_indicator", R"({"id":"a"})", "pill"), "assistance-indicator-unavailable");
  f.windows->pill_visible = true;
  EXPECT_EQ(f.call("assistance_indicator", R"({"id":"b"})", "pill"), "assistance-stale");
  EXPECT_FALSE(assistance_indicator_lease_fresh(*a));
  EXPECT_EQ(f.call("assistance_indicator", R"({"id":"a"})", "pill"), "<ok null>");
  EXPECT_TRUE(assistance_indicator_lease_fresh(*a));
  host::gate_end(a->gate);
  EXPECT_EQ(f.call("assistance_indicator", R"({"id":"a"})", "pill"), "assistance-stale") << "ended";
}

// The watchdog, a second per tick on the test clock, over confirmations sent through the command: an
// admitted assistance whose pill stops confirming is stopped at the sixth second; one whose pill
// confirms every 2 s is not; one that ends meanwhile ends the watch.
TEST(AssistanceIndicator, WatchdogStopsAnAdmittedAssistanceOnceItsLeaseIs6sOld) {
  Fixture f;
  TestClock clock;
  ScopedClock installed(clock);
  struct Case {
    int confirm_every;  // ticks between the pill's confirmations; 0: never again
    int end_at;         // the tick at which the assistance ends; 0: never
    size_t stops;
    int ticks;
  };
  for (const Case& c : {Case{0, 0, 1, 6}, Case{2, 20, 0, 20}, Case{0, 3, 0, 3}}) {
    SCOPED_TRACE(std::to_string(c.confirm_every) + "/" + std::to_string(c.end_at));
    auto a = f.current("a", host::GateState::Admitted);
    ASSERT_EQ(f.call("assistance_indicator", R"({"id":"a"})", "pill"), "<ok null>");
    const size_t hidden = f.pills_hidden();
    int ticks = 0;
    do {
      clock.advance_ms(1000);
      ++ticks;
      if (c.confirm_every && ticks % c.confirm_every == 0) {
        EXPECT_EQ(f.call("assistance_indicator", R"({"id":"a"})", "pill"), "<ok null>");
      }
      if (ticks == c.end_at) host::gate_end(a->gate);
    } while (ticks < 60 && assistance_watchdog_check(f.assist, a));
    f.assist->tasks->wait_idle();
    EXPECT_EQ(f.pills_hidden() - hidden, c.stops);
    EXPECT_EQ(ticks, c.ticks);
  }
}

TEST(AssistanceIndicator, WhichPillMayStandForTheSession) {
  Fixture f;
  const SessionPill::CurrentCheck check = assistance_indicator_check(f.c);
  struct Case {
    std::optional<std::string> id;
    bool ended;
    bool answer;
  };
  // No current assistance: only a pill without an id.
  for (const Case& c : {Case{std::nullopt, false, true}, Case{"a", false, false}, Case{"a", true, false}})
    EXPECT_EQ(check(c.id, c.ended), c.answer);
  auto a = f.current("a", host::GateState::Admitted);
  for (const Case& c : {Case{"a", false, true}, Case{"a", true, false}, Case{"b", false, false},
                        Case{std::nullopt, false, false}})
    EXPECT_EQ(check(c.id, c.ended), c.answer) << c.id.value_or("-") << c.ended;
  host::gate_end(a->gate);
  for (const Case& c : {Case{"a", true, true}, Case{"a", false, false}, Case{std::nullopt, true, true}})
    EXPECT_EQ(check(c.id, c.ended), c.answer) << c.id.value_or("-") << c.ended;
}

}  // namespace quil::desktop
