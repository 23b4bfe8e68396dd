// The host's registration with the rendezvous server, minute addresses and the viewer's lookup, against
// our server object on a test clock.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include "rv_rig.h"
#include "rv_wire.h"

using namespace kvxtest;
namespace rv = kvx::rv;

namespace {

std::string id_text(uint64_t id) {
  char t[16];
  rv::id_format(id, t);
  return t;
}

std::string read_text(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string address_report(uint32_t address, uint64_t expiry) {
  char t[64];
  std::snprintf(t, sizeof t, "%09u %llu", address, static_cast<unsigned long long>(expiry));
  return t;
}

uint64_t server_id(Rig& rig, TestEndpoint& t) {
  auto info = rig.server->host(t.ep->identity.ed_public);
  return info ? info->id : 0;
}

}  // namespace

TEST(RvRegistration, ResolvesSaysHelloRegistersAndKeepsAlive) {
  Rig rig;
  TestEndpoint host(1, host_config);
  Rig::Node& h = rig.add(host, 40001);
  rig.step();
  {
    auto l = host.lock();
    ASSERT_TRUE(host.ep->rv.resolved);
    EXPECT_EQ(host.ep->rv.server, rig.server_addr);
  }
  rig.run_ms(100);
  const uint64_t id = server_id(rig, host);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(host.rec.last_status(KVX_STATUS_REGISTERED), id_text(id));
  EXPECT_EQ(read_text(host.dir + "/id"), std::to_string(id) + "\n");
  EXPECT_EQ(host.rec.last_status(KVX_STATUS_ADDRESS), address_report(static_cast<uint32_t>(id), 0))
      << "a fixed address is the id, without expiry";
  EXPECT_EQ(rig.sent_to_server(h, rv::kHello), 1u);
  EXPECT_EQ(rig.sent_to_server(h, rv::kRegister), 1u);
  int16_t rtt = -1;
  {
    auto l = host.lock();
    rtt = host.ep->rv.reg_rtt_ms;
    EXPECT_GE(rtt, 0);
  }
  // The measured round trip goes to the app after the registration it came with.
  ASSERT_EQ(status_count(host.rec, KVX_STATUS_RV_RTT), 1u);
  EXPECT_EQ(host.rec.last_status(KVX_STATUS_RV_RTT), std::to_string(rtt));
  size_t registered_at = 0, rtt_at = 0;
  for (size_t i = 0; i < host.rec.status.size(); ++i) {
    if (host.rec.status[i].first == KVX_STATUS_REGISTERED) registered_at = i;
    if (host.rec.status[i].first == KVX_STATUS_RV_RTT) rtt_at = i;
  }
  EXPECT_GT(rtt_at, registered_at);

  // Registered: every 15 s, not before; the same id, and the same round trip, are reported once.
  rig.run_ms(14'800, 100);
  EXPECT_EQ(rig.sent_to_server(h, rv::kRegister), 1u);
  rig.run_ms(400, 100);
  EXPECT_EQ(rig.sent_to_server(h, rv::kRegister), 2u);
  EXPECT_EQ(status_count(host.rec, KVX_STATUS_REGISTERED), 1u);
  EXPECT_EQ(rig.server->stats().registrations, 2u);
}

TEST(RvRegistration, AsksForItsIdFromTheIdFileAndHonoursTheKeepAliveOverride) {
  kvx::EngineSettings settings;
  settings.rv_keepalive_us = 2'500'000;
  Rig rig;
  TestEndpoint host(1, settings, host_config);
  Rig::Node& h = rig.add(host, 40001);
  {
    auto l = host.lock();
    EXPECT_EQ(host.ep->rv.keepalive_us, 2'500'000u);
    host.ep->rv.node_id = 123'456'789;  // as read from its id file
  }
  rig.run_ms(100);
  EXPECT_EQ(server_id(rig, host), 123'456'789u) << "the server gives the id back";
  EXPECT_EQ(host.rec.last_status(KVX_STATUS_REGISTERED), "123 456 789");
  rig.run_ms(2'600, 100);
  EXPECT_EQ(rig.sent_to_server(h, rv::kRegister), 2u) << "the override sets the registered interval";
}

// A keep-alive override that is no interval leaves the default: a registered host does not send a
// registration in every round.
TEST(RvRegistration, AKeepAliveOverrideThatIsNoIntervalLeavesTheDefault) {
  for (const char* value : {"0", "-5", "abc", "nan", "", "10x", "0.0001"}) {
    SCOPED_TRACE(value);
    const kvx::EngineSettings settings = kvx::settings_read([value](const char* name) -> const char* {
      return std::string_view(name) == "KORVEX_RV_KA_MS" ? value : nullptr;
    });
    EXPECT_EQ(settings.rv_keepalive_us, 0u);
    Rig rig;
    TestEndpoint host(1, settings, host_config);
    Rig::Node& h = rig.add(host, 40001);
    rig.run_ms(100);
    ASSERT_EQ(status_count(host.rec, KVX_STATUS_REGISTERED), 1u);
    rig.run_ms(2'000);
    EXPECT_EQ(rig.sent_to_server(h, rv::kRegister), 1u);
  }
}

TEST(RvRegistration, LostServerIsReportedOnceAndHellosStartOver) {
  Rig rig;
  TestEndpoint host(1, host_config);
  Rig::Node& h = rig.add(host, 40001);
  rig.run_ms(100);
  ASSERT_EQ(status_count(host.rec, KVX_STATUS_REGISTERED), 1u);
  rig.server_up = false;
  rig.run_ms(64'000, 500);
  EXPECT_EQ(status_count(host.rec, KVX_STATUS_RV_LOST), 0u);
  rig.run_ms(2'000, 500);
  EXPECT_EQ(status_count(host.rec, KVX_STATUS_RV_LOST), 1u);
  EXPECT_EQ(host.rec.last_status(KVX_STATUS_RV_LOST), "нет связи с сервером адресов");
  const size_t hellos = rig.sent_to_server(h, rv::kHello);
  rig.run_ms(5'000, 100);
  EXPECT_NEAR(static_cast<double>(rig.sent_to_server(h, rv::kHello) - hellos), 5, 1) << "one hello a second";
  EXPECT_EQ(status_count(host.rec, KVX_STATUS_RV_LOST), 1u);

  rig.server_up = true;
  rig.run_ms(1'500, 100);
  auto l = host.lock();
  EXPECT_TRUE(host.ep->rv.registered);
  // The round trip was unknown while the server was lost; the new registration's is reported again
  // (measured in this test's 100 ms rounds), though it may equal the old one.
  EXPECT_EQ(status_count(host.rec, KVX_STATUS_RV_RTT), 2u);
  EXPECT_EQ(host.rec.last_status(KVX_STATUS_RV_RTT), std::to_string(host.ep->rv.reg_rtt_ms));
}

// A registration answer is taken only as the answer to the registration the host sent, from the
// server's address; one that echoes a token must echo that registration's.
TEST(RvRegistration, ForgedAnswersCannotRewriteTheIdOrTheAddress) {
  Rig rig;
  TestEndpoint host(1, host_config);
  rig.add(host, 40001);
  rig.run_ms(100);
  const uint64_t id = server_id(rig, host);
  ASSERT_NE(id, 0u);
  const size_t reports = host.rec.status.size();

  auto answer = [&](bool echo, const uint8_t* token) {
    rv::Registered r;
    r.id = 987'654'321;
    r.seen = addr("203.0.113.66", 666);
    std::memset(r.token, 0x66, 16);
    r.has_extra = true;
    r.flags = rv::kFlagKeepsMinutes;
    r.server_ms = quil::wall_ms();
    r.has_echo = echo;
    if (token) std::memcpy(r.echo, token, 16);
    Bytes d(96);
    d.resize(rv::build_registered(d.data(), d.size(), r));
    return d;
  };
  auto l = host.lock();
  Endpoint* ep = host.ep;
  const uint64_t now = clock_now_us();
  uint8_t sent_token[16];
  std::memcpy(sent_token, ep->rv.token, 16);
  const uint8_t wrong[16] = {1};
  // No registration outstanding: even the right token is no answer.
  kvx::rv_on_datagram(ep, answer(true, sent_token).data(), answer(true, sent_token).size(), rig.server_addr, now);
  EXPECT_EQ(ep->rv.node_id, id);
  kvx::rv_register(ep, clock_now_us());
  struct Case {
    const char* what;
    Bytes d;
    kvx::Addr from;
  } cases[] = {
      {"another registration's token", answer(true, wrong), rig.server_addr},
      {"not from the server", answer(true, sent_token), addr("127.0.0.1", 21701)},
      {"not from the server, without a token", answer(false, nullptr), addr("203.0.113.9", 21700)},
  };
  for (const Case& c : cases) {
    kvx::rv_on_datagram(ep, c.d.data(), c.d.size(), c.from, now);
    EXPECT_EQ(ep->rv.node_id, id) << c.what;
    EXPECT_TRUE(ep->rv.reg_outstanding) << c.what;
  }
  EXPECT_EQ(host.rec.status.size(), reports);
  EXPECT_EQ(read_text(host.dir + "/id"), std::to_string(id) + "\n");

  // The answer that names the token is taken.
  Bytes good = answer(true, sent_token);
  kvx::rv_on_datagram(ep, good.data(), good.size(), rig.server_addr, now);
  EXPECT_EQ(ep->rv.node_id, 987'654'321u);
  EXPECT_EQ(read_text(host.dir + "/id"), "987654321\n");
  EXPECT_EQ(host.rec.last_status(KVX_STATUS_REGISTERED), "987 654 321");
}

// A server that never echoes the token: its answers, with and without the flags and time, register
// the host, each only while a registration waits for one.
TEST(RvRegistration, AnswersWithoutAnEchoedTokenAreTaken) {
  Rig rig;
  TestEndpoint host(1, host_config);
  rig.add(host, 40001);
  rig.run_ms(100);
  ASSERT_NE(server_id(rig, host), 0u);
  auto l = host.lock();
  Endpoint* ep = host.ep;
  const struct {
    bool extra;
    uint64_t id;
    size_t size;
  } forms[] = {{false, 111'222'333, 9 + 8 + 6 + 16}, {true, 444'555'666, 9 + 8 + 6 + 16 + 9}};
  for (const auto& f : forms) {
    rv::Registered r;
    r.id = f.id;
    r.seen = addr("203.0.113.5", 40001);
    std::memset(r.token, 0x42, 16);
    r.has_extra = f.extra;
    r.server_ms = quil::wall_ms();
    Bytes d(96);
    d.resize(rv::build_registered(d.data(), d.size(), r));
    ASSERT_EQ(d.size(), f.size);
    kvx::rv_on_datagram(ep, d.data(), d.size(), rig.server_addr, clock_now_us());
    EXPECT_NE(ep->rv.node_id, f.id) << "no registration outstanding";
    kvx::rv_register(ep, clock_now_us());
    kvx::rv_on_datagram(ep, d.data(), d.size(), rig.server_addr, clock_now_us());
    EXPECT_EQ(ep->rv.node_id, f.id);
    EXPECT_FALSE(ep->rv.reg_outstanding);
    EXPECT_EQ(read_text(host.dir + "/id"), std::to_string(f.id) + "\n");
    EXPECT_EQ(host.rec.last_status(KVX_STATUS_REGISTERED), id_text(f.id));
  }
}

TEST(RvRegistration, ServerClockOffsetIsKeptUnlessItMovesByMoreThanHalfASecond) {
  quil::rendezvous::ServerConfig cfg;
  cfg.clock_offset_ms = 90'000;
  Rig rig(cfg);
  TestEndpoint host(1, host_config);
  rig.add(host, 40001);
  rig.run_ms(100);
  {
    auto l = host.lock();
    EXPECT_NEAR(static_cast<double>(host.ep->rv.offset_ms), 90'000, 50);
    EXPECT_EQ(kvx::rv_current_minute(host.ep), rig.server->current_minute());
  }
  const int64_t before = host.ep->rv.offset_ms;
  rig.run_ms(15'100, 100);  // a keep-alive answer with the server's time again
  auto l = host.lock();
  EXPECT_EQ(host.ep->rv.offset_ms, before);

  // A server time no clock can read is not taken: the offset, and the minute made with it, stay.
  Endpoint* ep = host.ep;
  const uint32_t minute = kvx::rv_current_minute(ep);
  for (const uint64_t server_ms : {UINT64_MAX, uint64_t{1} << 63, uint64_t{1} << 53}) {
    kvx::rv_register(ep, clock_now_us());
    rv::Registered r;
    r.id = ep->rv.node_id;
    r.seen = addr("203.0.113.5", 40001);
    std::memcpy(r.token, ep->rv.token, 16);
    r.has_extra = r.has_echo = true;
    r.flags = rv::kFlagKeepsMinutes;
    r.server_ms = server_ms;
    std::memcpy(r.echo, ep->rv.reg_token, 16);
    Bytes d(96);
    d.resize(rv::build_registered(d.data(), d.size(), r));
    kvx::rv_on_datagram(ep, d.data(), d.size(), rig.server_addr, clock_now_us());
    EXPECT_FALSE(ep->rv.reg_outstanding) << server_ms;  // the answer itself was taken
    EXPECT_EQ(ep->rv.offset_ms, before) << server_ms;
    EXPECT_EQ(kvx::rv_current_minute(ep), minute) << server_ms;
  }
}

TEST(RvMinutes, CandidateTableTurnsByShiftingOrStartsOver) {
  kvx::RvState r{};
  r.table_minute = 100;
  for (auto& key : r.candidates) key[0] = 1, key[1] = 2, key[2] = 3;
  kvx::rv_table_turn(r, 101);
  EXPECT_EQ(r.candidates[5][0], 2);
  EXPECT_EQ(r.candidates[5][1], 3);
  EXPECT_EQ(r.candidates[5][2], 0) << "the new m+1 starts at candidate 0";
  kvx::rv_table_turn(r, 103);
  EXPECT_EQ(r.candidates[80][0], 0);
  EXPECT_EQ(r.candidates[80][1], 0);
  for (auto& key : r.candidates) key[0] = 1, key[1] = 2, key[2] = 3;
  kvx::rv_table_turn(r, 103);  // same minute: unchanged
  EXPECT_EQ(r.candidates[0][2], 3);
  kvx::rv_table_turn(r, 106);  // three minutes on: cleared
  EXPECT_EQ(r.candidates[0][1], 0);
  r.candidates[0][1] = 4;
  kvx::rv_table_turn(r, 105);  // backwards: cleared
  EXPECT_EQ(r.candidates[0][1], 0);
  EXPECT_EQ(r.table_minute, 105u);
}

TEST(RvMinutes, TakenColumnsMoveTheirCandidateUpToFifteen) {
  kvx::RvState r{};
  r.candidates[0][1] = 14;
  r.candidates[2][0] = 15;
  rv::MinuteAnswer a;
  a.count = 3;
  a.set_taken(0, 1);
  EXPECT_TRUE(kvx::rv_table_mark_taken(r, a));
  EXPECT_EQ(r.candidates[0][1], 15);
  EXPECT_TRUE(kvx::rv_table_mark_taken(r, a) == false) << "15 stays 15 and asks for nothing";
  rv::MinuteAnswer b;
  b.count = 3;
  b.set_taken(2, 0);
  b.set_taken(1, 2);
  EXPECT_TRUE(kvx::rv_table_mark_taken(r, b));
  EXPECT_EQ(r.candidates[2][0], 15);
  EXPECT_EQ(r.candidates[1][2], 1);
}

TEST(RvMinutes, AnswerForAnotherMinuteChangesOnlyTheToken) {
  TestEndpoint host(1, host_config);
  auto l = host.lock();
  Endpoint* ep = host.ep;
  ep->rv.resolved = 1;
  ep->rv.server = addr("127.0.0.1", 21700);
  ep->rv.table_minute = ep->rv.last_minute_reg_minute = 500;
  rv::MinuteAnswer a;
  a.minute = 499;
  a.count = 1;
  a.set_taken(0, 1);
  a.has_token = true;
  std::memset(a.token, 0x42, 16);
  Bytes d(64);
  d.resize(rv::build_minute_answer(d.data(), d.size(), a));
  kvx::rv_on_datagram(ep, d.data(), d.size(), ep->rv.server, clock_now_us());
  EXPECT_EQ(ep->rv.token[0], 0x42);
  EXPECT_TRUE(ep->rv.token_valid);
  EXPECT_EQ(ep->rv.candidates[0][1], 0);
  EXPECT_FALSE(ep->rv.holds_minute);
  EXPECT_EQ(ep->rv.registered_minute, 0u);
}

// The host turns rotating while its first minute registration (without its own addresses) is on its
// way: that registration's answer confirms nothing new, and the next registration carries them.
TEST(RvMinutes, AnAnswerFromBeforeTheKeysChangedConfirmsNoneOfTheNewAddresses) {
  TestEndpoint host(1, host_config);
  Endpoint* ep = host.ep;
  {
    auto l = host.lock();
    ep->rv.resolved = 1;
    ep->rv.server = addr("127.0.0.1", 21700);
    ep->rv.registered = 1;
    ep->rv.keeps_minutes = 1;
    ep->rv.token_valid = 1;
    ep->rv.table_minute = ep->rv.last_minute_reg_minute = kvx::rv_current_minute(ep);
  }
  ASSERT_EQ(ep_set_address_keys(ep, 1, nullptr, 0), 0);
  auto l = host.lock();
  rv::MinuteAnswer a;
  a.minute = ep->rv.table_minute;
  a.count = 1;
  Bytes d(64);
  d.resize(rv::build_minute_answer(d.data(), d.size(), a));
  kvx::rv_on_datagram(ep, d.data(), d.size(), ep->rv.server, clock_now_us());
  EXPECT_EQ(ep->rv.registered_minute, 0u);
  EXPECT_TRUE(ep->rv.reregister) << "the registration with the new addresses is still due";
  EXPECT_EQ(host.rec.last_status(KVX_STATUS_ADDRESS), "") << "no address the server does not know";

  // Once the registration with them has gone out, its answer confirms the minute.
  kvx::rv_register_minutes(ep, clock_now_us());
  a.minute = ep->rv.last_minute_reg_minute;
  d.resize(64);
  d.resize(rv::build_minute_answer(d.data(), d.size(), a));
  kvx::rv_on_datagram(ep, d.data(), d.size(), ep->rv.server, clock_now_us());
  EXPECT_EQ(ep->rv.registered_minute, a.minute);
  EXPECT_FALSE(ep->rv.reregister);
  EXPECT_EQ(host.rec.last_status(KVX_STATUS_ADDRESS).substr(0, 9),
            address_report(rv_minute_address(ep->rv.address_key, rv::kKindOwn, a.minute, 0), 0).substr(0, 9));
}

// Two hosts that carry the same pair key: the second finds its addresses taken and moves on.
TEST(RvMinutes, CollisionsMoveTheCandidateAndTheMinuteTurns) {
  Rig rig;
  TestEndpoint a(1, host_config), b(1, host_config);
  rig.add(a, 40001);
  rig.add(b, 40002);
  uint8_t pair_key[32];
  kvx::random_bytes(pair_key, sizeof pair_key);
  ASSERT_EQ(ep_set_address_keys(a.ep, 1, pair_key, 1), 0);
  rig.run_ms(200);
  ASSERT_EQ(ep_set_address_keys(b.ep, 1, pair_key, 1), 0);
  rig.run_ms(500);
  const uint32_t m = rig.server->current_minute();
  {
    auto la = a.lock();
    auto lb = b.lock();
    EXPECT_EQ(a.ep->rv.registered_minute, m);
    EXPECT_EQ(b.ep->rv.registered_minute, m);
    for (int col = 0; col < 3; ++col) {
      EXPECT_EQ(a.ep->rv.candidates[1][col], 0) << col;
      EXPECT_EQ(b.ep->rv.candidates[1][col], 1) << col;
      EXPECT_EQ(b.ep->rv.candidates[0][col], 0) << "its own key collided with nothing";
    }
    EXPECT_FALSE(b.ep->rv.reregister);
    const uint32_t own = rv_minute_address(b.ep->rv.address_key, rv::kKindOwn, m, 0);
    const uint64_t expiry = (m + 1ull) * 60'000 - static_cast<uint64_t>(b.ep->rv.offset_ms);
    EXPECT_EQ(b.rec.last_status(KVX_STATUS_ADDRESS), address_report(own, expiry));
  }
  EXPECT_GE(rig.server->stats().collisions, 3u);

  // The minute turns: both register again, and what was learned for minutes m and m+1 stays.
  const uint64_t to_turn = 60'000 - quil::wall_ms() % 60'000;
  rig.run_ms(to_turn + 1'500, 100);
  auto lb = b.lock();
  EXPECT_EQ(b.ep->rv.registered_minute, m + 1);
  EXPECT_EQ(b.ep->rv.table_minute, m + 1);
  EXPECT_EQ(b.ep->rv.candidates[1][0], 1);
  EXPECT_EQ(b.ep->rv.candidates[1][1], 1);
  const uint32_t own = rv_minute_address(b.ep->rv.address_key, rv::kKindOwn, m + 1, 0);
  EXPECT_EQ(b.rec.last_status(KVX_STATUS_ADDRESS).substr(0, 9), address_report(own, 0).substr(0, 9));
}

TEST(RvMinutes, WithoutMinutesAtTheServerTheIdIsTheAddress) {
  quil::rendezvous::ServerConfig cfg;
  cfg.keeps_minutes = false;
  Rig rig(cfg);
  TestEndpoint host(1, host_config);
  Rig::Node& h = rig.add(host, 40001);
  ASSERT_EQ(ep_set_address_keys(host.ep, 1, nullptr, 0), 0);
  EXPECT_EQ(host.rec.last_status(KVX_STATUS_ADDRESS), "") << "rotating, nothing known yet: nothing changed";
  rig.run_ms(3'000, 100);
  const uint64_t id = server_id(rig, host);
  EXPECT_EQ(host.rec.last_status(KVX_STATUS_ADDRESS), address_report(static_cast<uint32_t>(id), 0));
  EXPECT_EQ(rig.sent_to_server(h, rv::kMinuteRegister), 0u);
}

TEST(RvLookup, KnownHostsArePinnedByIdAndTheServerCannotWaiveIt) {
  TestEndpoint viewer(2);
  Endpoint* ep = viewer.ep;
  ASSERT_TRUE(ep->rv.resolved);
  uint8_t k1[32], k2[32];
  kvx::random_bytes(k1, 32);
  kvx::random_bytes(k2, 32);
  // Answers one attempt as a server would (from its address), with the key given.
  auto attempt = [&](uint64_t address, const uint8_t* expected, const uint8_t* answered_key, bool waived) {
    ConnectRequest req{};
    req.address = address;
    req.host_key = expected;
    EXPECT_EQ(ep_connect(ep, &req), 0);
    auto l = viewer.lock();
    rv::LookupAnswer a;
    std::memcpy(a.host_key, answered_key, 32);
    rv::addr_list_keep(a.candidates, addr("127.0.0.1", 40001));
    a.waived = waived;
    Bytes d(200);
    d.resize(rv::build_lookup_answer(d.data(), d.size(), ep->conn.conn_id, a));
    kvx::rv_on_datagram(ep, d.data(), d.size(), ep->rv.server, clock_now_us());
    return ep->conn.state;
  };
  const char* changed = "ключ удалённого места изменился — возможна подмена, соединение прервано";
  EXPECT_EQ(attempt(123'456'789, nullptr, k1, false), kvx::kStateConnecting);
  EXPECT_EQ(viewer.rec.last_status(KVX_STATUS_CONNECTING), "соединение…");
  EXPECT_EQ(attempt(123'456'789, nullptr, k2, true), kvx::kStateIdle) << "a waiver does not unpin the id";
  EXPECT_EQ(viewer.rec.last_status(KVX_STATUS_ATTEMPT_FAILED), changed);
  EXPECT_EQ(attempt(123'456'789, nullptr, k1, true), kvx::kStateConnecting);

  // A pair's minute address is checked against the pair's key and never pinned.
  EXPECT_EQ(attempt(555'000'111, k1, k2, true), kvx::kStateIdle);
  EXPECT_EQ(viewer.rec.last_status(KVX_STATUS_ATTEMPT_FAILED), "по этому адресу другой компьютер");
  EXPECT_EQ(attempt(555'000'111, k1, k1, true), kvx::kStateConnecting);
  EXPECT_EQ(attempt(555'000'111, k2, k2, false), kvx::kStateConnecting) << "the minute address was not pinned";
}

TEST(RvLookup, MinuteAddressOfTheCApiMatchesTheWireCode) {
  const uint8_t zero[32] = {};
  const uint32_t a = rv_minute_address(zero, 112, 0, 0);
  EXPECT_EQ(a, rv::minute_address(zero, 112, 0, 0));
  EXPECT_GE(a, 100'000'000u);
  EXPECT_LE(a, 999'999'999u);
  EXPECT_NE(a, rv_minute_address(zero, 112, 0, 1));
}
