// End to end on loopback: a host and a viewer endpoint with their threads, quil-rendezvous (a program
// of its own) registering the host and relaying. A session that came up directly and was moved
// through the relay goes back to the direct path when the relay program stops, and goes on there; a
// session that has only the relay ends when it stops, and both sides say so and log it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "endpoint.h"
#include "eventually.h"
#include "harness.h"
#include "relay_side.h"
#include "rendezvous.h"
#include "rendezvous_program.h"

namespace {

using kvxtest::Bytes;

struct Side : quil_e2e::RelaySide<Side> {
  std::vector<std::string> controls;

  Side(uint32_t role, uint16_t rv_port, uint32_t route_mode) {
    EndpointConfig cfg = config(role, rv_port, "correct horse", role == 1 ? "e2e-host" : "e2e-viewer");
    if (role == 2) cfg.route_mode = route_mode;
    cfg.on_control = [](void* u, const char* n, const char* v) {
      static_cast<Side*>(u)->note([&](Side& s) { s.controls.push_back(std::string(n) + "=" + v); });
    };
    create(cfg);
  }
  ~Side() { destroy(); }

  SessionStats stats() {
    SessionStats st{};
    sess_stats(ep, &st);
    return st;
  }
  bool has_control(const std::string& c) {
    for (const std::string& x : controls)
      if (x == c) return true;
    return false;
  }
};

// Only the loopback address is announced: the rendezvous program passes no other on anyway.
int loopback_only(uint32_t* out, int room) {
  if (room < 1) return 0;
  out[0] = kvx::Addr::v4(127, 0, 0, 1).v4_net();
  return 1;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

class RelayPath : public ::testing::Test {
protected:
  void SetUp() override {
    ::setenv("KORVEX_RV_KA_MS", "100", 1);
    kvx::rv_set_local_address_source(loopback_only);
    log_path = kvxtest::temp_dir() + "/engine.log";
    ASSERT_EQ(log_open(log_path.c_str()), 0);
    rv = std::make_unique<quil_e2e::RendezvousProgram>();
    ASSERT_NE(rv->port(), 0) << "quil-rendezvous did not start";
  }
  void TearDown() override { kvx::rv_set_local_address_source(nullptr); }

  // Dials the host with its password and waits until both sides have the session up.
  void connect(Side& host, Side& viewer) {
    std::string id_text;
    ASSERT_TRUE(host.wait([&](Side& s) { return !(id_text = s.first_status(KVX_STATUS_REGISTERED)).empty(); }));
    unsigned a = 0, b = 0, c = 0;
    ASSERT_EQ(std::sscanf(id_text.c_str(), "%u %u %u", &a, &b, &c), 3) << id_text;
    ConnectRequest req{};
    req.address = a * 1'000'000ull + b * 1000 + c;
    req.password = "correct horse";
    ASSERT_EQ(ep_connect(viewer.ep, &req), 0);
    ASSERT_TRUE(viewer.wait([](Side& s) {
      return s.up > 0 || !s.first_status(KVX_STATUS_ATTEMPT_FAILED).empty() || !s.first_status(KVX_STATUS_REFUSED).empty();
    }, 60));
    ASSERT_EQ(viewer.up, 1) << viewer.first_status(KVX_STATUS_ATTEMPT_FAILED) << viewer.first_status(KVX_STATUS_REFUSED);
    ASSERT_TRUE(host.wait([](Side& s) { return s.up > 0; }));
  }
  // Polls `done` (outside the sides' locks) until it holds or `seconds` (stretched by QUIL_TEST_SLOW)
  // pass.
  template <class F>
  static bool within(double seconds, F done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds * quil::testing::slow_factor());
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      // The poll step of the wait, bounded by `end`.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  std::string log() {
    std::ifstream f(log_path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

  std::string log_path;
  std::unique_ptr<quil_e2e::RendezvousProgram> rv;
};

TEST_F(RelayPath, TheSessionGoesBackToTheDirectPathWhenTheRelayStops) {
  Side host(1, rv->port(), 0);
  Side viewer(2, rv->port(), 0);
  ASSERT_TRUE(host.ep && viewer.ep);
  connect(host, viewer);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(viewer.stats().via_relay, 0u) << "the session came up through the relay";

  // The viewer moves the session through the relay as its move to a much closer relay does (which
  // needs a host at least 20 ms away: loopback never is), once the relay has answered it.
  ASSERT_TRUE(within(20, [&] {
    std::lock_guard<std::recursive_mutex> l(viewer.ep->lock);
    return viewer.ep->conn.relay_confirmed != 0;
  })) << "the relay never answered the viewer";
  {
    std::lock_guard<std::recursive_mutex> l(viewer.ep->lock);
    kvx::ConnRecord& c = viewer.ep->conn;
    c.direct_peer = c.peer;
    c.direct_known = 1;
    c.via_relay = 1;
    c.peer = c.relay;
  }
  ASSERT_TRUE(within(10, [&] { return host.stats().via_relay == 1; })) << "the host did not follow through the relay";
  const uint64_t vid = sess_current_id(viewer.ep), hid = sess_current_id(host.ep);
  ASSERT_EQ(sess_send_control_to(viewer.ep, vid, "relayed", "1"), 0);
  ASSERT_TRUE(host.wait([](Side& s) { return s.has_control("relayed=1"); }, 10));

  // The relay (the rendezvous program) stops; the direct path still answers.
  const auto stopped = std::chrono::steady_clock::now();
  rv.reset();
  ASSERT_TRUE(within(6, [&] { return viewer.stats().via_relay == 0 && host.stats().via_relay == 0; }))
      << "the session stayed on the dead relay (viewer via relay " << viewer.stats().via_relay << ", host "
      << host.stats().via_relay << ")\n" << log();
  const double moved_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  EXPECT_LT(moved_s, 6.0);
  // The same session goes on, both ways, past the point where silence would have ended it.
  EXPECT_EQ(sess_current_id(viewer.ep), vid);
  EXPECT_EQ(sess_current_id(host.ep), hid);
  ASSERT_EQ(sess_send_control_to(viewer.ep, vid, "direct", "1"), 0);
  ASSERT_EQ(sess_send_control_to(host.ep, hid, "direct", "2"), 0);
  EXPECT_TRUE(host.wait([](Side& s) { return s.has_control("direct=1"); }, 10));
  EXPECT_TRUE(viewer.wait([](Side& s) { return s.has_control("direct=2"); }, 10));
  // 10 s after the stop: well past the 8 s of silence that ends a session on a dead path.
  std::this_thread::sleep_until(stopped + std::chrono::seconds(10));
  EXPECT_EQ(sess_current_id(viewer.ep), vid);
  EXPECT_EQ(sess_current_id(host.ep), hid);
  {
    std::lock_guard<std::mutex> l(viewer.m);
    EXPECT_EQ(viewer.first_status(KVX_STATUS_ENDED), "");
  }
  {
    std::lock_guard<std::mutex> l(host.m);
    EXPECT_EQ(host.first_status(KVX_STATUS_ENDED), "");
  }
  const std::string text = log();
  EXPECT_NE(text.find("nothing came through the relay"), std::string::npos) << text;
  EXPECT_EQ(count_of(text, "down:"), 0u) << text;
}

// Relay only: nothing else to go to. Both sides end the session as lost, say so and log it.
TEST_F(RelayPath, ASessionThatHasOnlyTheRelayEndsOnBothSidesWhenItStops) {
  Side host(1, rv->port(), 0);
  Side viewer(2, rv->port(), 2);
  ASSERT_TRUE(host.ep && viewer.ep);
  connect(host, viewer);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(viewer.stats().via_relay, 1u);
  EXPECT_LT(viewer.stats().quiet_ms, 1500u);
  rv.reset();
  // While the session waits out its silence, its statistics say that nothing comes: what the
  // viewer's bar reads not to call a dead path excellent.
  EXPECT_TRUE(within(7, [&] { return viewer.stats().quiet_ms >= 2000; })) << viewer.stats().quiet_ms;
  const auto lost = [](Side& s) { return !s.first_status(KVX_STATUS_ENDED).empty(); };
  ASSERT_TRUE(viewer.wait(lost, 20)) << log();
  ASSERT_TRUE(host.wait(lost, 20)) << log();
  EXPECT_EQ(viewer.first_status(KVX_STATUS_ENDED), "связь потеряна");
  EXPECT_EQ(host.first_status(KVX_STATUS_ENDED), "связь потеряна");
  EXPECT_TRUE(within(5, [&] { return count_of(log(), "down: связь потеряна") == 2; })) << log();
  EXPECT_EQ(log().find("nothing came through the relay"), std::string::npos) << log();
}

}  // namespace
