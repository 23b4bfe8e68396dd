// The receiving computer's remote-help state: the status the front end reads, the archive kept for
// reports, the native exit, the pill's confirmations and the watchdog under a test clock, and the
// stop of an assistance that no in-process host serves.
#include <gtest/gtest.h>

#include "assistance_fixture.h"
#include "eventually.h"
#include "quil/base/clock.h"
#include "quil/base/json.h"
#include "quil/desktop/engine/assistance_report.h"
#include "quil/desktop/engine/service_assistance.h"

namespace quil::desktop::test {
namespace {

using host::GateState;

constexpr uint64_t kNow = 1'765'000'000;  // wall seconds of the gate steps (before every deadline used)

host::GateClaim gate_claim_of(const host::Claim& c) { return {c.claim_id, c.helper_email, c.viewer_key}; }

// Moves the record's gate forward to `to`, with the helper's claim installed from Claimed on.
void advance_gate(AssistanceRecord& r, GateState to) {
  const host::Claim c = helper_claim(r.id);
  const host::GateClaim g = gate_claim_of(c);
  if (to >= GateState::Claimed && to <= GateState::Admitted) {
    ASSERT_FALSE(host::gate_claim(r.gate, g, kNow));
    r.guest_claim.with([&](auto& slot) { slot = c; });
  }
  if (to >= GateState::Ready && to <= GateState::Admitted) {
    ASSERT_FALSE(host::gate_ready(r.gate, g, kNow));
  }
  if (to == GateState::Admitted) {
    ASSERT_TRUE(host::gate_admit(r.gate, g.viewer_key, g.helper_email, kNow));
  }
  if (to == GateState::Closing) host::gate_close(r.gate);
  if (to == GateState::Ended) host::gate_end(r.gate);
}

json::Value parsed(const std::string& text) { return *json::parse(text); }
// Two JSON texts with the same members (objects compare without their order).
std::string same(const std::string& text) { return json::compact_text(parsed(text)); }

class AssistanceState : public ::testing::Test, public AssistanceFixture {};

TEST_F(AssistanceState, StatusShortFormsWhilePreparingOrIdle) {
  EXPECT_EQ(json::compact_text(assistance_status_snapshot(*assist)), R"({"state":"idle"})");
  engine.local_preparation.with([](auto& p) { p = std::make_shared<LocalPreparation>(); });
  EXPECT_EQ(json::compact_text(assistance_status_snapshot(*assist)), R"({"state":"ending"})");
  // A preparation in progress counts although nothing is current.
  EXPECT_TRUE(assistance_in_progress(engine));
  engine.local_preparation.with([](auto& p) { p.reset(); });
  engine.service_preparation.with([](auto& p) { p = std::make_shared<ServicePreparation>(); });
  EXPECT_EQ(json::compact_text(assistance_status_snapshot(*assist)), R"({"state":"ending"})");
  engine.service_preparation.with([](auto& p) { p.reset(); });
  EXPECT_FALSE(assistance_in_progress(engine));
}

TEST_F(AssistanceState, StatusNamesEachGateStateAndShowsTheCodeOnlyWithAHostWhileInviting) {
  struct Case {
    GateState gate;
    const char* state;
    bool code;
    bool in_progress;
  };
  const Case cases[] = {{GateState::Open, "inviting", true, true},   {GateState::Claimed, "claimed", true, true},
                        {GateState::Ready, "approved", false, true}, {GateState::Admitted, "active", false, true},
                        {GateState::Closing, "ending", false, true},  {GateState::Ended, "ended", false, false}};
  const json::Value host = assistance_stopped_host_status("x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    auto r = record("id-1");
    advance_gate(*r, c.gate);
    make_current(r);
    EXPECT_EQ(assistance_in_progress(engine), c.in_progress);
    const json::Value with_host = assistance_state_json(*r, host);
    EXPECT_EQ(with_host.find("state")->as_string(), c.state);
    EXPECT_EQ(!with_host.find("code")->is_null(), c.code);
    // Without a host status nothing shows the code, and "host" is null.
    const json::Value bare = assistance_state_json(*r, std::nullopt);
    EXPECT_TRUE(bare.find("code")->is_null());
    EXPECT_TRUE(bare.find("host")->is_null());
    EXPECT_EQ(bare.find("id")->as_string(), "id-1");
  }
}

TEST_F(AssistanceState, ReportFieldsFollowTheClaimTheDeadlineAndTheSentMark) {
  auto r = record("id-r");
  json::Value v = assistance_state_json(*r, std::nullopt);
  EXPECT_TRUE(v.find("helper")->is_null());
  EXPECT_FALSE(v.find("report_available")->as_bool());  // no claim: nothing to report

  advance_gate(*r, GateState::Claimed);
  r->report_input.with([](auto& in) { in = ReportInput{std::nullopt, "asked for my bank password"}; });
  r->report_draft.with([](auto& d) { d = std::make_shared<const AssistanceReportDraft>(); });
  v = assistance_state_json(*r, std::nullopt);
  EXPECT_EQ(json::compact_text(*v.find("helper")), same(R"({"email":"helper@example.org","device":"Helper's laptop"})"));
  EXPECT_TRUE(v.find("report_available")->as_bool());  // deadline 0: open
  EXPECT_TRUE(v.find("report_pending")->as_bool());
  EXPECT_EQ(json::compact_text(*v.find("report_draft")), same(R"({"claimed":null,"details":"asked for my bank password"})"));

  r->report_deadline = 1;  // the server said the window closed
  EXPECT_FALSE(assistance_report_available(*r));
  r->report_deadline = 0;
  r->report_sent = true;
  v = assistance_state_json(*r, std::nullopt);
  EXPECT_FALSE(v.find("report_available")->as_bool());
  EXPECT_FALSE(v.find("report_pending")->as_bool());
  EXPECT_TRUE(v.find("report_draft")->is_null());
}

TEST_F(AssistanceState, ArchiveKeepsOneRecordPerIdAndRefusesThe129th) {
  const auto reportable = [&](std::string id) {
    auto r = record(std::move(id));
    advance_gate(*r, GateState::Claimed);
    return r;
  };
  // A record whose window closed is dropped; one that never had a claim is never filed.
  auto closed = reportable("closed");
  engine.assistance_archive.with([&](auto& list) { list.push_back(closed); });
  closed->report_deadline = 1;
  make_current(record("unclaimed"));
  ASSERT_TRUE(assistance_archive_current(engine));
  EXPECT_TRUE(engine.assistance_archive.with([](auto& list) { return list.empty(); }));

  for (int i = 0; i < 128; ++i) {
    make_current(reportable("r" + std::to_string(i)));
    ASSERT_TRUE(assistance_archive_current(engine)) << i;
  }
  // The same record again: not added twice.
  ASSERT_TRUE(assistance_archive_current(engine));
  EXPECT_EQ(engine.assistance_archive.with([](auto& list) { return list.size(); }), 128u);

  make_current(reportable("r128"));
  auto full = assistance_archive_current(engine);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "assistance-report-capacity");
  EXPECT_EQ(engine.assistance_archive.with([](auto& list) { return list.size(); }), 128u);
}

TEST_F(AssistanceState, NativeExitWaitSeesAnEndThatCameFirstOrLater) {
  auto r = record("x");
  EXPECT_TRUE(native_exit_wait(*r));  // a new record reads exited
  native_exit_reset(*r);
  native_exit_set_stop_failed(*r);
  auto failed = native_exit_wait(*r);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "assistance-native-stop-failed");
  native_exit_reset(*r);
  std::thread([r] { native_exit_set_ok(*r); }).detach();
  EXPECT_TRUE(native_exit_wait(*r));
}

TEST_F(AssistanceState, EnsureCurrentWantsTheSameRecordStillOpen) {
  auto r = record("same");
  make_current(r);
  EXPECT_TRUE(assistance_ensure_current(engine, *r));
  auto twin = record("same");
  EXPECT_EQ(assistance_ensure_current(engine, *twin).error(), "assistance-stale");
  engine.assistance_stopping = true;
  EXPECT_EQ(assistance_ensure_current(engine, *r).error(), "assistance-stale");
  engine.assistance_stopping = false;
  host::gate_close(r->gate);
  EXPECT_EQ(assistance_ensure_current(engine, *r).error(), "assistance-stale");
}

TEST_F(AssistanceState, IndicatorLeaseIsFreshForLessThanSixWholeSeconds) {
  TestClock clock;
  ScopedClock installed(clock);
  auto r = record("lease");
  EXPECT_FALSE(assistance_indicator_lease_fresh(*r));  // never confirmed
  assistance_indicator_lease_renew(*r);
  clock.advance_ms(5'900);
  EXPECT_TRUE(assistance_indicator_lease_fresh(*r));
  clock.advance_ms(100);
  EXPECT_FALSE(assistance_indicator_lease_fresh(*r));
}

TEST_F(AssistanceState, PillConfirmationsAreTakenOnlyFromTheVisiblePillForTheOpenAssistance) {
  EXPECT_EQ(assistance_indicator_touch(*assist, "pill", "a").error(), "assistance-not-found");
  auto r = record("a");
  make_current(r);
  struct Case {
    const char* window;
    bool visible;
    const char* id;
    GateState gate;
    std::string error;  // empty: renewed
  };
  const Case cases[] = {
      {"main", true, "a", GateState::Open, "assistance-indicator-unavailable"},
      {"pill", false, "a", GateState::Open, "assistance-indicator-unavailable"},
      {"pill", true, "b", GateState::Open, "assistance-stale"},
      {"pill", true, "a", GateState::Closing, "assistance-stale"},
      {"pill", true, "a", GateState::Open, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.id);
    auto fresh = record("a");
    advance_gate(*fresh, c.gate);
    make_current(fresh);
    windows->pill_visible = c.visible;
    auto touched = assistance_indicator_touch(*assist, c.window, c.id);
    EXPECT_EQ(touched ? "" : touched.error(), c.error);
    EXPECT_EQ(assistance_indicator_lease_fresh(*fresh), c.error.empty());
  }
}

TEST_F(AssistanceState, PillBelongsToTheCurrentAssistanceOnly) {
  EXPECT_TRUE(assistance_indicator_current(*assist, std::nullopt, false));
  EXPECT_FALSE(assistance_indicator_current(*assist, std::string("a"), false));
  auto r = record("a");
  make_current(r);
  EXPECT_TRUE(assistance_indicator_current(*assist, std::string("a"), false));
  EXPECT_FALSE(assistance_indicator_current(*assist, std::string("b"), false));
  EXPECT_FALSE(assistance_indicator_current(*assist, std::nullopt, false));  // one runs
  host::gate_end(r->gate);
  EXPECT_TRUE(assistance_indicator_current(*assist, std::string("a"), true));
  EXPECT_TRUE(assistance_indicator_current(*assist, std::nullopt, false));
}

TEST_F(AssistanceState, WatchdogStopsAnAdmittedSessionWhosePillWentQuiet) {
  TestClock clock;
  ScopedClock installed(clock);
  struct Case {
    GateState gate;
    std::optional<uint64_t> renewed_ms_ago;  // none: never
    bool keeps_watching;
    bool stops;
  };
  const Case cases[] = {
      {GateState::Admitted, 5'000, true, false},    {GateState::Admitted, 6'000, false, true},
      {GateState::Admitted, std::nullopt, false, true}, {GateState::Claimed, std::nullopt, true, false},
      {GateState::Ready, 60'000, true, false},       {GateState::Closing, std::nullopt, false, false},
      {GateState::Ended, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.gate));
    auto r = record("w");
    advance_gate(*r, c.gate);
    make_current(r);
    if (c.renewed_ms_ago) {
      assistance_indicator_lease_renew(*r);
      clock.advance_ms(*c.renewed_ms_ago);
    }
    const uint8_t before = host::gate_state(r->gate);
    EXPECT_EQ(assistance_watchdog_check(assist, r), c.keeps_watching);
    if (c.stops) {
      EXPECT_TRUE(quil::testing::eventually(
          [&] { return host::gate_state(r->gate) == static_cast<uint8_t>(GateState::Ended); }));
      EXPECT_FALSE(r->expired.load());  // stopped, not run out
    } else {
      EXPECT_EQ(host::gate_state(r->gate), before);
    }
  }
}

TEST_F(AssistanceState, WatchdogWaitsOneSecondOfTheClockBeforeItsFirstCheck) {
  TestClock clock;
  ScopedClock installed(clock);
  auto r = record("w1");
  advance_gate(*r, GateState::Admitted);  // never confirmed: the first check stops it
  make_current(r);
  std::thread([app = assist, r] { assistance_indicator_watchdog(app, r); }).detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(host::gate_state(r->gate), static_cast<uint8_t>(GateState::Admitted));
  clock.advance_ms(1'000);
  EXPECT_TRUE(quil::testing::eventually(
      [&] { return host::gate_state(r->gate) == static_cast<uint8_t>(GateState::Ended); }));
}

TEST_F(AssistanceState, EngineEndWakesAndJoinsTheWatchdogBeforeItsStateGoes) {
  TestClock clock;
  ScopedClock installed(clock);
  auto ending = std::make_unique<Engine>(app);
  auto flow = std::make_shared<AssistanceApp>(AssistanceApp{*ending, account, server, windows});
  auto r = record("t");
  advance_gate(*r, GateState::Admitted);  // never confirmed: its first check would stop it
  ending->assistance_owner.with([&](auto& owner) { owner = r; });
  assistance_spawn_followers(flow, r);
  ending.reset();  // within the watchdog's first second of the clock
  // The watchdog has let go of the record and of the flow: no thread of it is left to look at them.
  EXPECT_EQ(r.use_count(), 1);
  EXPECT_EQ(flow.use_count(), 1);
  EXPECT_FALSE(flow->tasks->follow([] {}));
  // Its second runs out with no check and no stop: the assistance stays as the engine left it.
  clock.advance_ms(2'000);
  EXPECT_EQ(host::gate_state(r->gate), static_cast<uint8_t>(GateState::Admitted));
  EXPECT_TRUE(event_names().empty());
}

TEST_F(AssistanceState, StopOfAnotherRecordOrInExpiryModeOfAnAdmittedSessionLeavesItRunning) {
  auto r = record("s");
  advance_gate(*r, GateState::Admitted);
  make_current(r);
  ASSERT_TRUE(assistance_stop_run(assist, record("s"), false));  // equal id, another record
  ASSERT_TRUE(assistance_stop_run(assist, r, true));
  EXPECT_EQ(host::gate_state(r->gate), static_cast<uint8_t>(GateState::Admitted));
  EXPECT_TRUE(event_names().empty());

  // Before admission the expiry stop ends it as expired.
  auto waiting = record("e");
  advance_gate(*waiting, GateState::Claimed);
  make_current(waiting);
  ASSERT_TRUE(assistance_stop_run(assist, waiting, true));
  EXPECT_TRUE(waiting->expired.load());
  const json::Value state = parsed(*last_event("assistance-state"));
  EXPECT_EQ(state.find("state")->as_string(), "ended");
  EXPECT_TRUE(state.find("expired")->as_bool());
}

TEST_F(AssistanceState, StopTellsTheFrontEndTheComputerIsNotHostingAndRepeatsOnlyTheAnnouncement) {
  auto r = record("t");
  make_current(r);
  auto ended = assistance_end(assist, "pill");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "assistance-window-refused");
  EXPECT_EQ(host::gate_state(r->gate), static_cast<uint8_t>(GateState::Open));

  ASSERT_TRUE(assistance_end(assist, "main"));
  EXPECT_EQ(same(*last_event("engine-host")),
            same(R"({"assistance_id":"t","address":"","address_mode":"rotating","address_rotates_at":null,)"
                 R"("online":false,"region":null,"rtt_ms":null,"incoming_mode":"on-request","accept_requests":false,)"
                 R"("allow_agents":false,"permissions":{"screen_recording":true,"accessibility":true}})"));
  const json::Value state = parsed(*last_event("assistance-state"));
  EXPECT_EQ(state.find("state")->as_string(), "ended");
  EXPECT_TRUE(state.find("code")->is_null());
  EXPECT_TRUE(state.find("host")->is_null());
  EXPECT_FALSE(assistance_in_progress(engine));

  ASSERT_TRUE(assistance_end(assist, "main"));  // again: the announcement only
  EXPECT_EQ(event_names().size(), 4u);
  EXPECT_EQ(windows->hidden_pills, (std::vector<std::string>{"t", "t"}));
  EXPECT_EQ(windows->main_hidden, 0);
}

TEST_F(AssistanceState, ClosedMainWindowIsHiddenOnceTheStopIsOver) {
  EXPECT_FALSE(assistance_end_on_main_close(assist));  // nothing runs: the window follows its own rule
  auto r = record("m");
  make_current(r);
  EXPECT_TRUE(assistance_end_on_main_close(assist));
  EXPECT_TRUE(quil::testing::eventually([&] { return windows->main_hidden == 1; }));
  EXPECT_TRUE(r->close_requested.load());
  EXPECT_EQ(host::gate_state(r->gate), static_cast<uint8_t>(GateState::Ended));
}

TEST_F(AssistanceState, HelperRequestMatchesOnlyTheClaimedHelperBeforeItsDeadline) {
  TestClock clock;
  ScopedClock installed(clock);
  auto r = record("m1");
  advance_gate(*r, GateState::Claimed);
  const host::Claim c = helper_claim("m1");
  const uint64_t now_ms = wall_us() / 1000;
  const auto request = [&](std::string id, uint64_t deadline, std::string email, bool agent) {
    PendingRequestEntry p;
    p.assistance_id = std::move(id);
    p.deadline_at = deadline;
    p.helper_email = std::move(email);
    p.viewer_key = c.viewer_key;
    p.is_agent = agent;
    return p;
  };
  struct Case {
    const char* what;
    PendingRequestEntry req;
    bool matches;
  };
  const Case cases[] = {
      {"the claimed helper", request("m1", now_ms + 1, c.helper_email, false), true},
      {"deadline this millisecond", request("m1", now_ms, c.helper_email, false), false},
      {"another assistance", request("m2", now_ms + 60'000, c.helper_email, false), false},
      {"another name", request("m1", now_ms + 60'000, "someone@example.org", false), false},
      {"an agent", request("m1", now_ms + 60'000, c.helper_email, true), false},
  };
  for (const Case& k : cases) EXPECT_EQ(assistance_request_matches_claim(*r, k.req), k.matches) << k.what;
  host::gate_close(r->gate);
  EXPECT_FALSE(assistance_request_matches_claim(*r, cases[0].req));
}

TEST_F(AssistanceState, QuittingDuringAnAssistanceExitsOnlyAfterItsStop) {
  std::atomic<int> exits{0};
  assist->exit_app = [&] { ++exits; };
  EXPECT_FALSE(assistance_stop_before_exit(assist));  // nothing runs: the exit goes ahead at once
  auto r = record("q");
  make_current(r);
  EXPECT_TRUE(assistance_stop_before_exit(assist));
  EXPECT_TRUE(quil::testing::eventually([&] { return exits == 1; }));
  EXPECT_EQ(host::gate_state(r->gate), static_cast<uint8_t>(GateState::Ended));
}

}  // namespace
}  // namespace quil::desktop::test
