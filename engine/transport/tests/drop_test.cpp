// KORVEX_DROP is read once per process, so this test has a program of its own.
#include <gtest/gtest.h>

#include <cstdlib>

#include "harness.h"

using namespace kvxtest;

namespace {

const int kDropAll = setenv("KORVEX_DROP", "1", 1);

TEST(KorvexDrop, DropsSessionPacketsButNotHandshakeDatagrams) {
  ASSERT_EQ(kDropAll, 0);
  quil::TestClock clock;
  quil::ScopedClock scoped(clock);
  Keys keys;
  TestEndpoint v(2);
  bring_up(v, 0x51, addr("10.0.0.2", 4000), keys);
  {
    auto l = v.lock();
    for (int i = 0; i < 20; ++i) kvx::sess_queue_record(v.ep, kvx::kQueueUrgent, kvx::kRecText, Bytes(600).data(), 600, 0);
    v.ep->s.pacing.budget = 1e9;
    kvx::sess_pace_send(v.ep, clock_now_us());
  }
  EXPECT_TRUE(v.io->take_sent().empty());
  EXPECT_EQ(v.ep->s.counters.datagrams_sent, 20u);  // counted as sent all the same
  EXPECT_EQ(v.ep->s.next_pn, 20u);

  // The attempt's hellos still leave.
  ConnectRequest r{};
  r.address = 1;
  ASSERT_EQ(ep_connect(v.ep, &r), 0);
  {
    auto l = v.lock();
    v.ep->conn.state = kvx::kStateConnecting;
    v.ep->conn.candidates[0] = addr("10.0.0.3", 7000);
    v.ep->conn.candidate_count = 1;
    kvx::net_tick(v.ep, clock_now_us());
  }
  auto sent = v.io->take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes[0], kvx::kDgHello);
}

}  // namespace
