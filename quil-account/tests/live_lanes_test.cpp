// The live lanes table and one lane's acquisition under a test clock: who holds a lane, who waits for
// it and for how long, what the two guards give back, and the lease ids. Nothing here reaches a server.
#include <gtest/gtest.h>

#include "client_fixture.h"
#include "live_fixture.h"
#include "quil/account/live.h"

namespace quil::account {
namespace {

using test::eventually;
using test::finished;

using Acquired = tl::expected<std::optional<LaneHeld>, AccountError>;

LiveLease lease_of(char fill, uint64_t generation = 1) {
  LiveLease l;
  l.owner = "owner";
  l.slot = std::string(64, 'a');
  l.lease = std::string(64, fill);
  l.generation = generation;
  return l;
}

std::string outcome(const Acquired& a) {
  if (!a) return a.error().kind;
  if (!*a) return "not held";
  return (*a)->fresh ? "held fresh" : "held";
}

class LiveLanes : public ::testing::Test {
protected:
  // One acquisition to its end (none of these wait).
  Acquired acquire(const LiveLease& l, bool take) { return loop_.spawn(live_acquire_lease(lane_, l, take)).get(); }
  // The lane held by `l` (confirmed or not), its request lock given back.
  void hold(const LiveLease& l, bool confirmed) {
    ASSERT_EQ(outcome(acquire(l, true)), "held fresh");
    lane_->state.lock()->confirmed = confirmed;
  }
  LaneState state() { return lane_->state.copy(); }

  test::LiveClock clock_;
  test::Loop loop_;
  LiveLanePtr lane_ = std::make_shared<LiveLane>();
};

TEST_F(LiveLanes, WhoGetsTheLaneAtOnce) {
  const LiveLease a = lease_of('a'), b = lease_of('b'), a_later = lease_of('a', 2);
  struct Case {
    const char* name;
    std::optional<bool> held_confirmed;  // the lane held by `a` first (confirmed or not); none: free
    const LiveLease* asker;
    bool take;
    std::string expected;
  };
  const Case cases[] = {
      {"take of a free lane", std::nullopt, &a, true, "held fresh"},
      {"take by the holder", true, &a, true, "held"},
      {"take by the unconfirmed holder", false, &a, true, "held"},
      {"look of a free lane", std::nullopt, &a, false, "not held"},
      {"look by another lease", true, &b, false, "not held"},
      {"look by the same id of another generation", true, &a_later, false, "not held"},
      {"look by the holder", true, &a, false, "held"},
  };
  for (const Case& c : cases) {
    lane_ = std::make_shared<LiveLane>();
    if (c.held_confirmed) hold(a, *c.held_confirmed);
    EXPECT_EQ(outcome(acquire(*c.asker, c.take)), c.expected) << c.name;
    EXPECT_FALSE(lane_->request.held()) << c.name;  // given back with the answer
  }
}

TEST_F(LiveLanes, AnotherLeaseWaitsTwoSecondsForAConfirmedHolder) {
  for (const LiveLease& other : {lease_of('b'), lease_of('a', 2)}) {  // another id; the same id, another generation
    lane_ = std::make_shared<LiveLane>();
    hold(lease_of('a'), true);
    auto waiting = loop_.spawn(live_acquire_lease(lane_, other, true));
    ASSERT_TRUE(eventually([&] { return lane_->wake.registered() == 1; }));
    clock_.advance_ms(1'990);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(finished(waiting));
    clock_.advance_ms(20);
    EXPECT_EQ(outcome(waiting.get()), "live-lease-busy");
    EXPECT_EQ(*state().lease, std::string(64, 'a'));
  }
}

TEST_F(LiveLanes, AWaiterGetsTheLaneFreshWhenTheHolderGivesItBackInTime) {
  const LiveLease a = lease_of('a'), b = lease_of('b');
  Acquired first = acquire(a, true);  // a request of `a` under way: its request lock held
  ASSERT_EQ(outcome(first), "held fresh");
  auto waiting = loop_.spawn(live_acquire_lease(lane_, b, true));
  ASSERT_TRUE(eventually([&] { return lane_->request.waiting() == 1; }));
  clock_.advance_ms(1'500);
  {
    LiveLaneGuard ended(lane_, a);  // the request ends unconfirmed
  }
  (*first)->request.release();
  Acquired second = waiting.get();
  EXPECT_EQ(outcome(second), "held fresh");
  EXPECT_EQ(*state().lease, b.lease);
}

TEST_F(LiveLanes, AnUncertainLaneRefusesEveryone) {
  hold(lease_of('a'), true);
  lane_->state.lock()->uncertain = true;
  for (const LiveLease& l : {lease_of('a'), lease_of('b')})
    for (bool take : {true, false}) EXPECT_EQ(outcome(acquire(l, take)), "live-lease-uncertain");
  live_lane_clear(*lane_);
  const LaneState s = state();
  EXPECT_FALSE(s.lease);
  EXPECT_TRUE(s.uncertain);
  EXPECT_EQ(outcome(acquire(lease_of('b'), true)), "live-lease-uncertain");
}

TEST_F(LiveLanes, AReleasedLeaseIsRefusedATakeButMayStillLook) {
  const LiveLease a = lease_of('a');
  a.released->store(true);
  EXPECT_EQ(outcome(acquire(a, true)), "cancelled");
  EXPECT_EQ(outcome(acquire(a, false)), "not held");
  EXPECT_FALSE(state().lease);
  const LiveLease b = lease_of('b');
  hold(b, true);
  b.released->store(true);
  EXPECT_EQ(outcome(acquire(b, false)), "held");
}

TEST_F(LiveLanes, TheLeaseGuardFreesAnUnconfirmedLaneAndKeepsAConfirmedOne) {
  auto cut = test::ClientUnderTest::make();
  ASSERT_TRUE(cut.client);
  AccountClient& c = *cut.client;
  const LiveLease a = lease_of('a'), b = lease_of('b');
  lane_ = live_lanes_entry(c.live_lanes, a.slot);

  hold(a, false);
  auto waiting = loop_.spawn(live_acquire_lease(lane_, b, true));  // `b` waits for the holder
  ASSERT_TRUE(eventually([&] { return lane_->wake.registered() == 1; }));
  LiveLeaseGuard(c, a).release();
  EXPECT_TRUE(a.released->load());
  EXPECT_EQ(outcome(waiting.get()), "held fresh");

  lane_->state.lock()->confirmed = true;  // now `b`'s lease is on the server
  LiveLeaseGuard(c, b).release();
  EXPECT_EQ(*state().lease, b.lease);
  EXPECT_FALSE(state().release_pending);
}

TEST_F(LiveLanes, TheLaneGuardGivesBackOnlyWhatNoAnswerSettled) {
  const LiveLease a = lease_of('a');
  struct Case {
    bool confirmed, uncertain, freed;
  };
  for (const Case& c : {Case{false, false, true}, Case{true, false, false}, Case{false, true, false}}) {
    lane_ = std::make_shared<LiveLane>();
    hold(a, c.confirmed);
    lane_->state.lock()->uncertain = c.uncertain;
    LiveLaneGuard(lane_, a).release();
    EXPECT_EQ(!state().lease, c.freed) << c.confirmed << c.uncertain;
  }
  lane_ = std::make_shared<LiveLane>();
  hold(lease_of('b'), false);
  LiveLaneGuard(lane_, a).release();  // not the holder: nothing changes
  EXPECT_TRUE(state().lease);
}

TEST_F(LiveLanes, TheTableGrowsBySlotAndLeaseIdsAreHex) {
  auto cut = test::ClientUnderTest::make();
  ASSERT_TRUE(cut.client);
  LiveLanePtr first = live_lanes_entry(cut.client->live_lanes, "s1");
  EXPECT_EQ(live_lanes_entry(cut.client->live_lanes, "s1"), first);
  live_lanes_entry(cut.client->live_lanes, "s2");
  LiveLeaseGuard(*cut.client, LiveLease{.slot = "s3"}).release();  // a never-used slot gets its lane too
  EXPECT_EQ(live_lanes_size(cut.client->live_lanes), 3u);

  const std::string id = live_random_hex32();
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(live_random_hex32(), id);
}

}  // namespace
}  // namespace quil::account
