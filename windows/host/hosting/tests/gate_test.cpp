// The engine calls gate on its own: borrowing, installing, stopping and waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quil/host/hosting/engine_gate.h"

namespace quil::host {
namespace {

HostEngine* fake(uintptr_t n) { return reinterpret_cast<HostEngine*>(n); }

TEST(EngineGate, BorrowsOnlyWhileOpen) {
  EngineGate g;
  EXPECT_FALSE(g.borrow());
  EXPECT_EQ(g.engine(), nullptr);
  EXPECT_EQ(g.install(nullptr).error(), "host-call-state");  // an empty gate takes no null engine
  ASSERT_TRUE(g.install(fake(8)));
  {
    auto b = g.borrow();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->engine(), fake(8));
    EXPECT_EQ(g.borrowed(), 1u);
  }
  EXPECT_EQ(g.borrowed(), 0u);
  EXPECT_EQ(g.stop_accepting(), fake(8));
  EXPECT_FALSE(g.borrow());  // the engine still runs, but no new borrow
  g.resume_accepting();
  EXPECT_TRUE(g.borrow());
  // Running or parked, a held engine is never replaced.
  EXPECT_EQ(g.install(fake(16)).error(), "host-call-state");
  g.stop_accepting();
  EXPECT_EQ(g.install(fake(16)).error(), "host-call-state");
  EXPECT_EQ(g.engine(), fake(8));
  EXPECT_FALSE(g.borrow());  // a quarantine refuses for good
  g.clear();
  EXPECT_EQ(g.engine(), nullptr);
}

TEST(EngineGate, StopWaitsForEveryBorrowInFlight) {
  EngineGate g;
  ASSERT_TRUE(g.install(fake(8)));
  auto first = std::make_unique<std::optional<EngineBorrow>>(g.borrow());
  auto second = std::make_unique<std::optional<EngineBorrow>>(g.borrow());
  ASSERT_TRUE(*first && *second);
  g.stop_accepting();
  std::atomic<bool> done{false};
  std::thread stop([&] {
    g.wait_for_borrowers();
    done = true;
  });
  second.reset();  // the second given back first: nobody is woken yet
  std::this_thread::yield();
  EXPECT_FALSE(done.load());
  first.reset();
  stop.join();
  EXPECT_TRUE(done.load());
  g.clear();
}

}  // namespace
}  // namespace quil::host
