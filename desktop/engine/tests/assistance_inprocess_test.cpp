// The person's answer to the helper of a remote-help session that this process hosts, up to the
// engine's answer: the host lets only the claimed helper knock; the road refuses another request or
// an ordinary viewer without touching the session; an accepted helper is approved and the pill shown,
// and every failure after that stops the session before the engine hears of it; an answer the engine
// could not take closes the gate and sends no report. The session of the host admits the helper
// from ready only, and its end stops the assistance. (The engine's side runs in the end-to-end round.)
#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "assistance_fixture.h"
#include "quil/account_server/host_ticket_issuer.h"
#include "quil/desktop/engine/assistance_answer.h"
#include "quil/desktop/engine/host.h"
#include "quil/desktop/engine/incoming.h"
#include "eventually.h"

namespace quil::desktop::test {
namespace {

using host::GateState;

constexpr uint64_t kDialed = 123456789;

struct TestTime {
  TestClock clock;
  ScopedClock scoped{clock};
};

// A host ticket for `name` and the viewer key of `key_byte`s, agent or not.
std::vector<uint8_t> ticket_for(std::string name, uint8_t key_byte, bool agent = false) {
  account_server::HostTicketOrder o;
  o.nonce.fill(0x5a);
  o.host_id = kDialed;
  o.viewer_pk.fill(key_byte);
  o.flags = agent ? 3 : 2;
  o.account_age_days = 40;
  o.name = std::move(name);
  o.not_before = static_cast<uint32_t>(native_unix_now() - 60);
  o.not_after = static_cast<uint32_t>(native_unix_now() + 600);
  return account_server::host_ticket_issue(o, account_server::test_ticket_signer());
}

// A viewer's request: its key of `key_byte`s, its ticket (none: an ordinary viewer without one).
RequestEntry knock(uint64_t number, uint8_t key_byte, const std::vector<uint8_t>& ticket, uint64_t span_s = 60) {
  RequestEntry r{};
  r.request_id = number;
  r.confirmed_us = clock_now_us();
  r.deadline_us = r.confirmed_us + span_s * 1'000'000;
  std::fill(std::begin(r.info.viewer_key), std::end(r.info.viewer_key), key_byte);
  std::strncpy(r.info.viewer_name, "Helper's laptop", sizeof r.info.viewer_name - 1);
  std::strncpy(r.info.fingerprint, "aaaa-bbbb-cccc", sizeof r.info.fingerprint - 1);
  std::strncpy(r.info.code, "123 456", sizeof r.info.code);
  r.info.dialed = kDialed;
  std::copy(ticket.begin(), ticket.end(), r.info.extra_data);
  r.info.extra_len = static_cast<uint32_t>(ticket.size());
  return r;
}

// The record of the claimed helper (key of 1s, "h@x") current, and the in-process host serving it:
// its state with the ticket keys, in the Engine's host slot without a native host (each refusal
// comes before the engine, and the stops then only clear the queue).
struct InProcessAnswer : TestTime, AssistanceFixture, ::testing::Test {
  std::shared_ptr<AssistanceRecord> r = claimed_record("a1");
  HostState& h = host_state_make(app, *native_data_dir(app, "host"), r);
  std::vector<uint8_t> helper_ticket = ticket_for("h@x", 1);
  std::atomic<int> stops_by_host{0};

  InProcessAnswer() {
    make_current(r);
    host_with_main(h, [](MainState& m) { m.ticket_keys = {account_server::test_ticket_signer().ticket_key()}; });
    engine.host.with([&](std::unique_ptr<RunningHost>& slot) {
      slot = std::make_unique<RunningHost>();
      slot->state = &h;
    });
    r->stop_hook.with([&](std::function<void()>& hook) { hook = [this] { ++stops_by_host; }; });
  }
  ~InProcessAnswer() override {
    assist->tasks->wait_idle();
    engine.host.with([](std::unique_ptr<RunningHost>& slot) { slot.reset(); });
  }
  std::string queue(RequestEntry e) {
    EXPECT_EQ(incoming_publish_request(&h, &e), -1);
    return incoming_req(h.instance, e.request_id);
  }
  std::optional<tl::expected<void, std::string>> answer(const std::string& req, bool accept,
                                                        std::optional<AnswerBlock> block = std::nullopt) {
    return answer_helper_if_assistance(assist, req, accept, {"view", "input"}, block);
  }
  uint8_t gate() { return host::gate_state(r->gate); }
  bool stopped() {
    return quil::testing::eventually([&] { return gate() == static_cast<uint8_t>(GateState::Ended); });
  }
};

TEST_F(InProcessAnswer, TheHostLetsOnlyTheClaimedHelperKnock) {
  {
    std::lock_guard lock(h.native_lock);
    h.native = reinterpret_cast<HostEngine*>(&h);  // compared with null only on these paths
  }
  struct Case {
    const char* what;
    RequestInfo info;
    int want;
  };
  auto info_of = [](RequestEntry e, uint32_t password = 0) {
    e.info.password_login = password;
    return e.info;
  };
  const std::vector<Case> cases = {
      {"the claimed helper", info_of(knock(1, 1, helper_ticket)), 0},
      {"by password", info_of(knock(1, 1, helper_ticket), 1), -1},
      {"without a ticket", info_of(knock(1, 1, {})), -1},
      {"another key", info_of(knock(1, 2, ticket_for("h@x", 2))), -1},
      {"another name", info_of(knock(1, 1, ticket_for("eve@x", 1))), -1},
      {"an agent", info_of(knock(1, 1, ticket_for("h@x", 1, true))), -1},
  };
  for (const Case& c : cases) EXPECT_EQ(incoming_admission(&h, &c.info), c.want) << c.what;
  host::gate_close(r->gate);
  EXPECT_EQ(incoming_admission(&h, &cases[0].info), -1) << "a closed gate";
  std::lock_guard lock(h.native_lock);
  h.native = nullptr;
}

TEST_F(InProcessAnswer, AnotherRequestOrAnOrdinaryViewerIsStaleAndTheSessionStays) {
  const std::string helper = queue(knock(1, 1, helper_ticket));
  const std::string ordinary = queue(knock(2, 9, {}));
  auto behind = answer(ordinary, true);  // not the head
  ASSERT_TRUE(behind);
  EXPECT_EQ(behind->error(), "request-stale");
  incoming_on_gone(&h, 1, 1);  // the helper's request leaves: the ordinary one is the head
  auto plain = answer(ordinary, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->error(), "request-stale");
  auto gone = answer(helper, true);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->error(), "request-stale");
  assist->tasks->wait_idle();
  EXPECT_EQ(gate(), static_cast<uint8_t>(GateState::Claimed));
  EXPECT_EQ(server->approved, 0);
  EXPECT_EQ(assistance_owner_get(engine), r);

  // Without an assistance on the host the ordinary roads answer.
  engine.host.with([](std::unique_ptr<RunningHost>& slot) { slot.reset(); });
  EXPECT_FALSE(answer(helper, true));
}

TEST_F(InProcessAnswer, FailuresAfterTheGateCheckStopTheSessionBeforeTheEngine) {
  struct Case {
    const char* what;
    uint64_t span_s;  // over 60: held, no answering time yet
    std::function<void()> at_approval;
    std::string error;
    int approvals, pills;
  };
  const std::vector<Case> cases = {
      {"held, not yet shown", 240, nullptr, "assistance-stale", 0, 0},
      {"the answering time passes during the approval", 60, [this] { clock.advance_ms(61'000); }, "request-expired", 1,
       0},
      {"the person ends the session while the pill is awaited", 60, [this] { host::gate_close(r->gate); },
       "assistance-cancelled", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    r = claimed_record("a1");
    make_current(r);
    HostState& served = host_state_make(app, *native_data_dir(app, "host"), r);
    host_with_main(served, [](MainState& m) { m.ticket_keys = {account_server::test_ticket_signer().ticket_key()}; });
    engine.host.with([&](std::unique_ptr<RunningHost>& slot) {
      slot = std::make_unique<RunningHost>();
      slot->state = &served;
    });
    server->approved = 0;
    server->on_approve = c.at_approval;
    windows->shown_pills.clear();
    helper_ticket = ticket_for("h@x", 1);
    RequestEntry e = knock(1, 1, helper_ticket, c.span_s);
    ASSERT_EQ(incoming_publish_request(&served, &e), -1);
    auto result = answer_helper_if_assistance(assist, incoming_req(served.instance, 1), true, {"view"}, std::nullopt);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), c.error);
    EXPECT_TRUE(stopped());
    EXPECT_EQ(server->approved, c.approvals);
    EXPECT_EQ(windows->shown_pills.size(), static_cast<size_t>(c.pills));
    assist->tasks->wait_idle();
  }
}

TEST_F(InProcessAnswer, APillThatNeverConfirmsItselfRefusesWithTheHelpersPillShown) {
  const std::string req = queue(knock(1, 1, helper_ticket));
  auto answered = std::async(std::launch::async, [&] { return answer(req, true); });
  // The indicator wait follows the test clock: a little over 5 s of it.
  ASSERT_TRUE(quil::testing::eventually([&] {
    clock.advance_ms(250);
    return answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  auto result = answered.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error(), "assistance-indicator-unavailable");
  EXPECT_TRUE(stopped());
  EXPECT_EQ(server->approved, 1);
  std::lock_guard l(windows->m);
  ASSERT_EQ(windows->shown_pills.size(), 1u);
  const json::Value& pill = windows->shown_pills[0];
  EXPECT_EQ(pill.find("name")->as_string(), "h@x");
  EXPECT_EQ(pill.find("device")->as_string(), "Helper's laptop");
  EXPECT_TRUE(pill.find("control")->as_bool());
  EXPECT_EQ(pill.find("assistanceId")->as_string(), "a1");
}

TEST_F(InProcessAnswer, AnAnswerTheEngineCouldNotTakeClosesTheGateAndSendsNoReport) {
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accept" : "decline with a report");
    r = claimed_record("a1");
    make_current(r);
    HostState& served = host_state_make(app, *native_data_dir(app, "host"), r);
    host_with_main(served, [](MainState& m) { m.ticket_keys = {account_server::test_ticket_signer().ticket_key()}; });
    engine.host.with([&](std::unique_ptr<RunningHost>& slot) {
      slot = std::make_unique<RunningHost>();
      slot->state = &served;  // and no native host: "host-unavailable"
    });
    assistance_indicator_lease_renew(*r);
    RequestEntry e = knock(1, 1, helper_ticket);
    ASSERT_EQ(incoming_publish_request(&served, &e), -1);
    auto result = answer_helper_if_assistance(assist, incoming_req(served.instance, 1), accept, {"view"},
                                              AnswerBlock{true, "bank"});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error(), "host-unavailable");
    EXPECT_TRUE(stopped());
    assist->tasks->wait_idle();
  }
  std::lock_guard l(server->reports_m);
  EXPECT_TRUE(server->reports.empty());
}

// The engine's session callbacks on the host that serves the assistance.
struct HelperSession final : NativeSessionCalls {
  RequestInfo info{};
  int ended = 0;
  bool request_info(RequestInfo& out) override {
    out = info;
    return true;
  }
  uint64_t current_id() override { return 7; }
  bool pair_material(Key32&, Key32&) override { return false; }
  void send_control(const char*, const char*) override {}
  void end_session() override { ++ended; }
  void allow_input_and_clipboard() override {}
};

TEST_F(InProcessAnswer, TheHelpersSessionIsAdmittedFromReadyOnlyAndItsEndStopsTheAssistance) {
  HelperSession s;
  s.info = knock(1, 1, helper_ticket).info;
  // Claimed but not accepted: the session ends and the assistance stops.
  native_session_changed(h, true, &s);
  EXPECT_EQ(s.ended, 1);
  EXPECT_EQ(stops_by_host, 1);
  EXPECT_EQ(gate(), static_cast<uint8_t>(GateState::Claimed));

  // Accepted: ready, then admitted by the session.
  const host::Claim c = *r->guest_claim.with([](auto& slot) { return slot; });
  ASSERT_FALSE(host::gate_ready(r->gate, {c.claim_id, c.helper_email, c.viewer_key}, native_unix_now()));
  HelperSession other;
  other.info = knock(1, 2, ticket_for("h@x", 2)).info;  // another viewer key than the claim's
  native_session_changed(h, true, &other);
  EXPECT_EQ(other.ended, 1);
  EXPECT_EQ(gate(), static_cast<uint8_t>(GateState::Ready));
  native_session_changed(h, true, &s);
  EXPECT_EQ(s.ended, 1);
  EXPECT_EQ(gate(), static_cast<uint8_t>(GateState::Admitted));
  EXPECT_EQ(stops_by_host, 2);

  native_session_changed(h, false, &s);  // the helper left
  EXPECT_EQ(stops_by_host, 3);
  host::gate_close(r->gate);
  native_session_changed(h, false, &s);  // a stop under way: nothing more
  EXPECT_EQ(stops_by_host, 3);
}

}  // namespace
}  // namespace quil::desktop::test
