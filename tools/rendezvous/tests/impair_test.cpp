#include <gtest/gtest.h>

#include <algorithm>

#include "quil/rendezvous/impair.h"

using namespace quil::rendezvous;
using quil::net::Addr;

namespace {

const Addr kTo = Addr::v4(127, 0, 0, 1, 9);

std::vector<uint8_t> numbered(uint32_t i, size_t size = 100) {
  std::vector<uint8_t> d(size, 0);
  for (int b = 0; b < 4; ++b) d[static_cast<size_t>(b)] = static_cast<uint8_t>(i >> (8 * b));
  return d;
}

uint32_t number_of(const LinkItem& it) {
  return static_cast<uint32_t>(it.bytes[0] | it.bytes[1] << 8 | it.bytes[2] << 16 | it.bytes[3] << 24);
}

}  // namespace

TEST(ParseImpairment, ReadsEveryFieldAndRefusesNonsense) {
  auto imp = parse_impairment("loss=0.1,delay_ms=20,jitter_ms=5.5,reorder=0.05,reorder_ms=15,dup=0.01,"
                              "rate_kbps=2000,queue_bytes=30000");
  ASSERT_TRUE(imp) << imp.error();
  EXPECT_DOUBLE_EQ(imp->loss, 0.1);
  EXPECT_EQ(imp->delay_us, 20'000u);
  EXPECT_EQ(imp->jitter_us, 5'500u);
  EXPECT_DOUBLE_EQ(imp->reorder, 0.05);
  EXPECT_EQ(imp->reorder_us, 15'000u);
  EXPECT_DOUBLE_EQ(imp->duplicate, 0.01);
  EXPECT_EQ(imp->rate_bps, 2'000'000u);
  EXPECT_EQ(imp->queue_bytes, 30'000u);
  EXPECT_TRUE(imp->active());
  auto none = parse_impairment("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->active());
  for (const char* bad : {"loss", "loss=2", "loss=-0.1", "delay_ms=x", "speed=3", "delay_ms=1 "})
    EXPECT_FALSE(parse_impairment(bad)) << bad;
  // Not numbers, or times, rates and sizes too big to hold.
  for (const char* bad : {"loss=nan", "dup=-nan", "delay_ms=inf", "jitter_ms=infinity", "reorder_ms=1e300",
                          "rate_kbps=1e17", "queue_bytes=1e20"})
    EXPECT_FALSE(parse_impairment(bad)) << bad;
}

TEST(ImpairedLink, LossDelayAndJitterStayWithinTheirBounds) {
  ImpairedLink link(1);
  Impairment imp;
  imp.loss = 0.25;
  imp.delay_us = 30'000;
  imp.jitter_us = 10'000;
  link.set(imp);
  const uint64_t t0 = 1'000'000;
  int kept = 0;
  for (uint32_t i = 0; i < 2000; ++i) kept += link.push(t0, kTo, numbered(i));
  EXPECT_NEAR(kept, 1500, 90);
  EXPECT_EQ(link.stats().lost, 2000u - static_cast<uint64_t>(kept));
  std::vector<LinkItem> out;
  link.pop_due(t0 + 29'999, out);
  EXPECT_TRUE(out.empty());
  EXPECT_GE(link.next_due(), t0 + 30'000);
  link.pop_due(t0 + 40'000, out);
  EXPECT_EQ(static_cast<int>(out.size()), kept);
  EXPECT_EQ(link.held(), 0u);
  EXPECT_EQ(link.next_due(), UINT64_MAX);
}

TEST(ImpairedLink, ReorderingLetsLaterDatagramsOvertakeAndDuplicatesComeTwice) {
  ImpairedLink link(2);
  Impairment imp;
  imp.reorder = 0.3;
  imp.reorder_us = 5'000;
  imp.duplicate = 0.2;
  link.set(imp);
  uint64_t t = 0;
  int copies = 0;
  for (uint32_t i = 0; i < 500; ++i, t += 1'000) copies += link.push(t, kTo, numbered(i));
  std::vector<LinkItem> out;
  link.pop_due(t + 10'000, out);
  ASSERT_EQ(static_cast<int>(out.size()), copies);
  EXPECT_EQ(static_cast<uint64_t>(copies), 500 + link.stats().duplicated);
  EXPECT_NEAR(static_cast<double>(link.stats().duplicated), 100, 30);
  int overtaken = 0;
  for (size_t i = 1; i < out.size(); ++i) overtaken += number_of(out[i]) < number_of(out[i - 1]);
  EXPECT_GT(overtaken, 50);
  EXPECT_NEAR(static_cast<double>(link.stats().reordered), 150, 40);
}

TEST(ImpairedLink, BottleneckPacesAtItsRateAndDropsWhatItsQueueCannotHold) {
  ImpairedLink link(3);
  Impairment imp;
  imp.rate_bps = 800'000;  // 100 bytes a millisecond
  imp.queue_bytes = 1'000;
  link.set(imp);
  // A burst of 20 datagrams of 100 bytes at once: ten fit the queue (the first leaves at once).
  int kept = 0;
  for (uint32_t i = 0; i < 20; ++i) kept += link.push(0, kTo, numbered(i));
  EXPECT_EQ(kept, 10);
  EXPECT_EQ(link.stats().queue_drops, 10u);
  std::vector<LinkItem> out;
  for (uint64_t ms = 1; ms <= 10; ++ms) {
    link.pop_due(ms * 1000, out);
    EXPECT_EQ(out.size(), ms) << "one every millisecond";
  }
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(number_of(out[i]), i) << "a queue keeps the order";
  // Once drained, the link takes a new burst.
  EXPECT_EQ(link.push(10'000, kTo, numbered(99)), 1);
}

TEST(ImpairedLink, SameSeedSameFate) {
  Impairment imp;
  imp.loss = 0.5;
  imp.jitter_us = 1'000;
  auto run = [&](uint64_t seed) {
    ImpairedLink link(seed);
    link.set(imp);
    std::vector<LinkItem> out;
    for (uint32_t i = 0; i < 200; ++i) link.push(0, kTo, numbered(i));
    link.pop_due(UINT64_MAX, out);
    std::vector<uint32_t> order;
    for (const LinkItem& it : out) order.push_back(number_of(it));
    return order;
  };
  EXPECT_EQ(run(7), run(7));
  EXPECT_NE(run(7), run(8));
}
