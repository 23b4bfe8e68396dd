// A part registered with an endpoint: which hooks run, in which order, and how its deadline bounds
// the network thread's wait. The part (journal_part.h) is a library of its own over korvex/part.h.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "journal_part.h"
#include "korvex/part.h"
#include "net_thread.h"
#include "packet.h"
#include "session.h"

using namespace kvxtest;

namespace {

class Parts : public ::testing::Test {
protected:
  static constexpr uint64_t kConn = 0x5150;
  quil::TestClock clock{7'000'000'000};
  quil::ScopedClock scoped{clock};
  Keys keys;
  TestEndpoint h{1};
  Peer peer{keys, kConn, false};
  const kvx::Addr peer_at = addr("10.0.0.2", 4000);
  Journal j;

  std::vector<std::string> take() {
    auto l = h.lock();
    std::vector<std::string> out;
    out.swap(j.calls);
    return out;
  }
  void tick() {
    auto l = h.lock();
    kvx::net_tick(h.ep, clock_now_us());
  }
  uint64_t wait() {
    auto l = h.lock();
    return kvx::net_wait_us(h.ep);
  }
};

TEST_F(Parts, RegistrationTakesOnlyFreeKinds) {
  j.ep = h.ep;
  Journal other;
  kvx::PartHooks h2 = kJournalHooks;
  ASSERT_EQ(kvx::part_register(h.ep, kJournalHooks, &j), 0);
  EXPECT_EQ(kvx::part_register(h.ep, kJournalHooks, &j), -1) << "registered already";
  const struct {
    uint8_t first, last;
    int rc;
  } cases[] = {
      {41, 42, -1},  // overlaps the first part
      {7, 7, -1},    // the transport's control records
      {12, 20, -1},  // spans the transport's texts and blobs
      {50, 49, -1},  // an empty range
      {0, 0, 0},     // no records at all
  };
  for (const auto& c : cases) {
    h2.first_kind = c.first;
    h2.last_kind = c.last;
    EXPECT_EQ(kvx::part_register(h.ep, h2, &other), c.rc) << int(c.first) << ".." << int(c.last);
  }
  kvx::part_unregister(h.ep, &other);
  kvx::part_unregister(h.ep, &j);
  EXPECT_TRUE(take().empty());
}

// Every endpoint carries the transfer part, which takes the offers' blob kind 5 and is pulled by the
// sending pass: a blob kind is taken once, texts (1) never, and only one part is pulled.
TEST_F(Parts, RegistrationTakesOnlyAFreeBlobKindAndOnePuller) {
  Journal other;
  const struct {
    uint8_t blob_kind;
    bool pulls;
    int rc;
  } cases[] = {
      {5, false, -1},  // the transfer's offers
      {1, false, -1},  // the transport's texts
      {0, true, -1},   // the transfer is pulled already
      {6, false, 0},   // a free kind
  };
  for (const auto& c : cases) {
    kvx::PartHooks hooks = kJournalHooks;
    hooks.blob_kind = c.blob_kind;
    if (c.pulls) {
      hooks.pull_rate = [](void*) { return 1e6; };
      hooks.on_pull = [](void*, uint8_t*, size_t) -> size_t { return 0; };
    }
    EXPECT_EQ(kvx::part_register(h.ep, hooks, &other), c.rc) << int(c.blob_kind) << (c.pulls ? " pulls" : "");
    kvx::part_unregister(h.ep, &other);
  }
}

TEST_F(Parts, HooksRunInOrderAndNothingElse) {
  j.ep = h.ep;
  ASSERT_EQ(kvx::part_register(h.ep, kJournalHooks, &j), 0);
  EXPECT_TRUE(take().empty()) << "registering calls no hook";

  bring_up(h, kConn, peer_at, keys);
  EXPECT_EQ(take(), (std::vector<std::string>{"up"}));

  // Its kinds reach it in order; the transport's own records (a ping here) do not.
  Bytes ping(12, 0);
  Bytes records = record(40, {1, 2, 3});
  for (const Bytes& r : {record(kvx::kRecPing, ping), record(41, {}), record(40, {9})})
    records.insert(records.end(), r.begin(), r.end());
  {
    auto l = h.lock();
    const Bytes dg = peer.next(records);
    kvx::net_on_datagram(h.ep, dg.data(), dg.size(), peer_at, clock_now_us());
  }
  EXPECT_EQ(take(), (std::vector<std::string>{"record 40: 1 2 3", "record 41:", "record 40: 9"}));

  tick();
  EXPECT_EQ(take(), (std::vector<std::string>{"tick"}));

  {
    auto l = h.lock();
    kvx::sess_close(h.ep, kvx::Closer::peer, "gone", clock_now_us());
  }
  EXPECT_EQ(take(), (std::vector<std::string>{"reset", "down"}));

  kvx::part_unregister(h.ep, &j);
  tick();
  {
    auto l = h.lock();
    kvx::sess_close(h.ep, kvx::Closer::local, nullptr, clock_now_us());
  }
  EXPECT_TRUE(take().empty()) << "no hook after unregistering";
}

// An idle host waits a second between rounds; a part's deadline shortens that, never lengthens it.
TEST_F(Parts, TheEarliestDeadlineBoundsTheWait) {
  j.ep = h.ep;
  ASSERT_EQ(wait(), 1'000'000u);
  ASSERT_EQ(kvx::part_register(h.ep, kJournalHooks, &j), 0);
  j.next = clock_now_us() + 300'000;
  tick();
  EXPECT_EQ(wait(), 300'000u);
  clock.advance_ms(100);
  EXPECT_EQ(wait(), 200'000u);
  clock.advance_ms(250);
  EXPECT_EQ(wait(), 0u) << "a deadline passed: a round at once";
  j.next = clock_now_us() + 5'000'000;
  tick();
  EXPECT_EQ(wait(), 1'000'000u) << "the transport's own wait stays the upper bound";
  j.next = 0;
  tick();
  EXPECT_EQ(wait(), 1'000'000u);
  j.next = clock_now_us() + 1000;
  tick();
  kvx::part_unregister(h.ep, &j);
  EXPECT_EQ(wait(), 1'000'000u) << "an unregistered part's deadline is forgotten";
}

// Another thread of a part acts on the session only while it is the one the thread started with.
TEST_F(Parts, ActingOnTheCurrentSessionOnly) {
  bring_up(h, kConn, peer_at, keys);
  const uint64_t id = [&] {
    kvx::PartLock lock(h.ep);
    return kvx::part_session_id(h.ep);
  }();
  ASSERT_NE(id, 0u);
  int ran = 0;
  EXPECT_EQ(kvx::part_act_if_current(h.ep, id + 1, [&] { ++ran; }), -1);
  EXPECT_EQ(kvx::part_act_if_current(h.ep, id, [&] {
              ++ran;
              const uint8_t body = 7;
              EXPECT_EQ(kvx::part_queue_record(h.ep, kvx::PartQueue::urgent, 40, &body, 1, false), 4u);
            }),
            0);
  EXPECT_EQ(ran, 1);
  {
    auto l = h.lock();
    kvx::sess_close(h.ep, kvx::Closer::peer, "gone", clock_now_us());
  }
  EXPECT_EQ(kvx::part_act_if_current(h.ep, id, [&] { ++ran; }), -1);
  EXPECT_EQ(kvx::part_act_if_current(h.ep, 0, [&] { ++ran; }), -1);
  EXPECT_EQ(ran, 1);
}

}  // namespace
