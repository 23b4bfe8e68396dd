#include <algorithm>
#include <future>

#include <gtest/gtest.h>

#include "act_fixture.h"
#include "quil/agent/files.h"
#include "quil/base/clock.h"
#include "service_fixture.h"

namespace quil::agent {
namespace {

using namespace std::chrono_literals;

json::Value call(AgentService& s, const CallerInfo& c, const std::string& tool, const char* args = "{}") {
  return tools_dispatch(s, c, tool, json::parse(args).value(), std::make_shared<std::atomic<bool>>(false), nullptr);
}

std::string text_of(const json::Value& r) { return r.find("content")->as_array()[0].find("text")->as_string(); }
std::string code_of(const json::Value& r) {
  auto* sc = r.find("structuredContent");
  auto* e = sc ? sc->find("error") : nullptr;
  return e ? e->as_string() : "";
}

// Waits (in real time) until the service has raised `n` approval requests.
void wait_requests(testing::RecordedUi& ui, size_t n) {
  for (int i = 0; i < 2000 && ui.request_count() < n; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_GE(ui.request_count(), n);
}

const CallerInfo kCaller{"claude-code", "2.0", "/usr/bin/bash", std::nullopt, 1, false};

class Dispatch : public ::testing::Test {
protected:
  TestClock clock;
  ScopedClock scoped{clock};
  testing::ServiceFixture f;
  AgentService* s = nullptr;
  void SetUp() override {
    s = &f.make();
    s->set_enabled(true);
    s->set_catalog({{"c1", "Office", "Windows"},
                    {"c2", "Lab", "Linux"},
                    {"c3", "Home", "macOS"},
                    {"c4", "Spare", "Linux"},
                    {"c5", "Kiosk", "Windows"}});
  }
  void approve_for_good() {
    f.ui->auto_answer = Answer::always;
    call(*s, kCaller, "list_computers");
    f.ui->auto_answer.reset();
  }
};

TEST_F(Dispatch, SwitchedOffRefusesEveryToolEvenForAnApprovedClient) {
  approve_for_good();
  s->set_enabled(false);
  for (const char* tool : {"list_computers", "act", "open_session", "close_session", "nope"}) {
    auto r = call(*s, kCaller, tool);
    EXPECT_EQ(code_of(r), "disabled") << tool;
    EXPECT_EQ(text_of(r), "disabled: AI agents are turned off in Quilmar; ask the user to turn them on: Settings → AI "
                          "agents («Настройки → ИИ-агенты»)");
  }
  EXPECT_EQ(f.ui->request_count(), 1u);
}

TEST_F(Dispatch, NoAnswerWithinTwentyFiveSecondsThenOnceOnlyOnThatConnection) {
  auto pending = std::async(std::launch::async, [&] { return call(*s, kCaller, "list_computers"); });
  wait_requests(*f.ui, 1);
  clock.advance_ms(24'999);
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  clock.advance_ms(1);
  auto r = pending.get();
  EXPECT_EQ(code_of(r), "not_approved");
  EXPECT_EQ(text_of(r), "not_approved: the user has not answered in Quilmar yet; ask them to allow this client there, "
                        "then call again");
  EXPECT_EQ(f.ui->requests[0].id, "a1");
  EXPECT_EQ(f.ui->requests[0].name, "claude-code");
  EXPECT_EQ(f.ui->requests[0].version, "2.0");
  EXPECT_EQ(f.ui->requests[0].path, "/usr/bin/bash");

  // The late answer still counts: "Only now" for this connection.
  ASSERT_TRUE(s->answer_approval("a1", Answer::once));
  EXPECT_EQ(code_of(call(*s, kCaller, "list_computers")), "");
  EXPECT_EQ(f.ui->request_count(), 1u);

  CallerInfo next = kCaller;
  next.connection = 2;
  auto other = std::async(std::launch::async, [&] { return call(*s, next, "list_computers"); });
  wait_requests(*f.ui, 2);
  EXPECT_EQ(f.ui->requests[1].id, "a2");
  ASSERT_TRUE(s->answer_approval("a2", Answer::deny));
  r = other.get();
  EXPECT_EQ(text_of(r), "not_approved: the user did not allow this client in Quilmar");
  EXPECT_FALSE(s->answer_approval("a9", Answer::always));
}

TEST_F(Dispatch, AnAnswerIsAppliedOnceAndLeavesThePendingList) {
  auto pending = std::async(std::launch::async, [&] { return call(*s, kCaller, "list_computers"); });
  wait_requests(*f.ui, 1);
  EXPECT_EQ(s->pending_approvals(), (std::vector<std::string>{"a1"}));
  ASSERT_TRUE(s->answer_approval("a1", Answer::once));
  EXPECT_EQ(code_of(pending.get()), "");
  EXPECT_TRUE(s->pending_approvals().empty());
  // A second answer to the same request (a double click, a second window) changes nothing.
  EXPECT_FALSE(s->answer_approval("a1", Answer::always));
  EXPECT_TRUE(s->policy().clients.empty());
  CallerInfo next = kCaller;
  next.connection = 2;
  EXPECT_FALSE(s->approved(next));
}

TEST_F(Dispatch, AlwaysLastsAcrossARestart) {
  approve_for_good();
  testing::ServiceFixture& fx = f;
  AgentService again(fx.config());
  EXPECT_TRUE(again.approved(kCaller));
  CallerInfo elsewhere = kCaller;
  elsewhere.path = "/usr/bin/zsh";
  EXPECT_FALSE(again.approved(elsewhere));
}

TEST_F(Dispatch, ListComputersShowsTheAllowedOnesInCatalogueOrder) {
  approve_for_good();
  auto r = call(*s, kCaller, "list_computers");
  EXPECT_FALSE(r.find("isError")->as_bool());
  EXPECT_EQ(text_of(r),
            "No computers yet: the user has to turn on AI access for a computer in Quilmar, in the computer's menu (its "
            "«…» button, «Доступ для ИИ») or in Settings → AI agents («Настройки → ИИ-агенты»).");
  EXPECT_EQ(json::compact_text(*r.find("structuredContent")), R"({"computers":[]})");

  s->set_access("c4", true);
  s->set_access("c2", true);
  r = call(*s, kCaller, "list_computers");
  EXPECT_EQ(text_of(r), "Lab (Linux), id c2\nSpare (Linux), id c4");
  EXPECT_EQ(json::compact_text(*r.find("structuredContent")),
            R"({"computers":[{"id":"c2","name":"Lab","os":"Linux","session":null},)"
            R"({"id":"c4","name":"Spare","os":"Linux","session":null}]})");
}

TEST_F(Dispatch, ListComputersWithoutACatalogueIsSignedOutAfterTenSeconds) {
  testing::ServiceFixture g;
  auto& fresh = g.make();
  fresh.set_enabled(true);
  g.ui->auto_answer = Answer::always;
  auto pending = std::async(std::launch::async, [&] { return call(fresh, kCaller, "list_computers"); });
  for (int i = 0; i < 2000 && fresh.catalog_waiters() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(fresh.catalog_waiters(), 1u);
  clock.advance_ms(9'000);
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  clock.advance_ms(1'000);
  EXPECT_EQ(code_of(pending.get()), "signed_out");

  // A catalogue handed over while a call waits answers it at once.
  pending = std::async(std::launch::async, [&] { return call(fresh, kCaller, "list_computers"); });
  fresh.set_catalog({});
  EXPECT_EQ(code_of(pending.get()), "");
}

TEST_F(Dispatch, RoutesByExactNameAndToolsNotServedYetRefuse) {
  approve_for_good();
  auto r = call(*s, kCaller, "Act");
  EXPECT_EQ(text_of(r), "bad_request: no tool Act");
  // open_session needs the desktop's view operations, which this service was not given.
  for (const char* tool : {"open_session", "act", "upload_files", "download_files"}) {
    r = call(*s, kCaller, tool);
    EXPECT_TRUE(r.find("isError")->as_bool()) << tool;
    EXPECT_EQ(text_of(r), "disabled: AI agents are not supported on this system yet") << tool;
  }
}

TEST_F(Dispatch, ServedToolsGetTheCallAsItCame) {
  ServiceConfig c = f.config();
  std::string seen;
  c.tools.act = [&](const json::Value& args, const CallerInfo& caller, const CancelFlag&, const ProgressReporter* p) {
    seen = json::compact_text(args) + " " + caller.name + (p ? " progress" : "");
    return json::Value("done");
  };
  AgentService svc(c);
  svc.set_enabled(true);
  f.ui->auto_answer = Answer::always;
  f.ui->service = &svc;
  EXPECT_EQ(call(svc, kCaller, "act", R"({"session":"s1"})"), json::Value("done"));
  EXPECT_EQ(seen, R"({"session":"s1"} claude-code)");
}

// The desktop's views as the agent side sees them: the host greets every "agent" hello with "ok"
// through the service's view events, and the view has a frame from the first screenshot on.
struct GreetingHost final : AgentHost {
  AgentService* service = nullptr;
  std::mutex m;
  std::vector<std::string> log;
  void note(std::string line) {
    std::lock_guard lock(m);
    log.push_back(std::move(line));
  }
  bool has(const std::string& line) {
    std::lock_guard lock(m);
    return std::find(log.begin(), log.end(), line) != log.end();
  }
  void send_control(const std::string& s, const std::string& name, const std::string& value) override {
    note("control " + s + " " + name + "=" + value);
    if (name == "agent" && !value.empty() && service) service->view_event(s, "agent-state", "ok");
  }
  void set_agent_marks(const std::string& s, bool shown, bool working) override {
    note("marks " + s + " " + std::to_string(shown) + std::to_string(working));
  }
  void set_view_state(const std::string& s, uint8_t state) override {
    note("state " + s + " " + std::to_string(state));
  }
  std::optional<Picture> screenshot(const std::string&, std::optional<Region>, uint32_t, bool, uint8_t) override {
    return Picture{{0x89, 'P', 'N', 'G'}, "image/png", 1920, 1080, 1366, 768};
  }
  std::optional<Thumbnail> frame_thumbnail(const std::string&, uint32_t) override { return Thumbnail{{7}, 1, 1}; }
  bool busy(const std::string&) override { return false; }
  std::optional<std::string> peer_text(const std::string&) override { return std::nullopt; }
};

// A service with view operations (the fixture's own `s` is not made here).
class Sessions : public Dispatch {
protected:
  std::shared_ptr<GreetingHost> host = std::make_shared<GreetingHost>();
  std::unique_ptr<AgentService> svc;
  void SetUp() override {
    ServiceConfig c = f.config();
    c.host = host;
    // The waits of open_session move the test clock; the "mcp-events" thread runs in real time, so
    // each wait also gives it a moment to apply what the host reported.
    c.sleep = [this](uint64_t us) {
      clock.advance_us(us);
      for (int i = 0; i < 500; ++i) {
        bool pending = false;
        for (const auto& s : svc->registry().all()) {
          std::lock_guard lock(s->info_m);
          pending = pending || !s->agent_state;
        }
        if (!pending) break;
        std::this_thread::sleep_for(1ms);
      }
    };
    svc = std::make_unique<AgentService>(std::move(c));
    host->service = svc.get();
    f.ui->service = svc.get();
    f.ui->auto_answer = Answer::always;
    svc->set_enabled(true);
    svc->set_catalog({{"c1", "Office", "windows"}, {"c2", "Lab", "linux"}});
    svc->set_access("c1", true);
    svc->set_access("c2", true);
  }
  std::shared_ptr<AgentSession> add(const std::string& id, const std::string& computer, bool by_agent,
                                    uint64_t connection = 1) {
    auto& reg = svc->registry();
    auto session = reg.create(SessionInit{id, computer, "Office", "windows", kCaller.name, kCaller.path, connection,
                                          false, by_agent});
    reg.add(session);
    return session;
  }
};

TEST_F(Sessions, OpenListAndCloseGoThroughTheRegistry) {
  f.ui->on_open = [this](uint64_t request, const std::string& computer) {
    svc->open_result(request, open_result::Session{"tab-" + computer, false});
  };
  auto r = call(*svc, kCaller, "open_session", R"({"computer":"office"})");
  ASSERT_EQ(code_of(r), "") << json::compact_text(r);
  EXPECT_EQ(text_of(r),
            "Connected to Office (windows). Session tab-c1. The screenshot below is 1366x768 of 1920x1080; "
            "coordinates are its pixels.");
  EXPECT_EQ(r.find("content")->as_array()[1].find("mimeType")->as_string(), "image/png");
  auto s = svc->registry().find("tab-c1");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->ready);
  EXPECT_TRUE(host->has("marks tab-c1 11"));
  EXPECT_TRUE(host->has("state tab-c1 1"));
  // The approval asked first took request number 1 of the same counter.
  EXPECT_EQ(f.ui->requests[0].id, "a1");
  EXPECT_EQ(f.ui->event_lines()[0], "mcp-open 2 c1 claude-code");
  EXPECT_EQ(f.ui->event_lines()[1], "mcp-session tab-c1 claude-code active");

  // The caller sees its session in the list; another client does not.
  r = call(*svc, kCaller, "list_computers");
  EXPECT_EQ(text_of(r), "Office (windows), id c1, your session tab-c1\nLab (linux), id c2");
  EXPECT_EQ(json::compact_text(*r.find("structuredContent")->find("computers")->as_array()[0].find("session")),
            R"("tab-c1")");
  CallerInfo other = kCaller;
  other.path = "/usr/bin/zsh";
  EXPECT_EQ(text_of(call(*svc, other, "list_computers")), "Office (windows), id c1\nLab (linux), id c2");
  // ... nor may it close it.
  r = call(*svc, other, "close_session", R"({"session":"tab-c1"})");
  EXPECT_EQ(text_of(r), "session_closed: no such session of yours: open_session first");
  EXPECT_TRUE(svc->registry().find("tab-c1"));

  r = call(*svc, kCaller, "close_session", R"({"session":"tab-c1"})");
  EXPECT_FALSE(r.find("isError")->as_bool());
  EXPECT_EQ(text_of(r), "Closed.");
  EXPECT_EQ(json::compact_text(*r.find("structuredContent")), R"({"closed":true})");
  EXPECT_FALSE(svc->registry().find("tab-c1"));
  EXPECT_TRUE(s->closed);
  EXPECT_EQ(f.ui->event_lines().back(), "mcp-close tab-c1");
  EXPECT_TRUE(host->has("marks tab-c1 00"));
  EXPECT_TRUE(host->has("control tab-c1 agent="));
  r = call(*svc, kCaller, "close_session", R"({"session":"tab-c1"})");
  EXPECT_EQ(text_of(r), "session_closed: that session ended: you closed it; call open_session again");
  EXPECT_EQ(code_of(call(*svc, kCaller, "close_session", R"({"nope":1})")), "bad_request");
}

TEST_F(Sessions, ClosingTheUsersTabReleasesItAndKeepsTheTab) {
  add("own", "c2", false);
  auto r = call(*svc, kCaller, "close_session", R"({"session":"own"})");
  EXPECT_EQ(text_of(r), "Released: the user's tab stays.");
  EXPECT_EQ(json::compact_text(*r.find("structuredContent")), R"({"closed":false})");
  EXPECT_EQ(f.ui->event_lines().back(), "mcp-session own - released");
}

TEST_F(Sessions, SwitchingAgentsOffEndsEverySession) {
  add("a", "c1", true);
  add("b", "c2", false);
  add("c", "c3", true);
  svc->set_enabled(false);
  EXPECT_EQ(svc->registry().count(), 0u);
  for (const char* id : {"a", "b", "c"}) {
    EXPECT_EQ(svc->registry().end_reason(id), std::string(kEndAgentsOff)) << id;
    EXPECT_TRUE(host->has(std::string("control ") + id + " agent=")) << id;
  }
  const auto events = f.ui->event_lines();
  EXPECT_EQ(std::count(events.begin(), events.end(), "mcp-close a"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "mcp-close c"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "mcp-session b - released"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "mcp-close b"), 0);
  // Switching on again ends nothing (there is nothing left) and keeps the reasons.
  svc->set_enabled(true);
  EXPECT_EQ(svc->registry().end_reason("b"), std::string(kEndAgentsOff));
}

TEST_F(Sessions, TheSweepReadsTheConnectionsThePipeReports) {
  add("kept", "c1", false, 7);
  add("gone", "c2", false, 8);
  svc->connection_present(7);
  svc->connection_present(8);
  svc->connection_departed(8);
  EXPECT_EQ(svc->registry().lost_at(8), svc->departure(8));
  clock.advance_ms(119'000);
  svc->sweep();
  EXPECT_EQ(svc->registry().count(), 2u);
  clock.advance_ms(1'000);
  svc->sweep();
  EXPECT_TRUE(svc->registry().find("kept"));
  EXPECT_FALSE(svc->registry().find("gone"));
  EXPECT_EQ(svc->registry().end_reason("gone"), std::string(kEndBridgeGone));
  // A connection that comes back is no longer counted as lost.
  svc->connection_departed(7);
  svc->connection_present(7);
  EXPECT_FALSE(svc->departure(7));
}

// The act route over a scripted remote screen: the service's waits move the test clock.
class ActRoute : public Dispatch {
protected:
  std::shared_ptr<testing::ScriptedHost> host = std::make_shared<testing::ScriptedHost>(clock);
  std::unique_ptr<AgentService> svc;
  std::shared_ptr<AgentSession> session;
  void SetUp() override {
    ServiceConfig c = f.config();
    c.host = host;
    c.sleep = [this](uint64_t us) { clock.advance_us(us); };
    svc = std::make_unique<AgentService>(std::move(c));
    f.ui->service = svc.get();
    f.ui->auto_answer = Answer::always;
    svc->set_enabled(true);
    session = svc->registry().create(
        SessionInit{"tab-1", "c1", "Office", "windows", kCaller.name, kCaller.path, 1, false, true});
    svc->registry().add(session);
    session->act.geometry = PictureGeometry{1920, 1080, 1920, 1080};
    session->act.reference = host->frame_thumbnail("tab-1", kThumbSide);
  }
  json::Value act(const std::string& actions) {
    return call(*svc, kCaller, "act", (R"({"session":"tab-1","actions":)" + actions + "}").c_str());
  }
  std::vector<std::string> journal() {
    std::vector<std::string> lines;
    for (json::Value& r : svc->journal().read_recent(50)) {
      r.set("t", json::Value("T"));
      lines.push_back(json::compact_text(r));
    }
    return lines;
  }
};

TEST_F(ActRoute, EveryActionOfABatchIsJournaledWithTypedTextMasked) {
  // A running upload of the session is named in the answer.
  svc->transfers()->create("tab-1", true, 3, std::nullopt, TransferState::in_progress, std::nullopt, 1);
  auto r = act(R"([{"action":"type","text":"hunter2","action_summary":"Types the password"},
                   {"action":"left_click","coordinate":[5000,5]},
                   ["key","Return",null,null,null,null,"Sends it"]])");
  ASSERT_TRUE(r.find("isError")->as_bool());
  const uint64_t settled = r.find("structuredContent")->find("results")->as_array()[0].find("settled_ms")->as_u64();
  const auto lines = journal();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"action":"type","args":{"action":"type","action_summary":"Types the password","text":"•••"},)"
                      R"("client":"claude-code","computer":"Office","ms":)" + std::to_string(settled) +
                          R"(,"result":"ok","session":"tab-1","summary":"Types the password","t":"T"})");
  EXPECT_NE(lines[1].find(R"("args":{"action":"left_click","coordinate":[5000,5]})"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(R"("result":"bad_request")"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(R"("args":["key","Return",null,null,null,null,"Sends it"])"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find(R"("result":"not run","session":"tab-1","summary":"Sends it")"), std::string::npos)
      << lines[2];
  EXPECT_EQ(lines[0].find("hunter2"), std::string::npos);
  // The front end sees the agent at work with the batch's last summary, the agent the transfer.
  EXPECT_EQ(f.ui->event_lines().back(), "mcp-session tab-1 claude-code active (Sends it)");
  const auto lines_told = testing::texts(r);
  EXPECT_EQ(std::count_if(lines_told.begin(), lines_told.end(),
                          [](const std::string& t) { return t.starts_with("upload "); }),
            1);

  // With the full journal on, the text is kept; a batch without summaries raises none.
  svc->set_full_log(true);
  act(R"([{"action":"type","text":"visible"}])");
  EXPECT_NE(journal().back().find(R"("text":"visible")"), std::string::npos) << journal().back();
  EXPECT_EQ(f.ui->event_lines().back(), "mcp-session tab-1 claude-code active (no action)");
}

TEST_F(ActRoute, AHostStopMidBatchEndsTheSessionAfterTheBatch) {
  host->on_input = [this](const InputEvent&, uint64_t) {
    if (host->inputs.size() == 1) svc->registry().host_agent_state(*session, "stopped", svc->registry().next_stamp());
  };
  auto r = act(R"([{"action":"mouse_move","coordinate":[10,10]},{"action":"left_click","coordinate":[20,20]},
                   {"action":"key","text":"Return","action_summary":"Sends it"}])");
  const auto& res = r.find("structuredContent")->find("results")->as_array();
  EXPECT_EQ(json::compact_text(*res[1].find("code")), R"("stopped")");
  EXPECT_EQ(host->inputs.size(), 1u);
  EXPECT_EQ(journal().size(), 3u);
  EXPECT_FALSE(svc->registry().find("tab-1"));
  EXPECT_TRUE(session->closed);
  // The tab stays: the session is shown as stopped, not closed, and never as active again.
  const auto events = f.ui->event_lines();
  EXPECT_EQ(events.back(), "mcp-session tab-1 - stopped");
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.find("active") != std::string::npos; }),
            0);
  EXPECT_EQ(std::count(events.begin(), events.end(), "mcp-close tab-1"), 0);
  EXPECT_EQ(text_of(act(R"([{"action":"wait","duration":0}])")),
            "session_closed: that session ended: the person at the remote computer stopped you; call open_session "
            "again");
}

// The last call counts from the moment the call came, not from when its turn on the session came:
// a call waiting behind a long one keeps the session from going idle.
TEST_F(ActRoute, TheLastCallIsSetBeforeTheBatchWaitsForItsTurn) {
  clock.advance_ms(599'000);
  std::unique_lock busy(session->act_m);  // a long call on the session
  auto waiting = std::async(std::launch::async, [&] { return act(R"([{"action":"wait","duration":0}])"); });
  const uint64_t came = clock.mono_us();
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(session->info_m);
      if (session->last_call_us == came) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  clock.advance_ms(2'000);
  svc->sweep();
  EXPECT_TRUE(svc->registry().find("tab-1"));
  busy.unlock();
  EXPECT_EQ(code_of(waiting.get()), "");
}

}  // namespace
}  // namespace quil::agent
