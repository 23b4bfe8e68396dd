#include <gtest/gtest.h>

#include <thread>

#include "quil/base/clock.h"
#include "quil/base/event.h"
#include "quil/base/secure.h"

using namespace quil;
using namespace std::chrono_literals;

TEST(Event, AutomaticClearsOnWakeManualStaysSet) {
  Event a(Event::Reset::automatic);
  a.set();
  EXPECT_TRUE(a.wait_for(0us));
  EXPECT_FALSE(a.wait_for(0us));

  Event m(Event::Reset::manual);
  m.set();
  EXPECT_TRUE(m.wait_for(0us));
  EXPECT_TRUE(m.wait_for(0us));
  m.reset();
  EXPECT_FALSE(m.wait_for(0us));
}

TEST(Event, WakesAWaitingThread) {
  Event e;
  std::thread t([&] { e.set(); });
  e.wait();
  t.join();
  EXPECT_FALSE(e.is_set());
}

TEST(Clock, TestClockReplacesTheProcessClock) {
  uint64_t real = mono_us();
  {
    TestClock tc(5'000'000, 1'700'000'000'000'000);
    ScopedClock scope(tc);
    EXPECT_EQ(mono_us(), 5'000'000u);
    tc.advance_ms(250);
    EXPECT_EQ(mono_us(), 5'250'000u);
    EXPECT_EQ(wall_ms(), 1'700'000'000'250u);
  }
  EXPECT_GE(mono_us(), real);
}

TEST(SecretBytes, CopiesAppendsAndCompares) {
  SecretBytes a("abc", 3);
  a.append("def", 3);
  EXPECT_EQ(a.view(), "abcdef");
  SecretBytes b = a;
  EXPECT_TRUE(a == b);
  b[0] = 'x';
  EXPECT_FALSE(a == b);
  a.clear();
  EXPECT_TRUE(a.empty());
}
