// The server driven in-process: datagrams in, datagrams out, time from a test clock.
#include <gtest/gtest.h>

#include <cstring>

#include "client.h"
#include "quil/rendezvous/server.h"

using namespace quil::rendezvous;
using namespace rvtest;

namespace {

const Addr kRelay = Addr::v4(127, 0, 0, 1, 21700);
const Addr kViewerAddr = Addr::v4(192, 0, 2, 50, 50000);

class ServerTest : public ::testing::Test {
protected:
  quil::TestClock clock;
  ServerConfig cfg;
  std::unique_ptr<Server> srv;

  ServerTest() {
    cfg.relay = kRelay;
    cfg.loopback_candidates = false;  // the tests' peers sit at made-up addresses
  }
  void start() { srv = std::make_unique<Server>(cfg, &clock); }
  void SetUp() override { start(); }

  std::vector<Outgoing> send(const Bytes& d, const Addr& from) {
    srv->receive(d.data(), d.size(), from);
    return srv->take_due();
  }

  // The one datagram the server answers with (to `to`, of type `type`); empty when there is none.
  static Bytes only(const std::vector<Outgoing>& out, uint8_t type, const Addr* to = nullptr) {
    Bytes found;
    int count = 0;
    for (const Outgoing& o : out)
      if (!o.bytes.empty() && o.bytes[0] == type && (!to || o.to == *to)) {
        found = o.bytes;
        ++count;
      }
    EXPECT_LE(count, 1);
    return found;
  }

  // Hello, challenge, registration: the host ends up registered with the id it was given.
  rv::Registered register_host(TestHost& h, uint64_t want_id = 0, std::vector<Addr> addrs = {},
                               uint16_t rtt = rv::kRttUnknown) {
    Bytes c = only(send(h.hello(), h.addr), rv::kChallenge, &h.addr);
    EXPECT_TRUE(rv::parse_challenge(c.data(), c.size(), h.token));
    Bytes r = only(send(h.registration(want_id, "desk", addrs, rtt), h.addr), rv::kRegistered, &h.addr);
    rv::Registered ok;
    EXPECT_TRUE(rv::parse_registered(r.data(), r.size(), &ok));
    std::memcpy(h.token, ok.token, 16);
    h.id = ok.id;
    return ok;
  }

  rv::MinuteAnswer register_minutes(TestHost& h, uint32_t minute, const std::vector<std::array<uint32_t, 3>>& addrs,
                                    uint8_t rotating = 1) {
    Bytes a = only(send(h.minutes(minute, addrs, rotating), h.addr), rv::kMinuteAnswer, &h.addr);
    rv::MinuteAnswer ans;
    EXPECT_TRUE(rv::parse_minute_answer(a.data(), a.size(), &ans));
    return ans;
  }

  // A lookup of the host by its id: the viewer's answer and the host's notice.
  std::pair<rv::LookupAnswer, rv::ViewerNotice> look_with_notice(uint64_t conn, const TestHost& h) {
    std::vector<Outgoing> out;
    rv::LookupAnswer ans = look(conn, h.id, &out);
    rv::ViewerNotice notice;
    Bytes nb = only(out, rv::kViewerNotice, &h.addr);
    EXPECT_TRUE(rv::parse_viewer_notice(nb.data(), nb.size(), &notice));
    return {ans, notice};
  }

  rv::LookupAnswer look(uint64_t conn, uint64_t address, std::vector<Outgoing>* all = nullptr,
                        const uint8_t* expected = nullptr, const Bytes& request = {}) {
    const uint8_t viewer_key[32] = {7};
    auto out = send(lookup(conn, address, viewer_key, 0, {}, request, expected), kViewerAddr);
    Bytes a = only(out, rv::kLookupAnswer, &kViewerAddr);
    rv::LookupAnswer ans;
    EXPECT_TRUE(rv::parse_lookup_answer(a.data(), a.size(), &ans));
    if (all) *all = out;
    return ans;
  }
};

}  // namespace

TEST_F(ServerTest, RegistrationGivesNineDigitIdSeenAddressAndEchoesTheToken) {
  TestHost h(1);
  Bytes c = only(send(h.hello(), h.addr), rv::kChallenge, &h.addr);
  ASSERT_TRUE(rv::parse_challenge(c.data(), c.size(), h.token));
  uint8_t used[16];
  std::memcpy(used, h.token, 16);
  Bytes r = only(send(h.registration(0, "desk", {Addr::v4(192, 168, 1, 20, 40000)}, 42), h.addr), rv::kRegistered);
  rv::Registered ok;
  ASSERT_TRUE(rv::parse_registered(r.data(), r.size(), &ok));
  EXPECT_GE(ok.id, 100'000'000u);
  EXPECT_LE(ok.id, 999'999'999u);
  EXPECT_EQ(ok.seen, h.addr);
  ASSERT_TRUE(ok.has_extra && ok.has_echo);
  EXPECT_EQ(0, std::memcmp(ok.echo, used, 16));
  EXPECT_NE(0, std::memcmp(ok.token, used, 16));
  EXPECT_EQ(ok.flags, rv::kFlagKeepsMinutes);
  EXPECT_EQ(ok.server_ms, clock.wall_us() / 1000);

  auto info = srv->host(h.pk);
  ASSERT_TRUE(info && info->online);
  EXPECT_EQ(info->id, ok.id);
  EXPECT_EQ(info->name, "desk");
  EXPECT_EQ(info->rtt_ms, 42);

  // Re-registering with the new token keeps the id.
  std::memcpy(h.token, ok.token, 16);
  EXPECT_EQ(register_host(h).id, ok.id);
}

TEST_F(ServerTest, TokensLatestAndPreviousAreGoodOthersGetAFreshHelloAnswer) {
  TestHost h(2);
  register_host(h);
  uint8_t t1[16], t2[16];
  std::memcpy(t1, h.token, 16);
  auto register_with = [&](const uint8_t* token, uint8_t* next) {
    std::memcpy(h.token, token, 16);
    auto out = send(h.registration(), h.addr);
    Bytes r = only(out, rv::kRegistered);
    rv::Registered ok;
    if (r.empty() || !rv::parse_registered(r.data(), r.size(), &ok)) {
      EXPECT_FALSE(only(out, rv::kChallenge, &h.addr).empty()) << "a refused token gets the hello answer";
      return false;
    }
    if (next) std::memcpy(next, ok.token, 16);
    return true;
  };
  EXPECT_TRUE(register_with(t1, t2));      // latest; answered with t2
  EXPECT_TRUE(register_with(t1, nullptr)); // that answer was lost: t1 is still the previous token
  EXPECT_TRUE(register_with(t2, nullptr)); // t2 is now the previous one
  EXPECT_FALSE(register_with(t2, nullptr)); // and now too old
  EXPECT_FALSE(register_with(t1, nullptr));

  // An unknown key gets the hello answer too.
  TestHost stranger(3);
  auto out = send(stranger.registration(), stranger.addr);
  EXPECT_FALSE(only(out, rv::kChallenge, &stranger.addr).empty());
  EXPECT_EQ(srv->stats().bad_tokens, 3u);
}

TEST_F(ServerTest, OneSourceBringsOnlySoManyNewKeysAMinute) {
  cfg.new_keys_per_minute = 3;
  start();
  const Addr flooder = Addr::v4(198, 51, 100, 7, 1000);
  TestHost known(40, flooder);
  register_host(known);  // the first of the three
  auto challenged = [&](uint8_t seed, const Addr& from, bool as_registration = false) {
    TestHost h(seed, from);
    return !only(send(as_registration ? h.registration() : h.hello(), from), rv::kChallenge, &from).empty();
  };
  EXPECT_TRUE(challenged(41, flooder));
  // An unknown key's registration makes a place just as a hello does, and counts the same.
  EXPECT_TRUE(challenged(42, Addr::v4(198, 51, 100, 7, 2000), true));
  for (uint8_t seed = 43; seed < 60; ++seed) {
    EXPECT_FALSE(challenged(seed, Addr::v4(198, 51, 100, 7, seed), seed % 2 == 0)) << int(seed);
  }
  EXPECT_EQ(srv->stats().new_keys_limited, 17u);
  // Keys the server knows are answered from there, and every other source keeps its allowance.
  EXPECT_TRUE(challenged(41, flooder));
  register_host(known);
  TestHost other(60, Addr::v4(198, 51, 100, 8, 1000));
  register_host(other);
  EXPECT_TRUE(other.id != 0);
  // A minute later the flooder may bring new keys again.
  clock.advance_ms(60'000);
  EXPECT_TRUE(challenged(65, flooder));
}

TEST_F(ServerTest, BadSignaturesAreDroppedWithoutAnswer) {
  TestHost h(4), other(5);
  Bytes c = only(send(h.hello(), h.addr), rv::kChallenge);
  ASSERT_TRUE(rv::parse_challenge(c.data(), c.size(), h.token));
  EXPECT_TRUE(send(h.registration(0, "desk", {}, rv::kRttUnknown, other.sk), h.addr).empty());
  Bytes flipped = h.registration();
  flipped[rv::kFrame + 32 + 16] ^= 1;  // the id, under the signature
  EXPECT_TRUE(send(flipped, h.addr).empty());
  EXPECT_EQ(srv->stats().bad_signatures, 2u);
  EXPECT_FALSE(srv->host(h.pk)->registered);
}

TEST_F(ServerTest, IdsAreKeptWhenFreeAndNeverAnotherHostsOrALiveMinuteAddress) {
  TestHost a(6), b(7, Addr::v4(10, 0, 0, 2, 40000)), c(8, Addr::v4(10, 0, 0, 3, 40000));
  EXPECT_EQ(register_host(a, 123'456'789).id, 123'456'789u);
  const uint64_t b_id = register_host(b, 123'456'789).id;
  EXPECT_NE(b_id, 123'456'789u);
  // b holds a minute address; c asks for that number as its id.
  const uint32_t m = srv->current_minute();
  ASSERT_FALSE(register_minutes(b, m, {{0, 555'555'555, 0}}).taken(0, 1));
  const uint64_t c_id = register_host(c, 555'555'555).id;
  EXPECT_NE(c_id, 555'555'555u);
  EXPECT_NE(c_id, b_id);
  TestHost d(9, Addr::v4(10, 0, 0, 4, 40000));
  const uint64_t d_id = register_host(d, 42).id;  // not nine digits
  EXPECT_GE(d_id, 100'000'000u);
}

TEST_F(ServerTest, MinuteRegistrationReportsCollisionsPerKeyAndColumn) {
  TestHost a(10), b(11, Addr::v4(10, 0, 0, 2, 40000));
  register_host(a);
  register_host(b);
  const uint32_t m = srv->current_minute();
  rv::MinuteAnswer first = register_minutes(a, m, {{111'000'001, 111'000'002, 111'000'003}});
  EXPECT_EQ(first.minute, m);
  EXPECT_EQ(first.count, 1);
  for (int col = 0; col < 3; ++col) EXPECT_FALSE(first.taken(0, col));
  // b's second key wants a's address of minute m; its third key a's numeric id; its first key holds
  // one address twice in columns (fine) and its fourth key repeats the first key's address (taken).
  rv::MinuteAnswer ans = register_minutes(
      b, m, {{222'000'001, 222'000'001, 0}, {0, 111'000'002, 0}, {static_cast<uint32_t>(a.id), 0, 0},
             {0, 0, 222'000'001}});
  EXPECT_FALSE(ans.taken(0, 0));
  EXPECT_FALSE(ans.taken(0, 1));
  EXPECT_TRUE(ans.taken(1, 1));
  EXPECT_TRUE(ans.taken(2, 0));
  EXPECT_TRUE(ans.taken(3, 2));
  EXPECT_EQ(srv->stats().collisions, 3u);
  // a registers again with the same addresses: its own, not a collision.
  EXPECT_FALSE(register_minutes(a, m, {{111'000'001, 111'000'002, 111'000'003}}).taken(0, 1));

  // Once a is silent past the host time-out its addresses are free again.
  clock.advance_ms(cfg.host_timeout_ms + 1);
  register_host(b);
  EXPECT_FALSE(register_minutes(b, m, {{0, 111'000'002, 0}}).taken(0, 1));
}

TEST_F(ServerTest, RegistrationAnswerSaysWhenTheServerHoldsThisMinute) {
  TestHost h(12);
  register_host(h);
  register_minutes(h, srv->current_minute(), {{0, 300'000'000, 0}});
  Bytes r = only(send(h.registration(), h.addr), rv::kRegistered);
  rv::Registered ok;
  ASSERT_TRUE(rv::parse_registered(r.data(), r.size(), &ok));
  EXPECT_EQ(ok.flags, rv::kFlagKeepsMinutes | rv::kFlagHoldsMinute);
  std::memcpy(h.token, ok.token, 16);
  clock.advance_ms(rv::kMinuteMs);
  EXPECT_EQ(register_host(h).flags, rv::kFlagKeepsMinutes) << "the minute turned";

  // A server without minute addresses says so and ignores minute registrations.
  cfg.keeps_minutes = false;
  start();
  TestHost g(13);
  EXPECT_EQ(register_host(g).flags, 0);
  EXPECT_TRUE(send(g.minutes(srv->current_minute(), {{1, 2, 3}}), g.addr).empty());
}

TEST_F(ServerTest, MinuteRegistrationWithABadTokenGetsTheHelloAnswer) {
  TestHost h(14);
  register_host(h);
  std::memset(h.token, 0, 16);
  auto out = send(h.minutes(srv->current_minute(), {{1, 2, 3}}), h.addr);
  EXPECT_TRUE(only(out, rv::kMinuteAnswer).empty());
  EXPECT_FALSE(only(out, rv::kChallenge, &h.addr).empty());
}

TEST_F(ServerTest, LookupAnswersWithObservedAddressFirstAndNotifiesTheHost) {
  TestHost h(15, Addr::v4(198, 51, 100, 7, 41000));
  // The host announces its LAN address and, again, the one the server sees.
  register_host(h, 0, {Addr::v4(192, 168, 1, 20, 40000), h.addr});
  const uint8_t viewer_key[32] = {9, 9, 9};
  const uint8_t node_bytes[8] = {0x15, 0xcd, 0x5b, 0x07, 0, 0, 0, 0x80};  // a node id as the viewer wrote it
  Bytes req = lookup(0xabcdef0123456789, h.id, viewer_key, kvx::get_u64(node_bytes),
                     {Addr::v4(10, 9, 8, 7, 6000)}, Bytes{1, 2, 3});
  auto out = send(req, kViewerAddr);

  Bytes a = only(out, rv::kLookupAnswer, &kViewerAddr);
  rv::LookupAnswer ans;
  ASSERT_TRUE(rv::parse_lookup_answer(a.data(), a.size(), &ans));
  EXPECT_EQ(kvx::get_u64(a.data() + 1), 0xabcdef0123456789u);
  EXPECT_EQ(ans.status, 0);
  EXPECT_EQ(0, std::memcmp(ans.host_key, h.pk, 32));
  ASSERT_EQ(ans.candidates.count, 2);
  EXPECT_EQ(ans.candidates.a[0], h.addr);
  EXPECT_EQ(ans.candidates.a[1], Addr::v4(192, 168, 1, 20, 40000));
  EXPECT_EQ(ans.relay, kRelay);
  EXPECT_EQ(rv::ticket_rate_kbps(ans.ticket), cfg.relay_rate_kbps);
  EXPECT_FALSE(ans.waived);

  Bytes n = only(out, rv::kViewerNotice, &h.addr);
  rv::ViewerNotice v;
  ASSERT_TRUE(rv::parse_viewer_notice(n.data(), n.size(), &v));
  EXPECT_EQ(kvx::get_u64(n.data() + 1), 0xabcdef0123456789u);
  EXPECT_EQ(0, std::memcmp(v.viewer_key, viewer_key, 32));
  EXPECT_EQ(0, std::memcmp(v.node_id, node_bytes, 8));
  ASSERT_EQ(v.candidates.count, 2);
  EXPECT_EQ(v.candidates.a[0], kViewerAddr);
  EXPECT_EQ(v.candidates.a[1], Addr::v4(10, 9, 8, 7, 6000));
  EXPECT_EQ(v.relay, kRelay);
  EXPECT_NE(0, std::memcmp(v.ticket, ans.ticket, 32)) << "each side has a ticket of its own";
  ASSERT_TRUE(v.has_dialed);
  EXPECT_EQ(v.dialed, h.id);

  // On one machine only loopback candidates are passed on, either way.
  cfg.loopback_candidates = true;
  start();
  TestHost local(25, Addr::v4(127, 0, 0, 1, 41000));
  register_host(local, 0, {Addr::v4(192, 168, 1, 20, 40000), Addr::v4(127, 0, 0, 2, 40000)});
  out = send(lookup(0x99, local.id, viewer_key, 0, {Addr::v4(10, 9, 8, 7, 6000)}), Addr::v4(127, 0, 0, 1, 42000));
  a = only(out, rv::kLookupAnswer);
  ASSERT_TRUE(rv::parse_lookup_answer(a.data(), a.size(), &ans));
  ASSERT_EQ(ans.candidates.count, 2);
  EXPECT_EQ(ans.candidates.a[1], Addr::v4(127, 0, 0, 2, 40000));
  n = only(out, rv::kViewerNotice);
  ASSERT_TRUE(rv::parse_viewer_notice(n.data(), n.size(), &v));
  EXPECT_EQ(v.candidates.count, 1);
}

TEST_F(ServerTest, LookupFailuresCarryTheirStatus) {
  TestHost h(16);
  register_host(h);
  const uint8_t wrong_key[32] = {1};
  EXPECT_EQ(look(1, 999'999'999).status, rv::kStatusNoSuchAddress);
  EXPECT_EQ(look(3, h.id, nullptr, wrong_key).status, rv::kStatusOtherComputer);
  EXPECT_EQ(look(5, h.id, nullptr, h.pk).status, rv::kStatusOk);

  // A lookup that is not padded to its full size is not answered at all.
  const uint8_t key[32] = {};
  Bytes shortened = lookup(7, h.id, key, 0);
  shortened.resize(rv::kLookupSize - 1);
  EXPECT_TRUE(send(shortened, kViewerAddr).empty());

  clock.advance_ms(cfg.host_timeout_ms + 1);
  std::vector<Outgoing> out;
  EXPECT_EQ(look(9, h.id, &out).status, rv::kStatusOffline);
  EXPECT_TRUE(only(out, rv::kViewerNotice).empty());

  cfg.require_request = true;
  cfg.lookups_per_minute = 2;
  start();
  register_host(h);
  EXPECT_EQ(look(11, h.id).status, rv::kStatusNoTicket);
  EXPECT_EQ(look(13, h.id, nullptr, nullptr, Bytes{1}).status, rv::kStatusOk);
  EXPECT_EQ(look(15, h.id, nullptr, nullptr, Bytes{1}).status, rv::kStatusLimited);
  clock.advance_ms(60'000);
  register_host(h);
  EXPECT_EQ(look(17, h.id, nullptr, nullptr, Bytes{1}).status, rv::kStatusOk);
}

TEST_F(ServerTest, MinuteAddressesAreFoundAroundTheirMinuteAndRotatingHostsNotByTheirId) {
  TestHost h(17);
  register_host(h);
  const uint32_t m = srv->current_minute();
  register_minutes(h, m, {{400'000'001, 400'000'002, 400'000'003}, {500'000'001, 500'000'002, 500'000'003}});
  for (uint32_t a : {400'000'001u, 400'000'002u, 500'000'003u}) {
    rv::LookupAnswer ans = look(a, a);
    EXPECT_EQ(ans.status, rv::kStatusOk) << a;
    EXPECT_TRUE(ans.waived) << "the server marks minute addresses";
  }
  EXPECT_EQ(look(1, h.id).status, rv::kStatusNoSuchAddress) << "rotating: the id is no way in";
  clock.advance_ms(3 * rv::kMinuteMs);  // m-1 .. m+1 are all past
  register_host(h);                     // still online
  EXPECT_EQ(look(3, 400'000'003).status, rv::kStatusNoSuchAddress);

  // In fixed mode the id works and the extra keys' addresses too.
  register_minutes(h, srv->current_minute(), {{0, 0, 0}, {0, 600'000'000, 0}}, 0);
  EXPECT_EQ(look(5, h.id).status, rv::kStatusOk);
  EXPECT_EQ(look(7, 600'000'000).status, rv::kStatusOk);
}

TEST_F(ServerTest, RelayBindsBothSidesWithCookiesAndForwards) {
  TestHost h(18);
  register_host(h);
  const uint64_t conn = 0x1111222233334445;
  auto [ans, notice] = look_with_notice(conn, h);

  // First probe: a cookie comes back, nothing is bound yet.
  auto probe = [&](const Addr& from, uint8_t role, const uint8_t* ticket, const uint8_t* cookie) {
    Bytes a = only(send(relay_probe(conn, role, ticket, cookie), from), kvx::kDgRelayAnswer, &from);
    uint8_t got[16] = {};
    EXPECT_TRUE(rv::relay_answer_cookie(a.data(), a.size(), got)) << "no answer";
    return std::pair<std::vector<uint8_t>, uint8_t>(std::vector<uint8_t>(got, got + 16), a.size() > 9 ? a[9] : 0);
  };
  auto [viewer_cookie, info0] = probe(kViewerAddr, rv::kRoleViewer, ans.ticket, nullptr);
  EXPECT_EQ(srv->relay_bindings(), 0u);
  auto [again, info1] = probe(kViewerAddr, rv::kRoleViewer, ans.ticket, viewer_cookie.data());
  EXPECT_EQ(again, viewer_cookie);
  EXPECT_EQ(info1, 2) << "the viewer's side is bound";
  EXPECT_EQ(srv->relay_bindings(), 1u);

  // The viewer's cookie does not bind the host's side, nor from another address.
  auto [host_cookie, info2] = probe(h.addr, rv::kRoleHost, notice.ticket, viewer_cookie.data());
  EXPECT_EQ(info2, 2);
  const Addr elsewhere = Addr::v4(203, 0, 113, 1, 999);
  auto [other_cookie, info3] = probe(elsewhere, rv::kRoleHost, notice.ticket, host_cookie.data());
  EXPECT_EQ(info3, 2);
  auto [kept, info4] = probe(h.addr, rv::kRoleHost, notice.ticket, host_cookie.data());
  EXPECT_EQ(info4, 3);

  // Forwarded both ways, unchanged; a third address gets nothing through.
  Bytes p = session_packet(conn, 5);
  auto fwd = send(p, h.addr);
  ASSERT_EQ(fwd.size(), 1u);
  EXPECT_EQ(fwd[0].to, kViewerAddr);
  EXPECT_EQ(fwd[0].bytes, p);
  fwd = send(p, kViewerAddr);
  ASSERT_EQ(fwd.size(), 1u);
  EXPECT_EQ(fwd[0].to, h.addr);
  EXPECT_TRUE(send(p, elsewhere).empty());
  EXPECT_TRUE(send(session_packet(conn + 2, 5), h.addr).empty()) << "another connection";

  // Tickets are checked: forged, for the other role, or for another connection.
  uint8_t forged[32];
  std::memcpy(forged, ans.ticket, 32);
  forged[31] ^= 1;
  const uint64_t before = srv->stats().relay_bad_tickets;
  EXPECT_TRUE(send(relay_probe(conn, rv::kRoleViewer, forged), kViewerAddr).empty());
  EXPECT_TRUE(send(relay_probe(conn, rv::kRoleHost, ans.ticket), kViewerAddr).empty());
  EXPECT_TRUE(send(relay_probe(conn + 2, rv::kRoleViewer, ans.ticket), kViewerAddr).empty());
  EXPECT_EQ(srv->stats().relay_bad_tickets, before + 3);
}

TEST_F(ServerTest, CookiesAgeTicketsExpireAndIdleBindingsGo) {
  TestHost h(19);
  register_host(h);
  const uint64_t conn = 0x77;
  rv::LookupAnswer ans = look(conn, h.id);
  auto probe = [&](const uint8_t* ticket, uint64_t c, const std::vector<uint8_t>& offered) {
    Bytes a = only(send(relay_probe(c, rv::kRoleViewer, ticket, offered.empty() ? nullptr : offered.data()),
                        kViewerAddr),
                   kvx::kDgRelayAnswer);
    uint8_t got[16] = {};
    if (!rv::relay_answer_cookie(a.data(), a.size(), got)) return std::vector<uint8_t>();
    return std::vector<uint8_t>(got, got + 16);
  };
  const auto c1 = probe(ans.ticket, conn, {});
  ASSERT_EQ(c1.size(), 16u);
  clock.advance_ms(30'000);
  auto cookie = probe(ans.ticket, conn, c1);  // the cookie of the epoch before still binds
  EXPECT_NE(cookie, c1) << "the answer carries the current cookie";
  EXPECT_EQ(srv->relay_bindings(), 1u);
  clock.advance_ms(60'000);
  EXPECT_EQ(probe(ans.ticket, conn, c1).size(), 16u);  // too old to bind, still answered
  cookie = probe(ans.ticket, conn, probe(ans.ticket, conn, c1));

  // A binding kept up by its probes outlives its ticket; a new one needs a fresh ticket.
  const uint64_t late_conn = 0x79;
  rv::LookupAnswer late = look(late_conn, h.id);
  for (uint64_t waited = 0; waited <= cfg.ticket_lifetime_s * 1000; waited += 25'000) {
    clock.advance_ms(25'000);
    cookie = probe(ans.ticket, conn, cookie);
    ASSERT_EQ(cookie.size(), 16u);
  }
  EXPECT_EQ(srv->relay_bindings(), 1u);
  EXPECT_TRUE(probe(late.ticket, late_conn, {}).empty());

  // Nothing for the idle time: the binding is dropped.
  clock.advance_ms(cfg.relay_idle_ms + 1000);
  (void)send(TestHost(20).hello(), kViewerAddr);  // any datagram lets the server look
  EXPECT_EQ(srv->relay_bindings(), 0u);
}

TEST_F(ServerTest, RelayHoldsEachSideToTheTicketRateAndTellsTheHostWhatItDropped) {
  cfg.relay_rate_kbps = 80;  // 10,000 bytes a second, and as much at once
  start();
  TestHost h(21);
  register_host(h);
  const uint64_t conn = 0x99;
  auto [ans, notice] = look_with_notice(conn, h);
  for (auto [from, role, ticket] : {std::tuple{kViewerAddr, rv::kRoleViewer, ans.ticket},
                                    std::tuple{h.addr, rv::kRoleHost, notice.ticket}}) {
    Bytes a = only(send(relay_probe(conn, role, ticket), from), kvx::kDgRelayAnswer);
    ASSERT_FALSE(send(relay_probe(conn, role, ticket, a.data() + 10), from).empty());
  }
  int passed = 0;
  Bytes nack;
  for (uint64_t pn = 0; pn < 12; ++pn) {
    for (const Outgoing& o : send(session_packet(conn, pn, 1000), h.addr)) {
      if (o.to == kViewerAddr) ++passed;
      if (o.to == h.addr && o.bytes[0] == kvx::kDgLossNotice) nack = o.bytes;
    }
  }
  EXPECT_EQ(passed, 10);
  ASSERT_EQ(nack.size(), 17u);
  EXPECT_EQ(nack[9], 1) << "sent for the viewer, without a tag";
  EXPECT_EQ(nack[10], 1);
  EXPECT_EQ(kvx::get_u48(nack.data() + 11), 11u);
  clock.advance_ms(500);
  EXPECT_EQ(send(session_packet(conn, 12, 1000), h.addr).size(), 1u);
}

TEST_F(ServerTest, PresenceAnswersPerTargetAndRefusesBadTicketsAndFloods) {
  cfg.presence_tickets = {{'o', 'k'}};
  cfg.presence_per_minute = 3;
  start();
  TestHost h(22);
  register_host(h, 0, {}, 37);
  TestHost away(23, Addr::v4(10, 0, 0, 9, 1));
  std::vector<rv::PresenceTarget> targets(4);
  targets[0].is_key = true;
  std::memcpy(targets[0].key, h.pk, 32);
  targets[1].id = h.id;
  targets[2].is_key = true;
  std::memcpy(targets[2].key, away.pk, 32);
  targets[3].id = 999'999'998;
  auto ask = [&](const Bytes& ticket) {
    Bytes q;
    rv::build_presence_query(q, 0x5150, ticket, targets);
    Bytes a = only(send(q, kViewerAddr), rv::kPresenceReply, &kViewerAddr);
    rv::PresenceReply r;
    EXPECT_TRUE(rv::parse_presence_reply(a.data(), a.size(), &r));
    EXPECT_EQ(r.nonce, 0x5150u);
    return r;
  };
  rv::PresenceReply r = ask({'o', 'k'});
  EXPECT_EQ(r.status, rv::kPresenceAccepted);
  ASSERT_EQ(r.entries.size(), 4u);
  EXPECT_TRUE(r.entries[0].online);
  EXPECT_EQ(r.entries[0].rtt_ms, 37);
  EXPECT_TRUE(r.entries[1].online);
  EXPECT_FALSE(r.entries[2].online);
  EXPECT_FALSE(r.entries[3].online);
  EXPECT_EQ(ask({'n', 'o'}).status, rv::kPresenceDenied);
  EXPECT_EQ(ask({}).status, rv::kPresenceDenied);
  EXPECT_EQ(ask({'o', 'k'}).status, rv::kPresenceLimited);
}

TEST_F(ServerTest, ImpairmentsOnTheWayInAndOutFollowTheClock) {
  Impairment delay;
  delay.delay_us = 50'000;
  srv->set_impairment(Path::in, delay);
  TestHost h(24);
  EXPECT_TRUE(send(h.hello(), h.addr).empty());
  clock.advance_ms(49);
  EXPECT_TRUE(srv->take_due().empty());
  EXPECT_EQ(srv->next_due_us(), clock.mono_us() + 1000);
  clock.advance_ms(1);
  EXPECT_FALSE(only(srv->take_due(), rv::kChallenge).empty());

  Impairment lose;
  lose.loss = 1;
  srv->set_impairment(Path::in, Impairment{});
  srv->set_impairment(Path::out, lose);
  EXPECT_TRUE(send(h.hello(), h.addr).empty());
  EXPECT_EQ(srv->stats().hellos, 2u) << "heard, but the answer is lost";
  EXPECT_EQ(srv->link_stats(Path::out).lost, 1u);
}

TEST_F(ServerTest, GarbageIsDroppedQuietly) {
  const std::vector<Bytes> junk = {
      {},  {rv::kHello},  Bytes(41, rv::kHello), Bytes(300, rv::kRegister), Bytes(100, rv::kLookup),
      Bytes(1200, rv::kMinuteRegister), Bytes(20, rv::kPresenceQuery), Bytes(57, kvx::kDgRelayProbe),
      Bytes(30, rv::kRegistered), Bytes(40, kvx::kDgSession), Bytes(9, 0xff)};
  for (const Bytes& d : junk) EXPECT_TRUE(send(d, kViewerAddr).empty()) << "type " << (d.empty() ? -1 : d[0]);
  EXPECT_EQ(srv->stats().dropped, junk.size());
}
