// Lookups and their failures, relay bindings, busy bindings, route modes and the move to a closer
// relay: endpoints against our rendezvous server object on a test clock.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "routes.h"
#include "rv_rig.h"
#include "rv_wire.h"

using namespace kvxtest;
namespace rv = kvx::rv;

namespace {

void mode2(EndpointConfig& c) { c.route_mode = 2; }

// Host registered in the rig; returns its id.
uint64_t registered_host(Rig& rig, TestEndpoint& host, uint16_t port = 40001) {
  rig.add(host, port);
  rig.run_ms(100);
  auto info = rig.server->host(host.ep->identity.ed_public);
  EXPECT_TRUE(info && info->registered);
  return info ? info->id : 0;
}

void connect(TestEndpoint& viewer, uint64_t address, const uint8_t* expected = nullptr, const Bytes& request = {}) {
  ConnectRequest req{};
  req.address = address;
  req.host_key = expected;
  req.request_data = request.empty() ? nullptr : request.data();
  req.request_len = request.size();
  ASSERT_EQ(ep_connect(viewer.ep, &req), 0);
}

int32_t state_of(TestEndpoint& t) {
  auto l = t.lock();
  return t.ep->conn.state;
}

// An up session on a bare viewer, with a relay known and confirmed.
void up_with_relay(TestEndpoint& viewer, const Keys& keys) {
  bring_up(viewer, 0x4242, addr("127.0.0.1", 40001), keys);
  auto l = viewer.lock();
  kvx::ConnRecord& c = viewer.ep->conn;
  c.relay_known = 1;
  c.relay_confirmed = 1;
  c.relay = addr("127.0.0.1", 21700);
}

}  // namespace

TEST(RvLookup, AnswerStartsTheRoutesAndTheHostHearsOfTheViewer) {
  Rig rig;
  TestEndpoint host(1, host_config), viewer(2);
  const uint64_t id = registered_host(rig, host);
  Rig::Node& v = rig.add(viewer, 40002);
  Rig::Node& h = rig.node(host);
  // The host's answers get lost, so the viewer goes on trying its routes.
  rig.drop = [&](const kvx::Addr&, const kvx::Addr& to, const Bytes& b) { return to == v.addr && b[0] == kvx::kDgAnswer; };
  {
    auto l = viewer.lock();
    viewer.ep->rv.node_id = 0x0102030405060708;  // the viewer's own id, passed on byte for byte
  }
  connect(viewer, id);
  EXPECT_EQ(viewer.rec.last_status(KVX_STATUS_LOOKING_UP), "поиск удалённого места…");
  rig.run_ms(30);
  ASSERT_EQ(state_of(viewer), kvx::kStateConnecting);
  EXPECT_EQ(viewer.rec.last_status(KVX_STATUS_CONNECTING), "соединение…");
  EXPECT_EQ(rig.sent_to_server(v, rv::kLookup), 1u);
  for (const FakeIo::Datagram& d : rig.to_server) {
    if (d.bytes[0] == rv::kLookup) {
      EXPECT_EQ(d.bytes.size(), rv::kLookupSize);
    }
  }
  uint64_t conn_id;
  {
    auto l = viewer.lock();
    const kvx::ConnRecord& c = viewer.ep->conn;
    conn_id = c.conn_id;
    EXPECT_EQ(0, std::memcmp(c.peer_key, host.ep->identity.ed_public, 32));
    ASSERT_EQ(c.candidate_count, 1u);
    EXPECT_EQ(c.candidates[0], h.addr);
    EXPECT_TRUE(c.relay_known);
    EXPECT_EQ(c.relay, rig.server_addr);
    EXPECT_EQ(c.relay_rate, 20'000'000.0);
    EXPECT_DOUBLE_EQ(c.relay_allowance, 20'000'000.0 * 0.125 * 0.95 * 0.5);
  }
  {
    auto l = host.lock();
    const kvx::RequestSlot& s = host.ep->adm.slots[0];
    EXPECT_EQ(s.conn.conn_id, conn_id);
    EXPECT_GE(s.conn.state, kvx::kStateConnecting);  // announced, and maybe its first hello answered
    EXPECT_EQ(0, std::memcmp(s.conn.peer_key, viewer.ep->identity.ed_public, 32));
    EXPECT_EQ(s.conn.peer_node_id, 0x0102030405060708u);
    EXPECT_EQ(s.conn.dialed, id);
    ASSERT_EQ(s.conn.candidate_count, 1u);
    EXPECT_EQ(s.conn.candidates[0], v.addr);
    EXPECT_TRUE(s.conn.relay_known);
  }

  // Route mode 0: hellos to the host at once, the relay only after 1.2 s; the host's request binds
  // its side of the relay meanwhile.
  rig.run_ms(1'000);
  EXPECT_GE(Rig::heard_of(h, kvx::kDgHello, &v.addr), 4u);
  EXPECT_EQ(rig.sent_to_server(v, kvx::kDgRelayProbe), 0u);
  EXPECT_GE(rig.sent_to_server(h, kvx::kDgRelayProbe), 2u) << "first probe and the one with the cookie";
  rig.run_ms(600);
  EXPECT_GE(rig.sent_to_server(v, kvx::kDgRelayProbe), 2u);
  rig.run_ms(400);
  {
    auto l = viewer.lock();
    EXPECT_TRUE(viewer.ep->conn.relay_confirmed);
  }
  EXPECT_EQ(rig.server->relay_bindings(), 1u);
  EXPECT_GE(Rig::heard_of(h, kvx::kDgHello, &rig.server_addr), 1u) << "a hello came through the relay";
}

TEST(RvLookup, FailuresEndTheAttemptWithTheirTexts) {
  struct Case {
    const char* what;
    void (*setup)(quil::rendezvous::ServerConfig&);
    int address;  // 0: the host's id, 1: an unknown address
    bool wrong_key;
    bool silent_host;
    const char* text;
  } cases[] = {
      {"unknown address", nullptr, 1, false, false, "такого адреса нет"},
      {"another computer", nullptr, 0, true, false, "по этому адресу другой компьютер"},
      {"offline host", nullptr, 0, false, true, "удалённое место не в сети"},
      {"no ticket", [](quil::rendezvous::ServerConfig& c) { c.require_request = true; }, 0, false, false,
       "нет билета на подключение: войдите в аккаунт"},
      {"too many", [](quil::rendezvous::ServerConfig& c) { c.lookups_per_minute = 0; }, 0, false, false,
       "слишком много попыток, подождите"},
  };
  for (const Case& c : cases) {
    quil::rendezvous::ServerConfig cfg;
    if (c.setup) c.setup(cfg);
    Rig rig(cfg);
    TestEndpoint host(1, host_config), viewer(2);
    const uint64_t id = registered_host(rig, host);
    rig.add(viewer, 40002);
    if (c.silent_host) {
      rig.node(host).running = false;
      rig.run_ms(50'000, 1'000);
    }
    uint8_t other[32] = {9};
    connect(viewer, c.address == 0 ? id : 999'999'999, c.wrong_key ? other : nullptr);
    rig.run_ms(50);
    EXPECT_EQ(state_of(viewer), kvx::kStateIdle) << c.what;
    EXPECT_EQ(viewer.rec.last_status(KVX_STATUS_ATTEMPT_FAILED), c.text) << c.what;
  }
}

TEST(RvLookup, AServerThatNeverAnswersIsAskedTwelveTimes) {
  Rig rig;
  rig.server_up = false;
  TestEndpoint viewer(2);
  Rig::Node& v = rig.add(viewer, 40002);
  connect(viewer, 123'456'789);
  rig.run_ms(5'900, 100);
  EXPECT_EQ(rig.sent_to_server(v, rv::kLookup), 12u);
  EXPECT_EQ(state_of(viewer), kvx::kStateLookingUp);
  rig.run_ms(200, 100);
  EXPECT_EQ(state_of(viewer), kvx::kStateIdle);
  EXPECT_EQ(viewer.rec.last_status(KVX_STATUS_ATTEMPT_FAILED), "сервер адресов не отвечает");
}

TEST(Relay, RelayOnlyModeAsksTheRelayFirstAndNeverTheCandidates) {
  Rig rig;
  TestEndpoint host(1, host_config), viewer(2, mode2);
  const uint64_t id = registered_host(rig, host);
  Rig::Node& v = rig.add(viewer, 40002);
  Rig::Node& h = rig.node(host);
  connect(viewer, id);
  rig.run_ms(30);
  EXPECT_GE(rig.sent_to_server(v, kvx::kDgRelayProbe), 2u) << "asked from the first round, then with the cookie";
  rig.run_ms(600);
  EXPECT_EQ(Rig::heard_of(h, kvx::kDgHello, &v.addr), 0u);
  EXPECT_GE(Rig::heard_of(h, kvx::kDgHello, &rig.server_addr), 1u);
}

TEST(Relay, ProbeAnswersConfirmMeasureAndCarryCookies) {
  TestEndpoint viewer(2);
  auto l = viewer.lock();
  Endpoint* ep = viewer.ep;
  kvx::ConnRecord& c = ep->conn;
  c.conn_id = 0x77;
  c.relay_known = 1;
  c.relay = addr("127.0.0.1", 21700);
  const uint8_t cookie1[16] = {1, 1, 1}, cookie2[16] = {2, 2, 2};
  auto answer = [&](const uint8_t* cookie, uint64_t conn_id = 0x77) {
    Bytes d(rv::kRelayAnswerSize);
    if (cookie)
      d.resize(rv::build_relay_answer(d.data(), d.size(), conn_id, 0, cookie));
    else
      d.resize(10), d[0] = kvx::kDgRelayAnswer, kvx::put_u64(d.data() + 1, conn_id);
    return d;
  };
  const uint64_t t0 = clock_now_us();
  kvx::relay_open(ep, c, t0);
  viewer.io->take_sent();

  // From elsewhere, or for another connection: nothing.
  Bytes a = answer(nullptr);
  kvx::relay_on_answer(ep, c, a.data(), a.size(), addr("127.0.0.1", 21701), t0 + 30'000);
  Bytes other = answer(nullptr, 0x78);
  kvx::relay_on_answer(ep, c, other.data(), other.size(), c.relay, t0 + 30'000);
  EXPECT_FALSE(c.relay_confirmed);

  // 30 ms: confirmed and measured; a new cookie is kept and asked with at once.
  a = answer(cookie1);
  kvx::relay_on_answer(ep, c, a.data(), a.size(), c.relay, t0 + 30'000);
  EXPECT_TRUE(c.relay_confirmed);
  EXPECT_DOUBLE_EQ(c.relay_srtt, 30'000);
  EXPECT_DOUBLE_EQ(c.relay_min_rtt, 30'000);
  EXPECT_EQ(0, std::memcmp(c.relay_ticket + 32, cookie1, 16));
  auto sent = viewer.io->take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes[0], kvx::kDgRelayProbe);
  EXPECT_EQ(0, std::memcmp(sent[0].bytes.data() + 10 + 32, cookie1, 16));
  EXPECT_EQ(sent[0].bytes[9], rv::kRoleViewer);

  // 10 ms after that probe, the same cookie: measured, not asked again.
  kvx::relay_on_answer(ep, c, a.data(), a.size(), c.relay, t0 + 40'000);
  EXPECT_DOUBLE_EQ(c.relay_srtt, 0.7 * 30'000 + 0.3 * 10'000);
  EXPECT_DOUBLE_EQ(c.relay_min_rtt, 10'000);
  EXPECT_TRUE(viewer.io->take_sent().empty());

  // 2.5 s after the last probe: confirms, measures nothing; a changed cookie is asked with again.
  a = answer(cookie2);
  kvx::relay_on_answer(ep, c, a.data(), a.size(), c.relay, t0 + 30'000 + 2'500'000);
  EXPECT_DOUBLE_EQ(c.relay_srtt, 0.7 * 30'000 + 0.3 * 10'000);
  EXPECT_EQ(viewer.io->take_sent().size(), 1u);
}

TEST(Relay, BusyHostRefusesThroughTheCandidatesAndTheRelay) {
  Rig rig;
  TestEndpoint host(1, host_config), first(2), second(2, mode2);
  ep_set_accept_requests(host.ep, 1);
  host.ep->cfg.on_approve = [](void*, const RequestInfo*) { return -1; };  // the first waits for the person
  const uint64_t id = registered_host(rig, host);
  rig.add(first, 40002);
  Rig::Node& s = rig.add(second, 40003);
  connect(first, id);
  rig.run_ms(30);
  ASSERT_GE(state_of(first), kvx::kStateConnecting);
  // Nothing reaches the second viewer directly (that is why it uses the relay only).
  const kvx::Addr host_addr = rig.node(host).addr;
  size_t direct_refusals = 0;
  rig.drop = [&](const kvx::Addr& from, const kvx::Addr& to, const Bytes& b) {
    if (to != s.addr || from != host_addr) return false;
    direct_refusals += b[0] == kvx::kDgRefusal;
    return true;
  };
  connect(second, id);
  uint64_t second_conn;
  {
    auto l = second.lock();
    second_conn = second.ep->conn.conn_id;
  }
  rig.run_ms(30);
  // The one slot is taken: refused at the viewer's address, and a busy binding asks the relay.
  EXPECT_GE(direct_refusals, 1u);
  {
    auto l = host.lock();
    EXPECT_EQ(host.ep->route.busy[0].conn_id, second_conn);
  }
  // The viewer can only use the relay; the refusal reaches it there too.
  rig.run_ms(1'000);
  size_t through_relay = 0;
  for (const FakeIo::Datagram& d : s.heard)
    if (d.bytes[0] == kvx::kDgRefusal && d.addr == rig.server_addr) {
      ++through_relay;
      EXPECT_EQ(d.bytes[9], 4) << "busy";
      EXPECT_EQ(kvx::get_u64(d.bytes.data() + 1), second_conn);
    }
  EXPECT_GE(through_relay, 1u);
  EXPECT_EQ(second.rec.last_status(KVX_STATUS_REFUSED), "удалённое место занято");
  // The binding lives 5 s.
  rig.run_ms(4'500, 100);
  auto l = host.lock();
  EXPECT_EQ(host.ep->route.busy[0].conn_id, 0u);
}

TEST(Relay, ViewerMovesToAMuchCloserRelayOnly) {
  struct Case {
    double host_ms, relay_ms;
    bool moves;
    std::optional<bool> told_closer = std::nullopt;  // KORVEX_RELAY_CLOSER: any relay counts as much closer, or none
  } cases[] = {{90, 25, true}, {90, 35, false}, {15, 1, false}, {0.2, 0.3, true, true}, {90, 25, false, false}};
  for (const Case& cs : cases) {
    quil::TestClock clock{4'000'000'000};
    quil::ScopedClock scoped{clock};
    kvx::EngineSettings settings;
    settings.relay_closer = cs.told_closer;
    TestEndpoint viewer(2, settings);
    Keys keys;
    up_with_relay(viewer, keys);
    auto l = viewer.lock();
    Endpoint* ep = viewer.ep;
    kvx::ConnRecord& c = ep->conn;
    c.state_start = clock_now_us();  // the attempt entered the connecting state now
    c.relay_srtt = c.relay_min_rtt = cs.relay_ms * 1000;
    ep->s.rtt.samples = 1;
    ep->s.rtt.min_rtt = cs.host_ms * 1000;
    clock.advance_ms(1'000);
    kvx::relay_tick(ep, clock_now_us());
    EXPECT_FALSE(c.via_relay) << "not before 3 s in the state";
    clock.advance_ms(3'000);
    kvx::relay_tick(ep, clock_now_us());
    EXPECT_EQ(c.via_relay != 0, cs.moves) << cs.host_ms << " " << cs.relay_ms;
    if (cs.moves) {
      EXPECT_EQ(c.peer, c.relay);
      char text[96];
      std::snprintf(text, sizeof text, "через реле (оно ближе: %.0f мс против %.0f мс)", cs.relay_ms, cs.host_ms);
      EXPECT_EQ(viewer.rec.last_status(KVX_STATUS_UP), text);
    }
  }
}

TEST(Relay, LossNoticeIsCutToFitAndTagged) {
  TestEndpoint viewer(2);
  Keys keys;
  bring_up(viewer, 0x5151, addr("127.0.0.1", 40001), keys);
  auto l = viewer.lock();
  viewer.io->take_sent();
  std::vector<uint64_t> numbers(250);
  for (size_t i = 0; i < numbers.size(); ++i) numbers[i] = 1000 + i;
  const uint64_t asked = viewer.ep->s.counters.asked_again;
  kvx::nack_send(viewer.ep, numbers.data(), numbers.size());
  auto sent = viewer.io->take_sent();
  ASSERT_EQ(sent.size(), 1u);
  const Bytes& d = sent[0].bytes;
  EXPECT_EQ(sent[0].addr, addr("127.0.0.1", 40001));
  EXPECT_LE(d.size(), kvx::kMaxDatagram);
  EXPECT_EQ(d[0], kvx::kDgLossNotice);
  EXPECT_EQ(d[9], 0);
  const size_t n = d[10];
  EXPECT_EQ(n, (kvx::kMaxDatagram - 11 - 8) / 6);
  ASSERT_EQ(d.size(), 11 + 6 * n + 8);
  EXPECT_EQ(kvx::get_u48(d.data() + 11), 1000u);
  uint8_t mac[32];
  kvx::hmac_sha256(mac, std::span<const uint8_t>(keys.loss, 32), std::span<const uint8_t>(d.data(), 11 + 6 * n));
  EXPECT_EQ(0, std::memcmp(mac, d.data() + 11 + 6 * n, 8));
  EXPECT_EQ(viewer.ep->s.counters.asked_again, asked + n);
}

TEST(Relay, RouteLabels) {
  TestEndpoint viewer(2);
  auto l = viewer.lock();
  viewer.ep->conn.relay_known = 1;
  viewer.ep->conn.relay = addr("198.51.100.1", 21700);
  EXPECT_STREQ(kvx::route_label(viewer.ep, addr("198.51.100.1", 21700)), "relay");
  for (const char* lan : {"10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.0.9", "169.254.1.1"})
    EXPECT_STREQ(kvx::route_label(viewer.ep, addr(lan, 1)), "lan") << lan;
  for (const char* direct : {"172.32.0.1", "198.51.100.1", "8.8.8.8"})
    EXPECT_STREQ(kvx::route_label(viewer.ep, addr(direct, 2)), "direct") << direct;
}

TEST(Relay, PingTraceLinesFollowEpochsTimeoutsAndPongs) {
  quil::TestClock clock{5'000'000'000};
  quil::ScopedClock scoped{clock};
  TestEndpoint viewer(2);
  viewer.ep->settings.rtt_trace = true;
  Keys keys;
  testing::internal::CaptureStderr();
  bring_up(viewer, 0x5151, addr("127.0.0.1", 40001), keys);
  {
    auto l = viewer.lock();
    Endpoint* ep = viewer.ep;
    kvx::ping_tick(ep, clock_now_us());  // id 1, never sent
    clock.advance_ms(2'500);
    const uint64_t t2 = clock_now_us();
    kvx::ping_tick(ep, t2);  // id 1 times out; id 2
    // Id 2 goes out in a packet and its pong comes back 40 ms later.
    Bytes pt(4);
    Bytes body(12);
    kvx::put_u32(body.data(), 2);
    kvx::put_u64(body.data() + 4, t2);
    Bytes rec = record(kvx::kRecPing, body);
    pt.insert(pt.end(), rec.begin(), rec.end());
    kvx::trace_sent(ep, pt.data(), pt.size(), t2 + 1'000);
    kvx::trace_pong_rx(ep, 2, t2, addr("127.0.0.1", 40001), t2 + 40'000, 1);
    clock.advance_ms(300);
    kvx::ping_tick(ep, clock_now_us());  // id 3, still waiting at the next epoch
    kvx::trace_epoch(ep, "relay_preferred");
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("conn=0000000000005151 role=viewer epoch=1 route=direct mode=0 reason=session_up abandoned=0"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("epoch=1 timeout id=1 enqueue_us="), std::string::npos) << err;
  EXPECT_NE(err.find("epoch=1 pong_rx id=2 enqueue_us=" + std::to_string(5'002'500'000ull) +
                     " send_us=" + std::to_string(5'002'501'000ull) + " read_us=" + std::to_string(5'002'540'000ull) +
                     " raw_us=40000 srtt_us="),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("epoch=2 route=direct mode=0 reason=relay_preferred abandoned=1"), std::string::npos) << err;
}
