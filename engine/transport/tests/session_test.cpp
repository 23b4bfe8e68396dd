#include <gtest/gtest.h>

#include "control.h"
#include "harness.h"
#include "net_thread.h"

using namespace kvxtest;

namespace {

class Lifecycle : public ::testing::Test {
protected:
  quil::TestClock clock{3'000'000'000};
  quil::ScopedClock scoped{clock};

  static void tick(TestEndpoint& t) {
    auto l = t.lock();
    kvx::net_tick(t.ep, clock_now_us());
  }
  static ConnectRequest request() {
    ConnectRequest r{};
    r.address = 123456789;
    r.password = "pw";
    return r;
  }
};

TEST_F(Lifecycle, UnansweredLookupGivesUpAfterTwelveTries) {
  TestEndpoint v(2);
  ConnectRequest r = request();
  ASSERT_EQ(ep_connect(v.ep, &r), 0);
  EXPECT_EQ(v.rec.last_status(KVX_STATUS_LOOKING_UP), "поиск удалённого места…");
  const uint64_t start = clock_now_us();
  std::vector<uint64_t> lookups;
  uint64_t closed_at = 0;
  for (int i = 0; i < 80 && !closed_at; ++i) {
    uint32_t before = v.ep->conn.lookup_count;
    tick(v);
    if (v.ep->conn.state == kvx::kStateIdle)
      closed_at = clock_now_us() - start;
    else if (v.ep->conn.lookup_count != before)
      lookups.push_back(clock_now_us() - start);
    clock.advance_ms(100);
  }
  ASSERT_EQ(lookups.size(), 12u);
  for (size_t i = 0; i < lookups.size(); ++i) EXPECT_EQ(lookups[i], i * 500'000);
  EXPECT_EQ(closed_at, 6'000'000u);
  EXPECT_EQ(v.rec.last_status(KVX_STATUS_ATTEMPT_FAILED), "сервер адресов не отвечает");
  EXPECT_TRUE(v.rec.sessions.empty());
}

TEST_F(Lifecycle, ConnectingSendsHellosByRouteModeAndTimesOut) {
  for (uint32_t mode : {0u, 2u}) {
    TestEndpoint v(2, mode == 2 ? +[](EndpointConfig& c) { c.route_mode = 2; } : nullptr);
    ConnectRequest r = request();
    ASSERT_EQ(ep_connect(v.ep, &r), 0);
    {
      auto l = v.lock();
      kvx::ConnRecord& c = v.ep->conn;
      c.state = kvx::kStateConnecting;
      c.state_start = clock_now_us();
      c.candidates[0] = addr("10.1.1.1", 7000);
      c.candidates[1] = addr("203.0.113.4", 7001);
      c.candidate_count = 2;
    }
    const uint64_t start = clock_now_us();
    int hellos = 0;
    while (v.ep->conn.state == kvx::kStateConnecting) {
      tick(v);
      for (auto& d : v.io->take_sent()) {
        EXPECT_EQ(d.bytes[0], kvx::kDgHello);
        EXPECT_EQ(d.bytes.size(), 9u + 91 + std::strlen("viewer-pc"));
        EXPECT_EQ(kvx::get_u64(d.bytes.data() + 1), v.ep->conn.conn_id);
        ++hellos;
      }
      clock.advance_ms(100);
    }
    EXPECT_EQ(clock_now_us() - start, 12'100'000u);  // closed in the round at 12 s
    EXPECT_EQ(hellos, mode == 2 ? 0 : 2 * 60) << mode;  // every 200 ms to each candidate
    EXPECT_EQ(v.rec.last_status(KVX_STATUS_ATTEMPT_FAILED), "не удалось установить соединение (NAT/сеть)");
  }
}

TEST_F(Lifecycle, HandshakeStatesResendTheConfirmationAndTimeOut) {
  struct Case {
    int32_t state;
    uint64_t resend_us;
    uint64_t limit_us;
    const char* text;
  } cases[] = {
      {kvx::kStateHandshake, 300'000, 20'000'000, "удалённая сторона не отвечает"},
      {kvx::kStateWaitingPerson, 1'000'000, 75'000'000, "запрос не подтверждён вовремя"},
  };
  for (const Case& c : cases) {
    TestEndpoint v(2);
    ConnectRequest r = request();
    ASSERT_EQ(ep_connect(v.ep, &r), 0);
    const uint64_t start = clock_now_us();
    {
      auto l = v.lock();
      kvx::ConnRecord& conn = v.ep->conn;
      conn.state = c.state;
      conn.state_start = start;
      conn.last_state_tx = start;
      conn.peer = addr("10.0.0.2", 4000);
      conn.confirm[0] = kvx::kDgConfirm;
      conn.confirm_len = 73;
    }
    std::vector<uint64_t> resends;
    while (v.ep->conn.state == c.state) {
      clock.advance_ms(100);
      tick(v);
      for (auto& d : v.io->take_sent()) {
        EXPECT_EQ(d.bytes.size(), 73u);
        resends.push_back(clock_now_us() - start);
      }
    }
    ASSERT_FALSE(resends.empty());
    EXPECT_EQ(resends[0], c.resend_us);
    EXPECT_EQ(resends[1] - resends[0], c.resend_us);
    const uint64_t ended = clock_now_us() - start;
    EXPECT_GE(ended, c.limit_us);
    EXPECT_LE(ended, c.limit_us + 100'000);
    EXPECT_EQ(v.rec.last_status(KVX_STATUS_ATTEMPT_FAILED), c.text);
  }
}

// A host and a viewer whose datagrams are carried between their fake sockets.
class Pair : public Lifecycle {
protected:
  static constexpr uint64_t kConn = 0xabcdef01ull;
  Keys keys;
  TestEndpoint host{1};
  TestEndpoint viewer{2};
  const kvx::Addr host_addr = addr("10.0.0.1", 4000);
  const kvx::Addr viewer_addr = addr("10.0.0.2", 5000);

  void SetUp() override {
    bring_up(host, kConn, viewer_addr, keys);
    bring_up(viewer, kConn, host_addr, keys);
  }
  // Delivers whatever each side sent to the other.
  void carry() {
    for (int round = 0; round < 4; ++round) {
      auto to_viewer = host.io->take_sent();
      auto to_host = viewer.io->take_sent();
      for (auto& d : to_viewer) {
        auto l = viewer.lock();
        kvx::net_on_datagram(viewer.ep, d.bytes.data(), d.bytes.size(), host_addr, clock_now_us());
      }
      for (auto& d : to_host) {
        auto l = host.lock();
        kvx::net_on_datagram(host.ep, d.bytes.data(), d.bytes.size(), viewer_addr, clock_now_us());
      }
      for (TestEndpoint* t : {&host, &viewer}) {
        auto l = t->lock();
        kvx::rtt_commit_sample(t->ep);
      }
    }
  }
  // Both sides' rounds for `ms`, in steps, with their traffic carried.
  void run_ms(uint64_t ms, uint64_t step_ms = 1000) {
    for (uint64_t t = 0; t < ms; t += step_ms) {
      clock.advance_ms(step_ms);
      tick(host);
      tick(viewer);
      carry();
    }
  }
};

TEST_F(Pair, SessionStartReportsAndExchangesTheTransferFlag) {
  EXPECT_EQ(host.ep->session_id, 1u);
  EXPECT_EQ(host.rec.sessions, std::vector<int>{1});
  EXPECT_EQ(host.rec.last_status(KVX_STATUS_UP), "напрямую 10.0.0.2:5000");
  EXPECT_EQ(viewer.rec.last_status(KVX_STATUS_UP), "напрямую 10.0.0.1:4000");
  EXPECT_EQ(host.ep->peer_takes_files, 0);
  run_ms(20, 10);  // pings go out in the first round, pongs come back in the second
  EXPECT_EQ(host.ep->peer_takes_files, 1);  // "fx" is consumed, never handed to the app
  EXPECT_EQ(viewer.ep->peer_takes_files, 1);
  EXPECT_TRUE(host.rec.controls.empty());
  EXPECT_TRUE(viewer.rec.controls.empty());
  EXPECT_GT(host.ep->s.rtt.samples, 0);  // pings and pongs flowed
}

TEST_F(Pair, IdleViewerIsWarnedThenEnded) {
  run_ms(59 * 60'000);
  ASSERT_EQ(viewer.rec.controls.size(), 1u);
  EXPECT_EQ(viewer.rec.controls[0], (std::pair<std::string, std::string>("idle", "60")));
  run_ms(30'000);
  {  // the viewer says it is there (minute 59.5): the warning is taken back and the count restarts
    auto l = viewer.lock();
    kvx::sess_send_control(viewer.ep, "active", "1");
  }
  run_ms(2000);  // one round carries "active" over, the next brings the answer back
  ASSERT_EQ(viewer.rec.controls.size(), 2u);
  EXPECT_EQ(viewer.rec.controls[1], (std::pair<std::string, std::string>("idle", "0")));
  EXPECT_TRUE(host.rec.controls.empty());  // "active" never reaches the host's app
  run_ms(28'000);
  EXPECT_TRUE(host.ep->up());  // an hour after the start, but not after the last activity

  testing::internal::CaptureStderr();
  run_ms(59 * 60'000 + 32'000);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(host.ep->up());
  EXPECT_FALSE(viewer.ep->up());
  EXPECT_NE(err.find("ended: 3600 s without the viewer's mouse or keyboard"), std::string::npos);
  EXPECT_EQ(host.rec.last_status(KVX_STATUS_ENDED), "сеанс завершен: долго не было действий");
  EXPECT_EQ(viewer.rec.last_status(KVX_STATUS_ENDED), "удалённая сторона завершила сеанс");
}

TEST_F(Pair, LocalCloseSendsThreePeerEndedPackets) {
  run_ms(10, 10);
  Peer p(keys, kConn, false);
  ASSERT_EQ(ep_stop(host.ep, 1), 1);  // only if idle: the session goes on
  EXPECT_TRUE(host.ep->up());
  ASSERT_EQ(ep_stop(host.ep, 0), 0);
  auto sent = host.io->sent;
  ASSERT_EQ(sent.size(), 3u);
  std::vector<uint64_t> numbers;
  for (auto& d : sent) {
    uint64_t pn;
    auto pt = p.open(d.bytes, &pn);
    ASSERT_TRUE(pt);
    EXPECT_EQ(pt->size(), 7u);
    EXPECT_EQ(records_of(*pt)[0].kind, kvx::kRecPeerEnded);
    numbers.push_back(pn);
  }
  EXPECT_NE(numbers[0], numbers[1]);
  EXPECT_NE(numbers[1], numbers[2]);
  EXPECT_EQ(host.rec.last_status(KVX_STATUS_ENDED), "сеанс завершён");
  EXPECT_EQ(host.rec.sessions, (std::vector<int>{1, 0}));
  carry();
  EXPECT_EQ(viewer.rec.last_status(KVX_STATUS_ENDED), "удалённая сторона завершила сеанс");
  EXPECT_EQ(viewer.ep->s.counters.packets_received, 0u);  // the reset cleared the counters
}

TEST_F(Pair, NewAttemptEndsTheSessionFirst) {
  ConnectRequest r{};
  r.address = 42;
  ASSERT_EQ(ep_connect(viewer.ep, &r), 0);
  ASSERT_GE(viewer.rec.status.size(), 2u);
  EXPECT_EQ(viewer.rec.status[viewer.rec.status.size() - 2],
            (std::pair<uint32_t, std::string>(KVX_STATUS_ENDED, "сеанс завершён")));
  EXPECT_EQ(viewer.rec.status.back(), (std::pair<uint32_t, std::string>(KVX_STATUS_LOOKING_UP, "поиск удалённого места…")));
  EXPECT_EQ(viewer.ep->conn.state, kvx::kStateLookingUp);
  carry();
  EXPECT_EQ(host.rec.last_status(KVX_STATUS_ENDED), "удалённая сторона завершила сеанс");
}

TEST_F(Pair, EightSecondsOfSilenceEndTheSession) {
  clock.advance_us(8'000'000);
  tick(viewer);
  EXPECT_TRUE(viewer.ep->up());  // more than 8 s is needed
  viewer.io->take_sent();
  clock.advance_us(1);
  tick(viewer);
  EXPECT_FALSE(viewer.ep->up());
  EXPECT_EQ(viewer.rec.last_status(KVX_STATUS_ENDED), "связь потеряна");
  EXPECT_TRUE(viewer.io->take_sent().empty());  // a remote end: nothing is sent
}

TEST_F(Lifecycle, WaitChoice) {
  TestEndpoint host(1);
  auto wait = [&] {
    auto l = host.lock();
    return kvx::net_wait_us(host.ep);
  };
  EXPECT_EQ(wait(), 1'000'000u);  // idle
  {
    kvx::EngineSettings settings;
    settings.rv_keepalive_us = 250'000;
    TestEndpoint quick(1, settings);
    auto l = quick.lock();
    EXPECT_EQ(kvx::net_wait_us(quick.ep), 251'000u);
  }
  host.ep->conn.state = kvx::kStateHandshake;
  EXPECT_EQ(wait(), 20'000u);
  host.ep->conn.state = kvx::kStateUp;
  EXPECT_EQ(wait(), 10'000u) << "an up host with nothing queued is woken for what it must send";
  {
    TestEndpoint viewer(2);
    auto l = viewer.lock();
    viewer.ep->conn.state = kvx::kStateUp;
    EXPECT_EQ(kvx::net_wait_us(viewer.ep), 2'000u) << "a viewer's repairs and reports keep their rounds";
  }
  {
    auto l = host.lock();
    kvx::sess_queue_record(host.ep, kvx::kQueueBlob, kvx::kRecBlobPiece, nullptr, 0, 0);
  }
  EXPECT_EQ(wait(), 1'000u);
  host.ep->conn.state = kvx::kStateIdle;
  host.ep->adm.slots[0].conn.conn_id = 5;  // a pending request needs its 20 ms timers
  EXPECT_EQ(wait(), 20'000u);
  host.ep->adm.slots[0].conn.conn_id = 0;
}

TEST_F(Lifecycle, ManyWakesCostOneRound) {
  TestEndpoint v(2);
  for (int i = 0; i < 10; ++i) kvx::ep_wake(v.ep);
  EXPECT_TRUE(kvx::net_round(v.ep));
  EXPECT_EQ(v.io->drains, 1);
  EXPECT_EQ(v.io->waits, 1);
  EXPECT_TRUE(kvx::net_round(v.ep));
  EXPECT_EQ(v.io->drains, 1);  // nothing left to drain
}

TEST_F(Lifecycle, RoundReceivesAtMost256Datagrams) {
  TestEndpoint v(2);
  for (int i = 0; i < 300; ++i) v.io->inject(addr("10.0.0.9", 1), Bytes(9, 0));
  EXPECT_TRUE(kvx::net_round(v.ep));
  EXPECT_EQ(v.io->inbound.size(), 44u);
  ep_stop(v.ep, 0);
  EXPECT_FALSE(kvx::net_round(v.ep));
}

}  // namespace
