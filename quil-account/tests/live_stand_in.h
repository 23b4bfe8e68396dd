#pragma once
// The live-lane tests' stand-in: a client signed in to "acct-1" with a book key and a lease for the
// computer "pc-1", a loop for the coroutines under test and a test clock that keeps real wall time.
#include <gtest/gtest.h>

#include "live_fixture.h"
#include "quil/account/live.h"
#include "quil/account_server/live_desk.h"
#include "stand_in.h"

namespace quil::account::test {

inline Key32 book_key() {
  std::array<uint8_t, 32> k;
  k.fill(7);
  return Key32(std::span<const uint8_t, 32>(k));
}

class LiveStandIn : public StandIn {
protected:
  void SetUp() override {
    StandIn::SetUp();
    c_ = signed_in("acct-1");
    *c_->book_key.lock() = book_key();
    lease_ = *live_slot_request(*c_, book_owner_text(*c_), "pc-1");
    path_ = live_lane_path(lease_.slot);
  }
  void TearDown() override {
    server_->live().set_hold(false);
    c_.reset();
    StandIn::TearDown();
  }
  template <typename T>
  T on_loop(asio::awaitable<T> aw) {
    return loop_.spawn(std::move(aw)).get();
  }
  std::string put(const LiveLease& l, bool agent = false) { return kind(on_loop(live_lane_put(*c_, l, agent))); }
  std::string del(const LiveLease& l) { return kind(on_loop(live_lane_delete(*c_, l))); }
  static std::string kind(const LiveResult& r) { return r ? "ok" : r.error().kind; }
  LaneState lane() { return live_lanes_entry(c_->live_lanes, lease_.slot)->state.copy(); }
  uint64_t sent() const { return server_->count(path_); }
  // The server holds lane replies; `call` is under way once the request has arrived.
  template <typename T>
  std::future<T> held(asio::awaitable<T> call) {
    server_->live().set_hold(true);
    const uint64_t before = sent();
    auto f = loop_.spawn(std::move(call));
    EXPECT_TRUE(eventually([&] { return sent() == before + 1; }));
    return f;
  }

  test::LiveClock clock_;  // before the sign-in: token expiry reads it
  test::Loop loop_;
  std::shared_ptr<AccountClient> c_;
  LiveLease lease_;
  std::string path_;
};

}  // namespace quil::account::test
