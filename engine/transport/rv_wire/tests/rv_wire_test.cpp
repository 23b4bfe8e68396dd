#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "rv_wire.h"

using namespace kvx::rv;
using quil::net::Addr;

namespace {

std::vector<uint8_t> filled(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

}  // namespace

TEST(MinuteAddress, NineDigitsStableAndDependsOnEveryInput) {
  const uint8_t zero[32] = {};
  const uint32_t a = minute_address(zero, kKindOwn, 0, 0);
  EXPECT_GE(a, 100'000'000u);
  EXPECT_LE(a, 999'999'999u);
  EXPECT_EQ(a, minute_address(zero, kKindOwn, 0, 0));
  std::set<uint32_t> seen{a, minute_address(zero, kKindOwn, 0, 1), minute_address(zero, kKindExtra, 0, 0),
                          minute_address(zero, kKindOwn, 1, 0)};
  const auto key = filled(32, 1);
  seen.insert(minute_address(key.data(), kKindOwn, 0, 0));
  EXPECT_EQ(seen.size(), 5u);
  for (uint32_t m = 0; m < 2000; ++m) {
    const uint32_t x = minute_address(key.data(), kKindExtra, m * 7919, static_cast<uint8_t>(m % 16));
    ASSERT_GE(x, 100'000'000u);
    ASSERT_LE(x, 999'999'999u);
  }
}

TEST(IdFormat, GroupsOfThreeDigits) {
  char out[16];
  id_format(123'456'789, out);
  EXPECT_STREQ(out, "123 456 789");
  id_format(7'000'042, out);
  EXPECT_STREQ(out, "007 000 042");
  id_format(18'446'744'073'709'551'615ull, out);  // only the last nine digits show
  EXPECT_STREQ(out, "709 551 615");
}

TEST(AddrList, ReaderSkipsZerosAndRepeatsAndKeepsAtMostEight) {
  // 12 entries: a zero address, a zero port, a repeat and nine distinct ones.
  std::vector<Addr> sent = {Addr::v4(0, 0, 0, 0, 5), Addr::v4(10, 0, 0, 1, 0), Addr::v4(10, 0, 0, 1, 7),
                            Addr::v4(10, 0, 0, 1, 7)};
  for (uint8_t i = 2; i < 11; ++i) sent.push_back(Addr::v4(10, 0, 0, i, 7));
  const uint8_t key[32] = {};
  const uint8_t name[] = "pc";
  uint8_t reg[kMaxRegistration];
  const size_t n = build_registration_unsigned(reg, sizeof reg, key, key, 0, reinterpret_cast<const char*>(name), 2,
                                               sent.data(), static_cast<int>(sent.size()));
  ASSERT_GT(n, 0u);
  const uint8_t sig[64] = {};
  const size_t total = finish_registration(reg, n, sig, kRttUnknown);
  Registration r;
  ASSERT_TRUE(parse_registration(reg, total, &r));
  ASSERT_EQ(r.addrs.count, 8);
  EXPECT_EQ(r.addrs.a[0], Addr::v4(10, 0, 0, 1, 7));
  EXPECT_EQ(r.addrs.a[7], Addr::v4(10, 0, 0, 8, 7));
  EXPECT_EQ(r.rtt_ms, kRttUnknown);
}

TEST(Registration, RoundTripSignedRangeAndSizeLimit) {
  const auto key = filled(32, 1), token = filled(16, 100);
  const Addr addrs[] = {Addr::v4(192, 168, 1, 5, 40000)};
  uint8_t dg[400];
  const char name[] = "office";
  const size_t n = build_registration_unsigned(dg, sizeof dg, key.data(), token.data(), 123456789, name, 6, addrs, 1);
  ASSERT_EQ(n, kFrame + 32 + 16 + 8 + 1 + 6 + 1 + 6);
  const auto sig = filled(64, 7);
  const size_t total = finish_registration(dg, n, sig.data(), kRttMax);
  Registration r;
  ASSERT_TRUE(parse_registration(dg, total, &r));
  EXPECT_EQ(0, std::memcmp(r.key, key.data(), 32));
  EXPECT_EQ(0, std::memcmp(r.token, token.data(), 16));
  EXPECT_EQ(r.id, 123456789u);
  EXPECT_EQ(r.name, "office");
  EXPECT_EQ(r.signed_len, n - kFrame);
  EXPECT_EQ(0, std::memcmp(r.sig, sig.data(), 64));
  EXPECT_EQ(r.rtt_ms, 65534);
  EXPECT_FALSE(parse_registration(dg, total - 1, &r));
  dg[0] = kHello;
  EXPECT_FALSE(parse_registration(dg, total, &r));

  // A long name with six addresses passes 256 bytes once signed: not built.
  const std::string long_name(120, 'x');
  Addr six[6];
  for (uint8_t i = 0; i < 6; ++i) six[i] = Addr::v4(10, 0, 0, static_cast<uint8_t>(i + 1), 1);
  EXPECT_EQ(build_registration_unsigned(dg, sizeof dg, key.data(), token.data(), 1, long_name.data(),
                                        long_name.size(), six, 6),
            0u);
  EXPECT_GT(build_registration_unsigned(dg, sizeof dg, key.data(), token.data(), 1, long_name.data(), 32, six, 6), 0u);
}

TEST(Registered, OptionalTailsAreReadOnlyWhenWhole) {
  Registered r;
  r.id = 555'000'111;
  r.seen = Addr::v4(203, 0, 113, 9, 51000);
  std::memset(r.token, 0xab, 16);
  uint8_t dg[128];
  size_t n = build_registered(dg, sizeof dg, r);
  ASSERT_EQ(n, kFrame + 30);
  Registered got;
  ASSERT_TRUE(parse_registered(dg, n, &got));
  EXPECT_FALSE(got.has_extra);
  EXPECT_EQ(got.seen, r.seen);
  EXPECT_EQ(got.id, r.id);
  EXPECT_FALSE(parse_registered(dg, n - 1, &got));

  r.has_extra = true;
  r.flags = kFlagKeepsMinutes | kFlagHoldsMinute;
  r.server_ms = 1'765'000'000'123;
  r.has_echo = true;
  std::memset(r.echo, 0x5a, 16);
  n = build_registered(dg, sizeof dg, r);
  ASSERT_EQ(n, kFrame + 30 + 9 + 16);
  ASSERT_TRUE(parse_registered(dg, n, &got));
  EXPECT_TRUE(got.has_extra && got.has_echo);
  EXPECT_EQ(got.flags, 3);
  EXPECT_EQ(got.server_ms, r.server_ms);
  EXPECT_EQ(0, std::memcmp(got.echo, r.echo, 16));
  // Eight bytes after the token are not the flags and time; fifteen after them are not an echo.
  ASSERT_TRUE(parse_registered(dg, kFrame + 30 + 8, &got));
  EXPECT_FALSE(got.has_extra);
  ASSERT_TRUE(parse_registered(dg, kFrame + 30 + 9 + 15, &got));
  EXPECT_TRUE(got.has_extra);
  EXPECT_FALSE(got.has_echo);
}

TEST(Lookup, AlwaysThreeHundredBytesWithOptionalExpectedKey) {
  const auto key = filled(32, 3), expected = filled(32, 200), request = filled(128, 9);
  const Addr mine[] = {Addr::v4(10, 1, 2, 3, 4567)};
  uint8_t dg[kLookupSize];
  ASSERT_EQ(build_lookup(dg, sizeof dg, 0x1122334455667789, 987654321, key.data(), 42, mine, 1, request.data(), 128,
                         expected.data()),
            kLookupSize);
  Lookup l;
  ASSERT_TRUE(parse_lookup(dg, sizeof dg, &l));
  EXPECT_EQ(l.conn_id, 0x1122334455667789u);
  EXPECT_EQ(l.address, 987654321u);
  EXPECT_EQ(kvx::get_u64(l.own_id), 42u);
  EXPECT_EQ(l.request_len, 128);
  EXPECT_EQ(0, std::memcmp(l.request, request.data(), 128));
  ASSERT_TRUE(l.has_expected);
  EXPECT_EQ(0, std::memcmp(l.expected, expected.data(), 32));

  ASSERT_EQ(build_lookup(dg, sizeof dg, 1, 5, key.data(), 0, nullptr, 0, nullptr, 0, nullptr), kLookupSize);
  ASSERT_TRUE(parse_lookup(dg, sizeof dg, &l));
  EXPECT_FALSE(l.has_expected);
  EXPECT_EQ(l.addrs.count, 0);
  EXPECT_EQ(build_lookup(dg, sizeof dg, 1, 5, key.data(), 0, nullptr, 0, request.data(), 129, nullptr), 0u);
}

TEST(LookupAnswer, StatusOnlyOrFullAnswerWithWaiver) {
  uint8_t dg[200];
  LookupAnswer a;
  a.status = kStatusOffline;
  size_t n = build_lookup_answer(dg, sizeof dg, 77, a);
  ASSERT_EQ(n, kFrame + 1);
  LookupAnswer got;
  ASSERT_TRUE(parse_lookup_answer(dg, n, &got));
  EXPECT_EQ(got.status, kStatusOffline);

  a.status = kStatusOk;
  std::memset(a.host_key, 0x11, 32);
  addr_list_keep(a.candidates, Addr::v4(127, 0, 0, 1, 9000));
  a.relay = Addr::v4(127, 0, 0, 1, 21700);
  std::memset(a.ticket, 0x22, 32);
  a.waived = true;
  n = build_lookup_answer(dg, sizeof dg, 77, a);
  ASSERT_TRUE(parse_lookup_answer(dg, n, &got));
  EXPECT_EQ(got.candidates.count, 1);
  EXPECT_EQ(got.relay, a.relay);
  EXPECT_TRUE(got.waived);
  ASSERT_TRUE(parse_lookup_answer(dg, n - 1, &got));
  EXPECT_FALSE(got.waived);
  EXPECT_FALSE(parse_lookup_answer(dg, n - 2, &got)) << "a status-0 answer cut inside its ticket is short";
}

TEST(ViewerNotice, NodeIdBytesAndDialedAddressTravel) {
  ViewerNotice v;
  std::memset(v.viewer_key, 0x33, 32);
  const uint8_t node[8] = {1, 2, 3, 4, 5, 6, 7, 0xff};
  std::memcpy(v.node_id, node, 8);
  v.has_dialed = true;
  v.dialed = 314159265;
  uint8_t dg[200];
  const size_t n = build_viewer_notice(dg, sizeof dg, 5, v);
  ViewerNotice got;
  ASSERT_TRUE(parse_viewer_notice(dg, n, &got));
  EXPECT_EQ(0, std::memcmp(got.node_id, node, 8));
  EXPECT_TRUE(got.has_dialed);
  EXPECT_EQ(got.dialed, 314159265u);
  ASSERT_TRUE(parse_viewer_notice(dg, n - 8, &got));
  EXPECT_FALSE(got.has_dialed);
}

TEST(MinuteMessages, RegistrationRoundTripAndAnswerBitOrder) {
  const auto key = filled(32, 1), token = filled(16, 2);
  uint32_t addrs[kMaxKeys][3];
  for (int k = 0; k < kMaxKeys; ++k)
    for (int c = 0; c < 3; ++c) addrs[k][c] = static_cast<uint32_t>(100'000'000 + 3 * k + c);
  uint8_t dg[kMaxMinuteRegistration];
  const size_t n = build_minute_registration_unsigned(dg, sizeof dg, key.data(), token.data(), 1, 29'416'666, kMaxKeys,
                                                      addrs);
  ASSERT_EQ(n, kFrame + 54 + 12 * kMaxKeys);
  const auto sig = filled(64, 0);
  const size_t total = finish_minute_registration(dg, n, sig.data());
  EXPECT_LE(total, kMaxMinuteRegistration);
  MinuteRegistration m;
  ASSERT_TRUE(parse_minute_registration(dg, total, &m));
  EXPECT_EQ(m.key_count, kMaxKeys);
  EXPECT_EQ(m.minute, 29'416'666u);
  EXPECT_EQ(m.addrs[80][2], addrs[80][2]);
  EXPECT_EQ(m.signed_len, n - kFrame);
  EXPECT_FALSE(parse_minute_registration(dg, total + 1, &m));
  EXPECT_EQ(build_minute_registration_unsigned(dg, sizeof dg, key.data(), token.data(), 1, 1, 0, addrs), 0u);
  EXPECT_EQ(build_minute_registration_unsigned(dg, sizeof dg, key.data(), token.data(), 1, 1, 82, addrs), 0u);

  MinuteAnswer a;
  a.minute = 7;
  a.count = 3;  // nine bits: two bytes
  a.set_taken(0, 1);
  a.set_taken(2, 2);
  uint8_t ans[64];
  size_t an = build_minute_answer(ans, sizeof ans, a);
  ASSERT_EQ(an, kFrame + 5 + 2);
  EXPECT_EQ(ans[kFrame + 5], 0x02);      // bit 1: key 0, column 1
  EXPECT_EQ(ans[kFrame + 5 + 1], 0x01);  // bit 8: key 2, column 2
  MinuteAnswer got;
  ASSERT_TRUE(parse_minute_answer(ans, an, &got));
  EXPECT_TRUE(got.taken(0, 1) && got.taken(2, 2));
  EXPECT_FALSE(got.taken(0, 0) || got.taken(1, 1));
  EXPECT_FALSE(got.has_token);
  a.has_token = true;
  std::memset(a.token, 9, 16);
  an = build_minute_answer(ans, sizeof ans, a);
  ASSERT_TRUE(parse_minute_answer(ans, an, &got));
  EXPECT_TRUE(got.has_token);
  ans[kFrame + 4] = 82;
  EXPECT_FALSE(parse_minute_answer(ans, an, &got));
  ans[kFrame + 4] = 0;
  EXPECT_FALSE(parse_minute_answer(ans, an, &got));
}

TEST(Relay, ProbeAnswerCookieAndLossNotice) {
  const auto ticket = filled(48, 5);
  uint8_t dg[64];
  ASSERT_EQ(build_relay_probe(dg, sizeof dg, 99, kRoleViewer, ticket.data()), kRelayProbeSize);
  RelayProbe p;
  ASSERT_TRUE(parse_relay_probe(dg, kRelayProbeSize, &p));
  EXPECT_EQ(p.conn_id, 99u);
  EXPECT_EQ(p.role, kRoleViewer);
  EXPECT_FALSE(parse_relay_probe(dg, kRelayProbeSize - 1, &p));
  EXPECT_EQ(ticket_rate_kbps(ticket.data()), kvx::get_u16(ticket.data() + 6));

  const auto cookie = filled(16, 60);
  ASSERT_EQ(build_relay_answer(dg, sizeof dg, 99, 0, cookie.data()), kRelayAnswerSize);
  uint8_t got[16];
  ASSERT_TRUE(relay_answer_cookie(dg, kRelayAnswerSize, got));
  EXPECT_EQ(0, std::memcmp(got, cookie.data(), 16));
  EXPECT_FALSE(relay_answer_cookie(dg, kRelayAnswerSize - 1, got));

  std::vector<uint64_t> numbers(300);
  for (size_t i = 0; i < numbers.size(); ++i) numbers[i] = 0x0000'1234'5678'0000ull + i;
  std::vector<uint8_t> big(1500);
  const size_t n = build_relay_loss_notice(big.data(), big.size(), 99, numbers.data(), numbers.size());
  ASSERT_LE(n, kvx::kMaxDatagram);
  EXPECT_EQ(big[9], 1);
  EXPECT_EQ(n, 11u + 6u * big[10]);
  EXPECT_EQ(kvx::get_u48(big.data() + 11), numbers[0]);
}

TEST(Presence, QueryAndReplyRoundTrip) {
  std::vector<PresenceTarget> targets(2);
  targets[0].is_key = true;
  std::memset(targets[0].key, 0x44, 32);
  targets[1].id = 123456789;
  const std::vector<uint8_t> ticket = {1, 2, 3};
  std::vector<uint8_t> dg;
  ASSERT_EQ(build_presence_query(dg, 0xfeed, ticket, targets), kFrame + 2 + 3 + 1 + 33 + 9);
  PresenceQuery q;
  ASSERT_TRUE(parse_presence_query(dg.data(), dg.size(), &q));
  EXPECT_EQ(q.nonce, 0xfeedu);
  EXPECT_EQ(q.ticket, ticket);
  ASSERT_EQ(q.targets.size(), 2u);
  EXPECT_TRUE(q.targets[0].is_key);
  EXPECT_EQ(q.targets[1].id, 123456789u);
  EXPECT_FALSE(parse_presence_query(dg.data(), dg.size() - 1, &q));
  std::vector<PresenceTarget> none;
  EXPECT_EQ(build_presence_query(dg, 1, ticket, none), 0u);

  PresenceReply r;
  r.nonce = 0xfeed;
  r.entries = {{true, 12}, {false, 0xffff}};
  ASSERT_EQ(build_presence_reply(dg, r), kFrame + 2 + 6);
  PresenceReply got;
  ASSERT_TRUE(parse_presence_reply(dg.data(), dg.size(), &got));
  ASSERT_EQ(got.entries.size(), 2u);
  EXPECT_TRUE(got.entries[0].online);
  EXPECT_EQ(got.entries[0].rtt_ms, 12);
  EXPECT_FALSE(parse_presence_reply(dg.data(), dg.size() - 1, &got));
}
