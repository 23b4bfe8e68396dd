// The tables behind admission requests: the per-address limiter, closed connections, the outcome
// ring, slot choice and eviction, deadlines; and the request description's C layout.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>

#include "harness.h"
#include "requests.h"

namespace {

constexpr uint64_t kSec = 1'000'000;

struct Tables : ::testing::Test {
  std::unique_ptr<kvx::RequestTables> t = std::make_unique<kvx::RequestTables>();
  uint64_t now = 500 * kSec;
};

TEST_F(Tables, LimiterBurstThenTenASecond) {
  const uint32_t a = 0x0a000001, b = 0x0a000002;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(kvx::limiter_take(*t, a, now)) << i;
  EXPECT_FALSE(kvx::limiter_take(*t, a, now));
  EXPECT_TRUE(kvx::limiter_take(*t, b, now));  // another address has its own tokens
  now += kSec;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(kvx::limiter_take(*t, a, now)) << i;
  EXPECT_FALSE(kvx::limiter_take(*t, a, now));
  now += 100 * kSec;  // refills to 20, not beyond
  int taken = 0;
  while (kvx::limiter_take(*t, a, now)) ++taken;
  EXPECT_EQ(taken, 20);
}

TEST_F(Tables, LimiterRecyclesTheLeastRecentlySeen) {
  for (uint32_t i = 0; i < kvx::kLimiterEntries; ++i) {
    for (int j = 0; j < 20; ++j) kvx::limiter_take(*t, 1000 + i, now);
    now += 1;
  }
  // A new address takes the entry of address 1000 (seen least recently); 1000 then starts afresh in
  // the entry of 1001; 1002 keeps its own, empty one.
  EXPECT_TRUE(kvx::limiter_take(*t, 99, now));
  EXPECT_TRUE(kvx::limiter_take(*t, 1000, now));
  EXPECT_FALSE(kvx::limiter_take(*t, 1002, now));
}

TEST_F(Tables, ClosedConnectionsExpire) {
  const uint8_t key[32] = {1};
  EXPECT_EQ(kvx::closed_free_count(*t, now), kvx::kClosedEntries);
  kvx::closed_remember(*t, 77, now + 4 * kSec, key, now);
  EXPECT_TRUE(kvx::closed_holds(*t, 77, now));
  EXPECT_FALSE(kvx::closed_holds(*t, 78, now));
  EXPECT_EQ(kvx::closed_free_count(*t, now), kvx::kClosedEntries - 1);
  now += 4 * kSec;
  EXPECT_FALSE(kvx::closed_holds(*t, 77, now));
  EXPECT_EQ(kvx::closed_free_count(*t, now), kvx::kClosedEntries);

  for (int i = 0; i < kvx::kClosedEntries + 1; ++i) kvx::closed_remember(*t, 100 + i, now + kSec, key, now);
  EXPECT_EQ(kvx::closed_free_count(*t, now), 0);
  EXPECT_FALSE(kvx::closed_holds(*t, 100 + kvx::kClosedEntries, now));  // no free entry: not remembered
}

TEST_F(Tables, OutcomeRingKeepsTheLast32) {
  for (uint64_t id = 1; id <= 40; ++id) kvx::ring_record(*t, id % 8, id, id == 40 ? 9 : 0);
  EXPECT_EQ(kvx::ring_find(*t, 8), nullptr);
  ASSERT_NE(kvx::ring_find(*t, 9), nullptr);
  EXPECT_EQ(kvx::ring_find(*t, 9)->outcome, 1u);
  EXPECT_EQ(kvx::ring_find(*t, 40)->session_id, 9u);
  EXPECT_EQ(kvx::ring_find(*t, 0), nullptr);
}

TEST_F(Tables, RequestIdsWrapToOne) {
  EXPECT_EQ(kvx::request_id_next(*t), 1u);
  t->id_counter = UINT64_MAX - 1;
  EXPECT_EQ(kvx::request_id_next(*t), UINT64_MAX);
  EXPECT_EQ(kvx::request_id_next(*t), 1u);
}

struct Slots : ::testing::Test {
  std::unique_ptr<kvx::RequestSlot[]> s = std::make_unique<kvx::RequestSlot[]>(4);
  void use(int i, uint32_t source, uint64_t hello, bool proven = false, uint64_t id = 0,
           int32_t state = kvx::kStateHandshake) {
    s[i].conn.conn_id = 100 + i;
    s[i].source_key = source;
    s[i].conn.hello_time = hello;
    s[i].proven = proven;
    s[i].request_id = id;
    s[i].conn.state = state;
  }
};

TEST_F(Slots, FreeSlotFirstThenEvictTheCrowdedSource) {
  bool evict = true;
  EXPECT_EQ(kvx::slot_choose(s.get(), 4, &evict), 0);
  EXPECT_FALSE(evict);
  use(0, 1, 10);
  use(1, 2, 5);
  use(2, 2, 20);
  EXPECT_EQ(kvx::slot_choose(s.get(), 4, &evict), 3);
  use(3, 3, 1);
  // Source 2 holds two unsettled slots: its earliest hello goes.
  EXPECT_EQ(kvx::slot_choose(s.get(), 4, &evict), 1);
  EXPECT_TRUE(evict);
  // Proven, numbered or waiting requests are never evicted.
  use(1, 2, 5, true);
  use(2, 2, 20, false, 7, kvx::kStateWaitingPerson);
  EXPECT_EQ(kvx::slot_choose(s.get(), 4, &evict), 3);  // ties of one: the earliest hello
  use(0, 1, 10, true);
  use(3, 3, 1, false, 0, kvx::kStateWaitingPerson);
  EXPECT_EQ(kvx::slot_choose(s.get(), 4, &evict), -1);
  EXPECT_FALSE(evict);

  EXPECT_EQ(kvx::slots_unproven_from(s.get(), 4, 3), 1);
  EXPECT_EQ(kvx::slots_unproven_from(s.get(), 4, 2), 0);
}

TEST_F(Slots, HeadIsTheSmallestRequestId) {
  EXPECT_EQ(kvx::slot_head(s.get(), 4), -1);
  use(0, 1, 0, true, 9);
  use(1, 1, 0, true, 0);
  use(2, 1, 0, true, 4);
  EXPECT_EQ(kvx::slot_head(s.get(), 4), 2);
}

TEST_F(Slots, Deadlines) {
  kvx::RequestSlot& r = s[0];
  const uint64_t hello = 1000 * kSec;
  EXPECT_EQ(kvx::deadline_deciding(hello + 5 * kSec, hello), hello + 65 * kSec);
  EXPECT_EQ(kvx::deadline_deciding(hello + 15 * kSec, hello), hello + 70 * kSec);

  // Held for 240 s, then released: at most 70 s after the hello and 60 s after the confirmation.
  r.conn.hello_time = hello;
  r.confirmed_at = hello + 2 * kSec;
  r.deadline = r.confirmed_at + 240 * kSec;
  EXPECT_EQ(kvx::deadline_released(r), hello + 62 * kSec);
  r.deadline = hello + 30 * kSec;
  EXPECT_EQ(kvx::deadline_released(r), hello + 30 * kSec);

  // Remembered as closed: 75 s from the start (315 s once held), at least 4 s from now.
  r.request_id = 0;
  EXPECT_EQ(kvx::closed_until(r, hello + kSec), hello + 75 * kSec);
  r.request_id = 3;
  r.held = 1;
  EXPECT_EQ(kvx::closed_until(r, hello + kSec), r.confirmed_at + 315 * kSec);
  EXPECT_EQ(kvx::closed_until(r, hello + 400 * kSec), hello + 404 * kSec);

  EXPECT_EQ(kvx::viewer_request_timeout(10), 75 * kSec);
  EXPECT_EQ(kvx::viewer_request_timeout(100), 100 * kSec);
  EXPECT_EQ(kvx::viewer_request_timeout(1000), 315 * kSec);
}

TEST(RequestInfoLayout, MatchesTheCRecord) {
  EXPECT_EQ(sizeof(RequestInfo), 424u);
  EXPECT_EQ(offsetof(RequestInfo, dialed), 416u);
  EXPECT_EQ(sizeof(RequestEntry), 448u);

  kvx::ConnRecord c{};
  c.peer_node_id = 4242;
  std::memcpy(c.peer_name, "viewer-pc", 10);
  std::memset(c.peer_key, 0x11, 32);
  std::strcpy(c.peer_addr_text, "198.51.100.7:5000");
  c.extra_len = 51;
  c.extra_data[50] = 1;
  c.dialed = 123456789;
  RequestInfo info;
  std::memset(&info, 0xee, sizeof info);
  kvx::request_info_fill(&info, c, "042 007", 1);
  EXPECT_EQ(info.viewer_id, 4242u);
  EXPECT_STREQ(info.viewer_name, "viewer-pc");
  char fpr[15];
  kvx::key_fingerprint(c.peer_key, fpr);
  EXPECT_STREQ(info.fingerprint, fpr);
  EXPECT_EQ(std::strlen(info.fingerprint), 14u);
  EXPECT_EQ(info.password_login, 1u);
  EXPECT_STREQ(info.address, "198.51.100.7:5000");
  EXPECT_STREQ(info.code, "042 007");
  EXPECT_EQ(info.viewer_key[31], 0x11);
  EXPECT_EQ(info.extra_len, 51u);
  EXPECT_EQ(info.extra_data[50], 1);
  EXPECT_EQ(info.extra_data[51], 0);  // zeroed past the data
  EXPECT_EQ(info.dialed, 123456789u);
}

}  // namespace
