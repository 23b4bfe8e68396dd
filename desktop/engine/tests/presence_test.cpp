// The presence question against a scripted server on loopback: the request's bytes, the reply rules
// (which datagrams are read past, the two tries, the errors) and the NAT64 prefix rules.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "quil/base/hex.h"
#include "quil/desktop/engine/presence.h"

namespace quil::desktop {
namespace {

using namespace std::chrono_literals;

std::array<uint8_t, 32> key_of(uint8_t b) {
  std::array<uint8_t, 32> k{};
  k.fill(b);
  return k;
}

TEST(Presence, RequestBytesAndTargets) {
  const std::vector<PresenceTarget> targets = {{key_of(0x11), 0}, {std::nullopt, 123456789}};
  const std::vector<uint8_t> ticket = {0xAA, 0xBB, 0xCC};
  const auto bytes = presence_request(0x0807060504030201ull, ticket, targets);
  EXPECT_EQ(hex_encode(bytes.data(), bytes.size()),
            "9b" "0102030405060708" "0300" "aabbcc" "02" "01" + std::string(64, '1') + "02" "15cd5b0700000000");
  EXPECT_TRUE(presence_request(1, ticket, {}).empty());
  EXPECT_TRUE(presence_request(1, ticket, std::vector<PresenceTarget>(33, targets[1])).empty());

  struct Case {
    std::string key, address;
    std::optional<uint64_t> id;
    bool key_target;
  };
  const Case cases[] = {
      {std::string(64, 'A'), "", std::nullopt, true},
      {std::string(63, 'a'), "123 456 789", 123456789, false},
      {"", "+123-456-789", 123456789, false},
      {"", "12345678", std::nullopt, false},
      {"", "1234567890", std::nullopt, false},
      {"zz", "", std::nullopt, false},
  };
  for (const Case& k : cases) {
    auto t = presence_target_parse(k.key, k.address);
    if (!k.key_target && !k.id) {
      EXPECT_FALSE(t) << k.address;
      continue;
    }
    ASSERT_TRUE(t) << k.address;
    EXPECT_EQ(t->key.has_value(), k.key_target);
    if (k.id) {
      EXPECT_EQ(t->id, *k.id);
    }
  }
  std::set<uint64_t> nonces;
  for (int i = 0; i < 1000; ++i) nonces.insert(presence_nonce_next());
  EXPECT_EQ(nonces.size(), 1000u);
}

// A server on loopback whose answers the test writes: `answer(request, number of the request)`
// returns the datagrams to send, each from the server's socket or from another one.
struct Scripted {
  struct Out {
    std::vector<uint8_t> bytes;
    bool from_other = false;
    std::chrono::milliseconds delay{0};
  };
  std::function<std::vector<Out>(const std::vector<uint8_t>&, int)> answer;
  net::UdpSocket sock = *net::UdpSocket::open_at(net::Addr::v4(127, 0, 0, 1, 0));
  net::UdpSocket other = *net::UdpSocket::open_at(net::Addr::v4(127, 0, 0, 1, 0));
  std::vector<std::vector<uint8_t>> requests;
  std::atomic<bool> stop{false};
  std::thread thread;

  Scripted() {
    thread = std::thread([this] {
      auto wake = net::WakePair::open();
      std::vector<std::thread> late;
      while (!stop) {
        auto r = net::wait_readable(sock, *wake, 20'000);
        if (!r || !r->socket) continue;
        uint8_t buf[2048];
        net::Addr from;
        auto n = sock.recv_from(buf, sizeof buf, &from);
        if (!n) continue;
        requests.emplace_back(buf, buf + *n);
        for (Out& o : answer(requests.back(), int(requests.size()))) {
          if (o.delay.count()) {
            std::this_thread::sleep_for(o.delay);
          }
          (void)(o.from_other ? other : sock).send_to(from, o.bytes.data(), o.bytes.size());
        }
      }
    });
  }
  ~Scripted() {
    stop = true;
    thread.join();
  }
  uint16_t port() { return sock.local_address()->port; }
};

// A reply to `request`: status, then (online, rtt) per entry.
std::vector<uint8_t> reply(const std::vector<uint8_t>& request, uint8_t status,
                           std::vector<std::pair<uint8_t, uint16_t>> entries) {
  std::vector<uint8_t> out = {0x9C};
  out.insert(out.end(), request.begin() + 1, request.begin() + 9);
  out.push_back(status);
  out.push_back(uint8_t(entries.size()));
  for (auto [on, rtt] : entries) out.insert(out.end(), {on, uint8_t(rtt), uint8_t(rtt >> 8)});
  return out;
}

size_t entries_of(const std::vector<uint8_t>& request) {
  const size_t n = request[9] | (request[10] << 8);
  return request[11 + n];
}

TEST(Presence, ChunksOf32AndTheEntriesRules) {
  Scripted s;
  s.answer = [](const std::vector<uint8_t>& req, int) {
    std::vector<std::pair<uint8_t, uint16_t>> e;
    for (size_t i = 0; i < entries_of(req); ++i) e.push_back(i % 3 == 0 ? std::pair<uint8_t, uint16_t>{1, 20}
                                                             : i % 3 == 1 ? std::pair<uint8_t, uint16_t>{1, 0xFFFF}
                                                                          : std::pair<uint8_t, uint16_t>{2, 20});
    auto r = reply(req, 0, e);
    r.insert(r.end(), {9, 9, 9});  // a longer reply is fine
    return std::vector<Scripted::Out>{{r}};
  };
  std::vector<PresenceTarget> targets(33, PresenceTarget{std::nullopt, 123456789});
  auto found = presence_lookup("127.0.0.1", s.port(), std::vector<uint8_t>{1}, targets, 800ms);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 33u);
  ASSERT_EQ(s.requests.size(), 2u);
  EXPECT_EQ(entries_of(s.requests[0]), 32u);
  EXPECT_EQ(entries_of(s.requests[1]), 1u);
  EXPECT_TRUE((*found)[0].online);
  EXPECT_GE((*found)[0].rtt_ms.value_or(0), 20u);  // the host's time plus the wait
  EXPECT_TRUE((*found)[1].online);
  EXPECT_FALSE((*found)[1].rtt_ms);  // no value
  EXPECT_FALSE((*found)[2].online);  // any byte but 1 is offline
  EXPECT_FALSE((*found)[2].rtt_ms);
}

TEST(Presence, WhatIsReadPastAndTheTwoTries) {
  using Out = Scripted::Out;
  struct Case {
    const char* what;
    std::function<std::vector<Out>(const std::vector<uint8_t>&, int)> answer;
    std::string error;  // "" the lookup succeeds
    size_t requests;
  };
  const auto good = [](const std::vector<uint8_t>& req) { return reply(req, 0, {{1, 5}}); };
  const Case cases[] = {
      {"the right nonce from another port, then the server",
       [&](auto& req, int) { return std::vector<Out>{{good(req), true}, {good(req)}}; }, "", 1},
      {"short, foreign, wrong nonce and wrong count, then the answer",
       [&](auto& req, int) {
         auto wrong_nonce = good(req);
         wrong_nonce[1] ^= 1;
         auto wrong_type = good(req);
         wrong_type[0] = 0x9B;
         auto wrong_count = reply(req, 0, {{1, 5}, {1, 5}});
         auto short_one = good(req);
         short_one.resize(10);
         auto cut = good(req);
         cut.resize(12);
         return std::vector<Out>{{short_one}, {wrong_type}, {wrong_nonce}, {wrong_count}, {cut}, {good(req)}};
       },
       "", 1},
      {"no answer to the first try, the second answered", [&](auto& req, int n) {
         return n == 1 ? std::vector<Out>{} : std::vector<Out>{{good(req)}};
       }, "", 2},
      {"the first try's answer arrives after the second try was sent",
       [&](auto& req, int n) {
         // The first answer is held back past the first try's time-out; the second try's answer
         // never comes, so only the stale answer arrives during the second wait.
         return n == 1 ? std::vector<Out>{{good(req), false, 1500ms}} : std::vector<Out>{};
       },
       "network", 2},
      {"denied", [&](auto& req, int) { return std::vector<Out>{{reply(req, 4, {})}}; }, "denied", 1},
      {"limited", [&](auto& req, int) { return std::vector<Out>{{reply(req, 7, {{1, 5}})}}; }, "limited", 1},
      {"never answered", [&](auto&, int) { return std::vector<Out>{}; }, "network", 2},
  };
  for (const Case& k : cases) {
    Scripted s;
    s.answer = k.answer;
    std::vector<PresenceTarget> one = {PresenceTarget{key_of(3), 0}};
    // Each try waits a second: the scripted server's thread answers well within it on a busy
    // machine, and the held-back answer above comes only after it.
    auto found = presence_lookup("127.0.0.1", s.port(), std::vector<uint8_t>{1}, one, 1000ms);
    if (k.error.empty()) {
      ASSERT_TRUE(found) << k.what << ": " << found.error();
      EXPECT_EQ(*found, (std::vector<PresenceResult>{{true, found->at(0).rtt_ms}})) << k.what;
      EXPECT_GE(found->at(0).rtt_ms.value_or(0), 5u) << k.what;
    } else {
      EXPECT_EQ(found ? std::string("ok") : found.error(), k.error) << k.what;
    }
    EXPECT_EQ(s.requests.size(), k.requests) << k.what;
  }
}

TEST(Presence, NoIpv4AddressIsANetworkError) {
  std::vector<PresenceTarget> one = {PresenceTarget{std::nullopt, 123456789}};
  EXPECT_EQ(presence_lookup("::1", 9, std::vector<uint8_t>{1}, one, 100ms).error(), "network");
}

TEST(Nat64, PrefixesFromTheWellKnownAnswers) {
  auto v6 = [](std::string_view t) { return *net::parse_ip(t); };
  struct Case {
    std::vector<std::string_view> answers;
    std::optional<std::string> prefix;  // the prefix as text with its length
  };
  const Case cases[] = {
      {{"64:ff9b::c000:aa"}, "64:ff9b::/96"},
      {{"64:ff9b::c000:ab"}, "64:ff9b::/96"},
      {{"::ffff:c000:aa", "2001:db8:1c0:0:aa::"}, "2001:db8:100::/40"},  // the mapped answer is skipped
      {{"2001:db8:c000:aa::"}, "2001:db8::/32"},
      {{"2001:db8:1:2:c0:0:aa00:0"}, "2001:db8:1:2::/64"},
      {{"2001:db8:1:2:1c0:0:aa00:0"}, std::nullopt},  // byte 8 set: only /96 is tried
      {{"::c000:aa"}, std::nullopt},                   // IPv4-compatible
      {{"2001:db8::1"}, std::nullopt},
  };
  for (const Case& k : cases) {
    std::vector<net::Addr> answers;
    for (auto a : k.answers) answers.push_back(v6(a));
    auto p = nat64_prefix_of(answers);
    ASSERT_EQ(p.has_value(), k.prefix.has_value()) << k.answers.back();
    if (!p) continue;
    net::Addr a = net::Addr::v6(*reinterpret_cast<const uint8_t(*)[16]>(p->bytes.data()));
    EXPECT_EQ(net::ip_text(a) + "/" + std::to_string(p->length), *k.prefix) << k.answers.back();
  }
  const net::Addr server = net::Addr::v4(198, 51, 100, 7, 21700);
  Nat64Prefix p96{{0, 0x64, 0xff, 0x9b}, 96};
  const net::Addr to = nat64_synthesize(p96, server);
  EXPECT_EQ(net::ip_text(to), "64:ff9b::c633:6407");
  EXPECT_EQ(to.port, 21700);
  Nat64Prefix p40{{0x20, 0x01, 0x0d, 0xb8, 0x01}, 40};
  EXPECT_EQ(net::ip_text(nat64_synthesize(p40, server)), "2001:db8:1c6:3364:7::");
}

TEST(Nat64, ARoutedIpv4AddressIsUsedAsItIs) {
  const net::Addr server = net::Addr::v4(127, 0, 0, 1, 4000);
  auto route = view_nat64_discover(server);
  ASSERT_TRUE(route) << route.error();
  EXPECT_EQ(route->to, server);
  EXPECT_EQ(route->socket.family(), net::Family::v4);
}

}  // namespace
}  // namespace quil::desktop
