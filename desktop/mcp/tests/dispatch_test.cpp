#include <future>

#include <gtest/gtest.h>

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
  for (const char* tool : {"open_session", "act", "upload_files", "download_files", "close_session"}) {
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

}  // namespace
}  // namespace quil::agent
