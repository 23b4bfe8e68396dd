// Live lane requests against the stand-in under a test clock: the bodies as sent, what is sent and
// what is not, a reply that does not come in time, server errors, stale and released leases, and the
// release of a viewer session.
#include <gtest/gtest.h>

#include "live_fixture.h"
#include "quil/account/live.h"
#include "live_stand_in.h"

namespace quil::account {
namespace {

namespace as = account_server;
using test::eventually;
using test::book_key;

using LiveCalls = test::LiveStandIn;

TEST_F(LiveCalls, BodiesAsSentAndALeaseOnTheServer) {
  const std::string id = lease_.lease;
  ASSERT_EQ(put(lease_), "ok");
  EXPECT_EQ(server_->live().last_body(path_), R"({"lease":")" + id + R"("})");
  EXPECT_TRUE(lane().confirmed);
  ASSERT_EQ(put(lease_, true), "ok");  // the holder goes through without waiting
  EXPECT_EQ(server_->live().last_body(path_), R"({"agent":true,"lease":")" + id + R"("})");
  ASSERT_EQ(server_->live().lanes("acct-1").size(), 1u);
  EXPECT_TRUE(server_->live().lanes("acct-1")[0].agent);

  ASSERT_EQ(del(lease_), "ok");
  EXPECT_EQ(server_->live().last_body(path_), R"({"lease":")" + id + R"("})");
  EXPECT_FALSE(lane().lease);
  EXPECT_TRUE(server_->live().lanes("acct-1").empty());
  EXPECT_EQ(sent(), 3u);
}

TEST_F(LiveCalls, NothingIsSentWhenTheServerCannotHoldTheLease) {
  LiveLease other = *live_slot_request(*c_, book_owner_text(*c_), "pc-1");
  ASSERT_EQ(put(other), "ok");
  EXPECT_EQ(del(lease_), "ok");  // not the holder
  EXPECT_EQ(kind(on_loop(live_lane_release_if_held(*c_, lease_))), "ok");
  EXPECT_EQ(*lane().lease, other.lease);
  ASSERT_EQ(del(other), "ok");

  ASSERT_EQ(kind(on_loop(live_lane_claim(*c_, lease_))), "ok");  // held, never confirmed
  EXPECT_EQ(*lane().lease, lease_.lease);
  EXPECT_EQ(del(lease_), "ok");
  EXPECT_FALSE(lane().lease);
  EXPECT_EQ(sent(), 2u);  // the PUT and DELETE of `other` only
}

TEST_F(LiveCalls, AReplyThatDoesNotComeInTimeLeavesTheLaneUncertainForGood) {
  ASSERT_EQ(put(lease_), "ok");
  auto late = held(live_lane_put(*c_, lease_, false));
  clock_.advance_ms(2'000);
  EXPECT_EQ(kind(late.get()), "live-lease-uncertain");
  server_->live().set_hold(false);
  const uint64_t before = sent();
  EXPECT_EQ(put(lease_), "live-lease-uncertain");
  EXPECT_EQ(del(lease_), "live-lease-uncertain");
  EXPECT_EQ(put(*live_slot_request(*c_, book_owner_text(*c_), "pc-1")), "live-lease-uncertain");
  EXPECT_EQ(sent(), before);
  EXPECT_TRUE(lane().uncertain);
}

TEST_F(LiveCalls, ATransportFailureIsUncertainNotNetwork) {
  server_->stop();
  EXPECT_EQ(put(lease_), "live-lease-uncertain");
  EXPECT_TRUE(lane().uncertain);
}

TEST_F(LiveCalls, AServerErrorGivesBackAFreshLaneAndKeepsAConfirmedOne) {
  const as::Fault conflict{.status = 409, .body = R"({"type":"live-lease-conflict"})", .once = true};
  server_->set_fault(path_, conflict);
  EXPECT_EQ(put(lease_), "live-lease-conflict");
  EXPECT_FALSE(lane().lease);
  EXPECT_FALSE(lane().uncertain);

  ASSERT_EQ(put(lease_), "ok");
  server_->set_fault(path_, conflict);
  EXPECT_EQ(put(lease_), "live-lease-conflict");
  EXPECT_EQ(*lane().lease, lease_.lease);
  EXPECT_TRUE(lane().confirmed);
}

TEST_F(LiveCalls, ALeaseOfAnEarlierSignInIsRefusedUnsent) {
  ASSERT_TRUE(client_sign_out_local(*c_));
  const auto t = server_->mint(device_jwk_thumbprint(*c_->api.identity), "acct-1");
  ASSERT_TRUE(client_finish_pending_sign_in(*c_, events_current_generation(*c_),
                                            test::tokens_for("acct-1", t.access_token, t.refresh_token)));
  *c_->book_key.lock() = book_key();
  EXPECT_EQ(put(lease_), "unauthorized");
  EXPECT_EQ(del(lease_), "unauthorized");
  EXPECT_EQ(sent(), 0u);
}

TEST_F(LiveCalls, ALeaseReleasedWhileItWaitedIsCancelled) {
  LiveLease other = *live_slot_request(*c_, book_owner_text(*c_), "pc-1");
  auto first = held(live_lane_put(*c_, other, false));  // its request holds the lane
  auto waiting = loop_.spawn(live_lane_put(*c_, lease_, false));
  auto entry = live_lanes_entry(c_->live_lanes, lease_.slot);
  ASSERT_TRUE(eventually([&] { return entry->request.waiting() == 1; }));
  LiveLeaseGuard(*c_, lease_).release();
  server_->live().set_hold(false);
  EXPECT_EQ(kind(first.get()), "ok");
  EXPECT_EQ(kind(waiting.get()), "cancelled");
  EXPECT_EQ(sent(), 1u);
}

TEST_F(LiveCalls, ASessionReleaseOnlyEverLogsItsOneLine) {
  std::vector<std::string> lines;
  LiveLog log = [&lines](std::string_view l) { lines.emplace_back(l); };
  const std::string id = lease_.lease;

  on_loop(live_session_release(*c_, id, std::nullopt, log));  // not an address-book computer
  on_loop(live_session_release(*c_, id, "pc-1", log));         // the lease holds nothing
  ASSERT_EQ(kind(on_loop(live_lane_claim(*c_, lease_))), "ok");
  on_loop(live_session_release(*c_, id, "pc-1", log));  // held, never confirmed: freed here
  EXPECT_FALSE(lane().lease);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(sent(), 0u);

  ASSERT_EQ(put(lease_), "ok");
  auto late = held(live_session_release(*c_, id, "pc-1", log));
  clock_.advance_ms(2'000);
  late.get();
  EXPECT_EQ(lines, std::vector<std::string>{"live: not released (live-lease-uncertain), it goes by itself"});

  ASSERT_TRUE(client_sign_out_local(*c_));  // the book key goes with the session
  on_loop(live_session_release(*c_, id, "pc-1", log));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "live: not released (device-pending), it goes by itself");
  EXPECT_EQ(sent(), 2u);
}

}  // namespace
}  // namespace quil::account
