// The person's answer to the helper of a remote-help session the host worker runs, the worker's end
// played over a socket pair and the account server by the test: an accepted helper is approved, the
// pill shown and confirmed, the worker answered with the signed admission and the gate admitted; a
// decline only tells the worker, stops the session and sends the report asked for; a pill that never
// confirms itself, a request that changed meanwhile and replies that prove nothing refuse the helper.
#include <gtest/gtest.h>

#include "assist_link.h"
#include "assistance_fixture.h"
#include "quil/desktop/engine/assistance_answer.h"

namespace quil::desktop::test {
namespace {

using host::GateState;

std::string request_json(std::string_view worker_generation, uint64_t deadline_ms) {
  const std::string key = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";  // 32 bytes of 1
  return R"({"req":"r1","temporary":true,"helper_verified":true,"viewer_pk":")" + key +
         R"(","helper_email":"h@x","worker_generation":")" + std::string(worker_generation) +
         R"(","assistance_id":"a1","received_at":5,"deadline_at":)" + std::to_string(deadline_ms) + "}";
}

std::string status_with(std::string_view worker_generation) {
  return R"({"t":"status","capabilities":{"assistance_v1":true},"pending_requests":[)" +
         request_json(worker_generation, wall_ms() + 60'000) + "]}";
}

json::Value reply_data(std::string_view req, json::Value code, json::Value epoch) {
  json::Value d = json::Object{};
  d.set("req", req);
  d.set("code", std::move(code));
  d.set("session_epoch", std::move(epoch));
  return d;
}

struct HelperAnswer : AssistLink, AssistanceFixture {
  std::shared_ptr<AssistanceRecord> r;
  std::shared_ptr<ServicePreparation> prep = std::make_shared<ServicePreparation>();
  std::shared_ptr<ServiceLease> lease = std::make_shared<ServiceLease>();
  bool pill_heartbeat = false;

  HelperAnswer() { assist->link = link; }
  ~HelperAnswer() override {
    assist->tasks->wait_idle();
    assist->link = nullptr;
  }

  // The worker announces the helper's request r1; a fresh claimed session runs on a lease of this
  // connection.
  void arm() {
    connect(status_with("w1"));
    ASSERT_TRUE(quil::testing::eventually([&] { return service_pending_request_get(*link, "r1").has_value(); }));
    lease = std::make_shared<ServiceLease>();
    lease->lease.worker_boot = "boot-1";
    lease->lease.lease_id = "l1";
    lease->lease.authority_nonce.fill(2);
    lease->lease.platform = "windows";
    lease->connection_generation = g;
    lease->owned = true;
    prep->link = link;
    prep->ended.store(true);  // the stops leave the lease alone: its end is not what these tests look at
    prep->service_lease.with([&](auto& slot) { slot = lease; });
    r = claimed_record("a1");
    r->service_part = prep;
    make_current(r);
  }
  auto answer_async(bool accept, std::optional<AnswerBlock> block = std::nullopt) {
    return std::async(std::launch::async, [this, accept, block] {
      return answer_helper_through_service(assist, r, "r1", accept, accept ? std::vector<std::string>{"view", "input"}
                                                                           : std::vector<std::string>{},
                                           block);
    });
  }
  // The next line that is not a heartbeat (a heartbeat with the pill's window is noted).
  json::Value next_operation() {
    for (;;) {
      auto l = worker.line();
      if (!l) return json::Value();
      json::Value v = *json::parse(*l);
      if (v.find("t")->as_string() != "assistance_heartbeat") return v;
      if (v.find("indicator_hwnd")->as_u64() == 0x3a00001u) pill_heartbeat = true;
    }
  }
  uint8_t gate() { return host::gate_state(r->gate); }
  bool stopped() {
    return quil::testing::eventually([&] { return gate() == static_cast<uint8_t>(GateState::Ended); });
  }
};

TEST_F(HelperAnswer, AcceptedHelperIsApprovedShownAndAdmittedWithTheReceipt) {
  arm();
  assistance_indicator_lease_renew(*r);  // the pill confirms itself
  auto answered = answer_async(true);
  json::Value op = next_operation();
  ASSERT_EQ(op.find("t")->as_string(), "assistance_answer");
  EXPECT_TRUE(pill_heartbeat);  // the worker heard of the pill before the answer
  EXPECT_EQ(op.find("req")->as_string(), "r1");
  EXPECT_TRUE(op.find("accept")->as_bool());
  EXPECT_EQ(json::compact_text(*op.find("perms")), R"(["view","input"])");
  const json::Value& receipt = *op.find("receipt");
  EXPECT_EQ(json::compact_text(*receipt.find("message")), "[1,2,3]");
  EXPECT_EQ(receipt.find("signature")->as_array().size(), 64u);
  EXPECT_EQ(json::compact_text(*receipt.find("key_id")), "[5,5,5,5,5,5,5,5]");
  EXPECT_EQ(op.find("lease")->find("lease_id")->as_string(), "l1");
  answer(op, reply_data("r1", json::Value(uint64_t{0}), json::Value("+7")));
  auto result = answered.get();
  ASSERT_TRUE(result) << result.error();

  EXPECT_EQ(gate(), static_cast<uint8_t>(GateState::Admitted));
  EXPECT_TRUE(lease->session_expected);
  EXPECT_EQ(server->approved, 1);
  std::lock_guard l(windows->m);
  ASSERT_EQ(windows->shown_pills.size(), 1u);
  const json::Value& pill = windows->shown_pills[0];
  EXPECT_EQ(pill.find("name")->as_string(), "h@x");
  EXPECT_EQ(pill.find("device")->as_string(), "Helper's laptop");
  EXPECT_TRUE(pill.find("control")->as_bool());
  EXPECT_EQ(pill.find("assistanceId")->as_string(), "a1");
  EXPECT_TRUE(pill.find("connecting")->as_bool());
  EXPECT_EQ(pill.find("since")->as_string().size(), 20u);  // 2025-12-06T05:46:40Z
  EXPECT_EQ(windows->main_minimized, 1);
}

TEST_F(HelperAnswer, DeclineTellsTheWorkerOnlyStopsTheSessionAndSendsTheReport) {
  arm();
  auto answered = answer_async(false, AnswerBlock{true, "bank"});
  json::Value op = next_operation();
  ASSERT_EQ(op.find("t")->as_string(), "assistance_answer");
  EXPECT_FALSE(op.find("accept")->as_bool());
  EXPECT_TRUE(op.find("receipt")->is_null());
  answer(op, reply_data("r1", json::Value(uint64_t{1}), json::Value("0")));
  auto result = answered.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(stopped());
  EXPECT_EQ(server->approved, 0);
  EXPECT_TRUE(windows->shown_pills.empty());
  std::lock_guard l(server->reports_m);
  ASSERT_EQ(server->reports.size(), 1u);
  EXPECT_EQ(server->reports[0], (std::pair<std::string, std::string>{"bank", ""}));
  EXPECT_TRUE(r->report_sent.load());
}

TEST_F(HelperAnswer, DeclinedWithAFailingReportFailsAlthoughTheHelperWasDeclined) {
  arm();
  server->fail_report = "network";
  auto answered = answer_async(false, AnswerBlock{true, std::nullopt});
  json::Value op = next_operation();
  answer(op, reply_data("r1", json::Value(uint64_t{1}), json::Value("0")));
  auto result = answered.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "network");
  EXPECT_TRUE(stopped());
}

TEST_F(HelperAnswer, PillThatNeverConfirmsItselfRefusesWithoutTellingTheWorker) {
  arm();
  auto answered = answer_async(true);
  // The indicator wait follows the test clock: a little over 5 s of it.
  ASSERT_TRUE(quil::testing::eventually([&] {
    clock.advance_ms(250);
    return ready(answered);
  }));
  auto result = answered.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "assistance-indicator-unavailable");
  EXPECT_FALSE(worker.line(200));  // no heartbeat, no answer
  EXPECT_TRUE(stopped());
  EXPECT_NE(gate(), static_cast<uint8_t>(GateState::Admitted));
}

TEST_F(HelperAnswer, RequestThatChangedDuringTheApprovalIsStale) {
  arm();
  assistance_indicator_lease_renew(*r);
  server->on_approve = [&] {
    worker.send(status_with("w2"));  // the worker restarted the request meanwhile
    EXPECT_TRUE(quil::testing::eventually([&] {
      auto e = service_pending_request_get(*link, "r1");
      return e && e->worker_generation == "w2";
    }));
  };
  auto result = answer_async(true).get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "request-stale");
  EXPECT_TRUE(stopped());
}

TEST_F(HelperAnswer, AcceptWithoutClaimOrWithAnotherConnectionSendsNothing) {
  arm();
  r->guest_claim.with([](auto& c) { c.reset(); });
  auto result = answer_async(true).get();
  EXPECT_EQ(result.error(), "assistance-not-claimed");
  EXPECT_EQ(server->approved, 0);
  assist->tasks->wait_idle();

  arm();
  assistance_indicator_lease_renew(*r);
  lease->connection_generation = g + 1;  // obtained on another connection
  result = answer_async(true).get();
  EXPECT_EQ(result.error(), "assistance-stale");
  EXPECT_FALSE(worker.line(200));  // neither a heartbeat nor an answer
}

TEST_F(HelperAnswer, RepliesThatDoNotProveTheAnswerRefuseTheHelper) {
  struct Case {
    json::Value data;
    std::optional<std::string> error;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {reply_data("r2", json::Value(uint64_t{0}), json::Value("7")), {}, "assistance-stale"},
      {reply_data("r1", json::Value(uint64_t{0}), json::Value(uint64_t{7})), {}, "assistance-stale"},
      {reply_data("r1", json::Value(1.5), json::Value("7")), {}, "assistance-stale"},
      {reply_data("r1", json::Value(uint64_t{1} << 63), json::Value("7")), {}, "assistance-stale"},
      {reply_data("r1", json::Value(uint64_t{0}), json::Value("18446744073709551616")), {}, "assistance-stale"},
      {reply_data("r1", json::Value(uint64_t{0}), json::Value("0")), {}, "host-activation-failed"},
      {reply_data("r1", json::Value(uint64_t{3}), json::Value("0")), {}, "request-not-head"},
      {json::Value(), std::string("assistance-claimed"), "assistance-claimed"},
      {json::Value(), std::string("Bad Code"), "assistance-stale"},
  };
  for (const Case& c : cases) {
    arm();
    assistance_indicator_lease_renew(*r);
    auto answered = answer_async(true);
    json::Value op = next_operation();
    ASSERT_EQ(op.find("t")->as_string(), "assistance_answer");
    answer(op, c.data.is_null() ? std::nullopt : std::optional<json::Value>(c.data), c.error);
    auto result = answered.get();
    ASSERT_FALSE(result) << json::compact_text(c.data);
    EXPECT_EQ(result.error(), c.expected) << json::compact_text(c.data);
    EXPECT_FALSE(lease->session_expected);
    EXPECT_TRUE(stopped());  // never admitted: the session stops
    assist->tasks->wait_idle();
  }
}

}  // namespace
}  // namespace quil::desktop::test
