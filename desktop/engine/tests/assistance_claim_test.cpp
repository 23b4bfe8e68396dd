// The claim follower's rounds with the account server played by the test: where it installs a claim,
// when it says ready and heartbeats, which answers end it, and its pace on a test clock.
#include <gtest/gtest.h>

#include <thread>

#include "assistance_fixture.h"
#include "quil/base/clock.h"
#include "quil/desktop/engine/assistance_claim.h"
#include "quil/desktop/engine/host_state.h"

namespace quil::desktop {
namespace {

using namespace std::chrono_literals;
using host::GateState;

struct FakeClaims final : ClaimServer {
  std::mutex m;
  ClaimStatus answer{"pending", std::nullopt};
  std::optional<std::string> fail_status;
  int statuses = 0, readies = 0, heartbeats = 0;
  std::vector<std::string> ready_claims;

  tl::expected<ClaimStatus, std::string> status(const Receiver&) override {
    std::lock_guard l(m);
    ++statuses;
    if (fail_status) return tl::unexpected(*fail_status);
    return answer;
  }
  tl::expected<void, std::string> ready(const Receiver&, const host::Claim& claim) override {
    std::lock_guard l(m);
    ++readies;
    ready_claims.push_back(claim.claim_id);
    return {};
  }
  void heartbeat(const Receiver&) override {
    std::lock_guard l(m);
    ++heartbeats;
  }
  int count(int FakeClaims::*which) {
    std::lock_guard l(m);
    return this->*which;
  }
};

struct ClaimFollower : ::testing::Test, test::AssistanceFixture {
  std::shared_ptr<FakeClaims> claims = std::make_shared<FakeClaims>();
  std::shared_ptr<AssistanceRecord> r;
  std::unique_ptr<RunningHost>* hosted = nullptr;

  // A current record with a receiver identity, its expiry `expires_at` (Unix seconds).
  void start(uint64_t expires_at = 4'000'000'000) {
    auto receiver = test::FakeServer::identity(std::array<uint8_t, 32>{1}, std::array<uint8_t, 32>{2});
    ASSERT_TRUE(receiver);
    r = std::make_shared<AssistanceRecord>(std::string(64, 'a'), *receiver, std::array<uint8_t, 32>{2},
                                           AssistanceCreated{"a1", "012345678", expires_at}, std::filesystem::path(),
                                           std::vector<NetworkKey>{});
    make_current(r);
  }
  // An in-process host that serves the record (no native host behind it).
  void host_in_process() {
    auto folder = native_data_dir(app, "host");
    HostState& state = host_state_make(app, *folder, r);
    engine.host.with([&](std::unique_ptr<RunningHost>& slot) {
      slot = std::make_unique<RunningHost>();
      slot->state = &state;
    });
  }
  ~ClaimFollower() {
    engine.host.with([](std::unique_ptr<RunningHost>& slot) { slot.reset(); });
  }
  void claim_shown(std::string claim_id = "c1") {
    host::Claim c = test::helper_claim("a1");
    c.claim_id = std::move(claim_id);
    std::lock_guard l(claims->m);
    claims->answer = ClaimStatus{"claimed", c};
  }
  ClaimRound round() { return assistance_claim_round(assist, r, *claims); }
  bool gate_is(GateState s) { return host::gate_state(r->gate) == static_cast<uint8_t>(s); }
};

TEST_F(ClaimFollower, TheInProcessHostTakesTheClaimAndReadyIsSaidEachRoundUntilTheGateMovesOn) {
  start();
  host_in_process();
  claim_shown();
  EXPECT_EQ(round(), ClaimRound::again);
  EXPECT_TRUE(gate_is(GateState::Claimed));
  EXPECT_TRUE(r->guest_claim.with([](auto& c) { return c && c->claim_id == "c1"; }));
  EXPECT_EQ(claims->count(&FakeClaims::readies), 1);
  // The same claim again: accepted, ready repeated (the last answer may have been lost).
  EXPECT_EQ(round(), ClaimRound::again);
  EXPECT_EQ(claims->count(&FakeClaims::readies), 2);
  // A second helper's claim while the first holds the gate: not installed, no ready for it.
  claim_shown("c2");
  EXPECT_EQ(round(), ClaimRound::again);
  EXPECT_EQ(claims->ready_claims, (std::vector<std::string>{"c1", "c1"}));
  // Once the person accepted (Ready), installation and ready stop; once admitted, heartbeats begin.
  claim_shown("c1");
  ASSERT_FALSE(host::gate_ready(r->gate, {"c1", "helper@example.org", test::helper_claim("a1").viewer_key}, 1));
  EXPECT_EQ(round(), ClaimRound::again);
  EXPECT_EQ(claims->count(&FakeClaims::readies), 2);
  EXPECT_EQ(claims->count(&FakeClaims::heartbeats), 0);
  ASSERT_TRUE(host::gate_admit(r->gate, test::helper_claim("a1").viewer_key, "helper@example.org", 1));
  EXPECT_EQ(round(), ClaimRound::again);
  EXPECT_EQ(claims->count(&FakeClaims::heartbeats), 1);
  // Every round published the state while the record was current.
  EXPECT_TRUE(last_event("assistance-state"));
}

TEST_F(ClaimFollower, NothingIsInstalledWhereNoHostServesTheRecordOrItsIdentityWasWithdrawn) {
  start();
  claim_shown();
  EXPECT_EQ(round(), ClaimRound::again);  // no host at all
  EXPECT_TRUE(gate_is(GateState::Open));
  EXPECT_EQ(claims->count(&FakeClaims::readies), 0);

  host_in_process();
  r->receiver->cancelled->store(true);  // withdrawn: installed, but nothing is said to the server
  EXPECT_EQ(round(), ClaimRound::again);
  EXPECT_TRUE(gate_is(GateState::Claimed));
  EXPECT_EQ(claims->count(&FakeClaims::readies), 0);
  ASSERT_FALSE(host::gate_ready(r->gate, {"c1", "helper@example.org", test::helper_claim("a1").viewer_key}, 1));
  ASSERT_TRUE(host::gate_admit(r->gate, test::helper_claim("a1").viewer_key, "helper@example.org", 1));
  EXPECT_EQ(round(), ClaimRound::again);
  EXPECT_EQ(claims->count(&FakeClaims::heartbeats), 0);
}

TEST_F(ClaimFollower, StopRules) {
  struct Case {
    const char* name;
    std::string state;  // the server's answer; empty: the status read fails
    bool admitted;
    uint64_t expires_at;
    ClaimRound round;
    bool stopped;
  };
  const uint64_t now = wall_us() / 1'000'000;
  const std::vector<Case> cases = {
      {"the server ended it", "ended", false, 4'000'000'000, ClaimRound::done, true},
      {"the server ended it while admitted", "ended", true, 4'000'000'000, ClaimRound::done, true},
      {"expired before admission", "expired", false, 4'000'000'000, ClaimRound::done, true},
      {"expired while admitted goes on", "expired", true, 4'000'000'000, ClaimRound::again, false},
      {"the expiry passed before admission", "pending", false, now, ClaimRound::done, true},
      {"the expiry passed while admitted", "pending", true, now, ClaimRound::again, false},
      {"a failed status read goes on", "", false, 4'000'000'000, ClaimRound::again, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.expires_at);
    {
      std::lock_guard l(claims->m);
      claims->answer = ClaimStatus{c.state, std::nullopt};
      claims->fail_status = c.state.empty() ? std::optional<std::string>("network") : std::nullopt;
    }
    if (c.admitted) {
      host::Claim h = test::helper_claim("a1");
      ASSERT_FALSE(host::gate_claim(r->gate, {h.claim_id, h.helper_email, h.viewer_key}, 1));
      ASSERT_FALSE(host::gate_ready(r->gate, {h.claim_id, h.helper_email, h.viewer_key}, 1));
      ASSERT_TRUE(host::gate_admit(r->gate, h.viewer_key, h.helper_email, 1));
    }
    EXPECT_EQ(round(), c.round);
    assist->tasks->wait_idle();
    // A stop ends the gate; an expiry stop of an admitted session would leave it running.
    EXPECT_EQ(gate_is(GateState::Ended) || gate_is(GateState::Closing), c.stopped);
    (void)assistance_stop_run(assist, nullptr, false);
    assist->tasks->wait_idle();
  }
}

TEST_F(ClaimFollower, ARecordNoLongerCurrentPublishesNothingAndAClosedGateEndsTheFollower) {
  start();
  auto old = r;
  start();  // a newer start replaced it
  r = old;
  EXPECT_EQ(round(), ClaimRound::again);
  EXPECT_FALSE(last_event("assistance-state"));
  host::gate_close(r->gate);
  EXPECT_EQ(round(), ClaimRound::done);
}

TEST_F(ClaimFollower, RoundsComeAtOnceAndThenEveryThreeSecondsOfTheClock) {
  TestClock clock(1'000'000'000, wall_us());
  ScopedClock installed(clock);
  start();
  std::thread follower([&, app = assist, rec = r, server = claims] { assistance_install_claim(app, rec, server); });
  auto settle = [&](int n) {
    for (int i = 0; i < 2000 && claims->count(&FakeClaims::statuses) < n; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // room for a round too many to show
    return claims->count(&FakeClaims::statuses);
  };
  EXPECT_EQ(settle(1), 1);
  clock.advance_ms(2999);
  EXPECT_EQ(settle(1), 1);
  clock.advance_ms(1);
  EXPECT_EQ(settle(2), 2);
  clock.advance_ms(3000);
  EXPECT_EQ(settle(3), 3);
  host::gate_close(r->gate);
  clock.advance_ms(3000);
  follower.join();
  EXPECT_EQ(claims->count(&FakeClaims::statuses), 3);
}

}  // namespace
}  // namespace quil::desktop
