// The live lease keeper against the stand-in under a test clock: when it sends its first PUT, its
// renewals and agent changes, stop at each phase, a starter that went away, the log of failed renewals
// and a sign-out during the session.
#include <mutex>

#include <gtest/gtest.h>

#include "live_stand_in.h"
#include "quil/account/live_keeper.h"

namespace quil::account {
namespace {

namespace as = account_server;
using test::eventually;
using test::finished;

class LiveKeeper : public test::LiveStandIn {
protected:
  struct Kept {
    LiveStopSender stop;
    LiveAgentSender agent;
    std::optional<LiveStarterReceiver> start;
    std::future<LiveResult> done;
  };
  Kept keep(bool with_starter, bool keep_errors = false, bool agent = false) {
    auto [stop_tx, stop_rx] = live_stop_channel();
    auto [agent_tx, agent_rx] = live_agent_channel(agent);
    std::optional<LiveStarterSender> start_tx;
    std::optional<LiveStarterReceiver> start_rx;
    if (with_starter) {
      auto [tx, rx] = live_starter_channel();
      start_tx.emplace(std::move(tx));
      start_rx.emplace(std::move(rx));
    }
    LiveLog log = [this](std::string_view l) {
      std::lock_guard lk(lines_m_);
      lines_.emplace_back(l);
    };
    auto done = loop_.spawn(live_lease_keep(*c_, lease_, std::move(agent_rx), std::move(stop_rx),
                                            std::move(start_tx), kLiveRequestUs, keep_errors, log));
    return Kept{std::move(stop_tx), std::move(agent_tx), std::move(start_rx), std::move(done)};
  }
  std::string first_outcome(Kept& k) {
    std::optional<LiveResult> r = loop_.spawn(k.start->receive()).get();
    return r ? kind(*r) : "none";
  }
  // Waits until the keeper waits between two renewals, then moves the clock.
  void tick(Kept& k, uint64_t ms) {
    ASSERT_TRUE(eventually([&] { return k.agent.receiver_waiting(); }));
    clock_.advance_ms(ms);
  }
  bool lane_held() { return lane().lease == lease_.lease; }
  std::vector<std::string> lines() {
    std::lock_guard lk(lines_m_);
    return lines_;
  }
  std::string put_body(bool agent) const { return live_lease_body_json(lease_.lease, agent); }

  std::mutex lines_m_;
  std::vector<std::string> lines_;
};

TEST_F(LiveKeeper, WithoutAStarterTheFirstPutWaitsForTheTimerOrAnAgentChange) {
  Kept k = keep(false);
  tick(k, 9'990);
  EXPECT_TRUE(lane_held());  // claimed, nothing sent
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(sent(), 0u);
  clock_.advance_ms(10);
  ASSERT_TRUE(eventually([&] { return server_->live().last_body(path_) == put_body(false); }));

  tick(k, 5'000);
  k.agent.set(true);  // at once, and the 10 s start again
  ASSERT_TRUE(eventually([&] { return server_->live().last_body(path_) == put_body(true); }));
  tick(k, 9'990);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(sent(), 2u);
  clock_.advance_ms(10);
  ASSERT_TRUE(eventually([&] { return sent() == 3; }));

  tick(k, 0);
  k.stop.send();
  EXPECT_EQ(kind(k.done.get()), "ok");
  EXPECT_EQ(sent(), 4u);
  EXPECT_TRUE(server_->live().lanes("acct-1").empty());
  EXPECT_TRUE(k.stop.closed());
  EXPECT_TRUE(k.agent.closed());
}

TEST_F(LiveKeeper, AStarterGetsTheFirstPutWhichNeverCarriesTheAgent) {
  Kept k = keep(true, false, true);  // an agent at work from the start: sent from the first renewal on
  EXPECT_EQ(first_outcome(k), "ok");
  EXPECT_EQ(server_->live().last_body(path_), put_body(false));
  tick(k, 10'000);
  ASSERT_TRUE(eventually([&] { return server_->live().last_body(path_) == put_body(true); }));
  tick(k, 0);
  k.stop = LiveStopSender(nullptr);  // the stop sender going away is a stop too
  EXPECT_EQ(kind(k.done.get()), "ok");
  EXPECT_EQ(sent(), 3u);
  EXPECT_FALSE(lane().lease);
}

TEST_F(LiveKeeper, StopDuringTheFirstPutCancelsTheStarterAndTakesTheLeaseOff) {
  for (bool starter_gone : {false, true}) {
    server_->live().set_hold(true);
    const uint64_t before = sent();
    Kept k = keep(true);
    ASSERT_TRUE(eventually([&] { return sent() == before + 1; }));
    if (starter_gone) {
      k.start.reset();
    } else {
      k.stop.send();
    }
    server_->live().set_hold(false);  // the PUT succeeds after all
    if (!starter_gone) {
      EXPECT_EQ(first_outcome(k), "cancelled");
    }
    EXPECT_EQ(kind(k.done.get()), "ok") << starter_gone;
    EXPECT_EQ(sent(), before + 2) << starter_gone;
    EXPECT_TRUE(server_->live().lanes("acct-1").empty()) << starter_gone;
  }
}

TEST_F(LiveKeeper, StopBeforeTheClaimSendsNothing) {
  LiveLease other = *live_slot_request(*c_, book_owner_text(*c_), "pc-1");
  ASSERT_EQ(put(other), "ok");  // another session's lease holds the lane: the claim waits
  Kept k = keep(true);
  auto entry = live_lanes_entry(c_->live_lanes, lease_.slot);
  ASSERT_TRUE(eventually([&] { return entry->wake.registered() == 1 && k.stop.receiver_waiting(); }));
  k.stop.send();
  EXPECT_EQ(first_outcome(k), "cancelled");
  EXPECT_EQ(kind(k.done.get()), "ok");
  EXPECT_EQ(sent(), 1u);
  EXPECT_EQ(lane().lease, other.lease);
}

TEST_F(LiveKeeper, FailedRenewalsAreLoggedOncePerRunAndKeptWhenAsked) {
  const as::Fault conflict{.status = 409, .body = R"({"type":"live-lease-conflict"})"};
  for (bool keep_errors : {false, true}) {
    lines_.clear();
    const uint64_t first = sent();
    Kept k = keep(false, keep_errors);
    const bool fails[] = {true, true, true, false, true};
    for (size_t i = 0; i < std::size(fails); ++i) {
      if (fails[i]) {
        server_->set_fault(path_, conflict);
      } else {
        server_->clear_faults();
      }
      tick(k, 10'000);
      ASSERT_TRUE(eventually([&] { return sent() == first + i + 1; }));
    }
    server_->clear_faults();
    tick(k, 0);
    k.stop.send();
    const LiveResult r = k.done.get();
    EXPECT_EQ(kind(r), keep_errors ? "live-lease-conflict" : "ok");
    EXPECT_EQ(lines(), std::vector<std::string>(2, "live: not renewed (live-lease-conflict)"));
  }
}

TEST_F(LiveKeeper, ASignOutEndsTheKeeperWithoutSendingAnything) {
  Kept k = keep(false);
  tick(k, 0);
  ASSERT_TRUE(client_sign_out_local(*c_));
  clock_.advance_ms(10'000);
  EXPECT_EQ(kind(k.done.get()), "unauthorized");

  Kept stopped = keep(false);  // a keeper of the old session told to stop
  EXPECT_EQ(kind(stopped.done.get()), "unauthorized");  // the claim refuses the stale lease
  EXPECT_EQ(sent(), 0u);
}

}  // namespace
}  // namespace quil::account
