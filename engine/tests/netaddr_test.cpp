#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "netaddr.h"

using namespace kvx;
using quil::net::Family;
using quil::net::ip_text;
using quil::net::parse_ip;

namespace {

Addr v6(const char* text, uint16_t port = 0) {
  auto a = parse_ip(text);
  EXPECT_TRUE(a && a->family == Family::v6) << text;
  Addr r = a.value_or(Addr{});
  r.port = port;
  return r;
}

Nat64Prefix prefix(const char* text) {
  Nat64Prefix p;
  EXPECT_EQ(nat64_parse_prefix(text, &p), 0) << text;
  return p;
}

// RFC 6052's own examples: 192.0.2.33 under one prefix of each length.
struct Rfc6052 {
  const char* prefix;
  const char* embedded;
} const kRfc6052[] = {
    {"2001:db8::/32", "2001:db8:c000:221::"},
    {"2001:db8:100::/40", "2001:db8:1c0:2:21::"},
    {"2001:db8:122::/48", "2001:db8:122:c000:2:2100::"},
    {"2001:db8:122:300::/56", "2001:db8:122:3c0:0:221::"},
    {"2001:db8:122:344::/64", "2001:db8:122:344:c0:2:2100:0"},
    {"2001:db8:122:344::/96", "2001:db8:122:344::c000:221"},
};

}  // namespace

TEST(Nat64, EmbedsAndExtractsForEveryPrefixLength) {
  const Addr v4 = Addr::v4(192, 0, 2, 33, 4321);
  for (const auto& c : kRfc6052) {
    Nat64Prefix p = prefix(c.prefix);
    Addr out;
    nat64_embed(p, v4, &out);
    EXPECT_EQ(out, v6(c.embedded, 4321)) << c.prefix << " gave " << ip_text(out);
    if (p.len < 96) {
      EXPECT_EQ(out.ip[8], 0) << c.prefix;
    }

    Addr back;
    ASSERT_EQ(nat64_extract(p, out, &back), 0) << c.prefix;
    EXPECT_EQ(back, v4) << c.prefix;

    // And the prefix is found again from the address alone.
    Nat64Prefix found;
    EXPECT_EQ(nat64_prefix_of(out, v4, &found), p.len) << c.prefix;
    EXPECT_EQ(std::memcmp(found.addr, p.addr, 16), 0) << c.prefix;
  }
}

TEST(Nat64, WellKnownPrefixAndSlash64Layout) {
  Nat64Prefix wk = prefix("64:ff9b::/96");
  Addr out;
  nat64_embed(wk, Addr::v4(198, 51, 100, 7, 21700), &out);
  EXPECT_EQ(ip_text(out), "64:ff9b::c633:6407");
  EXPECT_EQ(out.port, 21700);
  Addr back;
  ASSERT_EQ(nat64_extract(wk, out, &back), 0);
  EXPECT_EQ(back, Addr::v4(198, 51, 100, 7, 21700));

  // Only the prefix's own bytes are kept from the text, so byte 8 stays zero under /64.
  Nat64Prefix p64 = prefix("2001:db8:1:2:ff00::/64");
  nat64_embed(p64, Addr::v4(10, 20, 30, 40), &out);
  EXPECT_EQ(out.ip[8], 0);
  EXPECT_EQ(std::memcmp(out.ip + 9, "\x0a\x14\x1e\x28", 4), 0);
  EXPECT_EQ(ip_text(out), "2001:db8:1:2:a:141e:2800:0");
}

TEST(Nat64, ExtractRefusesAddressesOutsideThePrefix) {
  Nat64Prefix wk = prefix("64:ff9b::/96");
  Addr back = Addr::v4(1, 2, 3, 4);
  EXPECT_EQ(nat64_extract(wk, v6("64:ff9c::c633:6407"), &back), -1);
  EXPECT_EQ(nat64_extract(wk, v6("2001:db8::1"), &back), -1);
  EXPECT_EQ(nat64_extract(wk, Addr::v4(198, 51, 100, 7), &back), -1);
  EXPECT_EQ(nat64_extract(Nat64Prefix{}, v6("64:ff9b::c633:6407"), &back), -1) << "no prefix in force";
  EXPECT_EQ(back, Addr::v4(1, 2, 3, 4)) << "untouched on refusal";

  Addr none;
  nat64_embed(Nat64Prefix{}, Addr::v4(1, 2, 3, 4), &none);
  EXPECT_EQ(ip_text(none), "::");
}

TEST(Nat64, ParsePrefix) {
  struct Case {
    std::string text;
    int len;  // -1: refused
    const char* bytes;
  } cases[] = {
      {"64:ff9b::/96", 96, "64:ff9b::"},
      {"64:ff9b::1/96", 96, "64:ff9b::"},
      {"2001:db8::/32", 32, "2001:db8::"},
      {"2001:db8:122:344:ff:ff:ff:ff/64", 64, "2001:db8:122:344::"},
      {"2001:db8:100::/40", 40, "2001:db8:100::"},
      {"2001:db8:122::/48", 48, "2001:db8:122::"},
      {"2001:db8:122:300::/56", 56, "2001:db8:122:300::"},
      {"64:ff9b::/80", -1, nullptr},
      {"64:ff9b::/0", -1, nullptr},
      {"64:ff9b::/128", -1, nullptr},
      {"64:ff9b::", -1, nullptr},
      {"64:ff9b::/", -1, nullptr},
      {"/96", -1, nullptr},
      {"64:ff9b::/96x", -1, nullptr},
      {"64:ff9b::/ 96", -1, nullptr},
      {"64:ff9b::/+96", -1, nullptr},
      {"64:ff9b::/096", -1, nullptr},
      {"64:ff9b::/96/96", -1, nullptr},
      {"192.0.2.0/96", -1, nullptr},
      {"ipv4only.arpa/96", -1, nullptr},
      {std::string(70, '1') + "/96", -1, nullptr},
      {"", -1, nullptr},
  };
  for (const auto& c : cases) {
    Nat64Prefix p;
    p.len = 7;
    int rc = nat64_parse_prefix(c.text.c_str(), &p);
    if (c.len < 0) {
      EXPECT_EQ(rc, -1) << c.text;
      EXPECT_EQ(p.len, 0) << c.text;
    } else {
      ASSERT_EQ(rc, 0) << c.text;
      EXPECT_EQ(p.len, c.len) << c.text;
      EXPECT_EQ(std::memcmp(p.addr, v6(c.bytes).ip, 16), 0) << c.text;
    }
  }
  Nat64Prefix p;
  EXPECT_EQ(nat64_parse_prefix(nullptr, &p), -1);
}

TEST(Nat64, PrefixOfSkipsMappedAndCompatibleAddresses) {
  const Addr wka = Addr::v4(192, 0, 0, 170);
  struct Case {
    const char* v6;
    int len;
  } cases[] = {
      {"64:ff9b::c000:aa", 96},
      {"64:ff9b::192.0.0.170", 96},
      {"::ffff:192.0.0.170", 0},    // IPv4-mapped
      {"::192.0.0.170", 0},         // IPv4-compatible
      {"64:ff9b::c000:ab", 0},      // the other well-known address
      {"2001:db8:1:2:ffc0:0:aa00:0", 0},  // octets at the /64 places but byte 8 is not zero
      {"2001:db8:1:2:c0:0:aa00:0", 64},
      {"2001:db8::", 0},
  };
  for (const auto& c : cases) {
    Nat64Prefix p;
    p.len = 7;
    EXPECT_EQ(nat64_prefix_of(v6(c.v6), wka, &p), c.len) << c.v6;
    EXPECT_EQ(p.len, c.len) << c.v6;
  }
  Nat64Prefix p;
  EXPECT_EQ(nat64_prefix_of(Addr::v4(192, 0, 0, 170), wka, &p), 0);
}

// The edges of each private range, and the same bytes in an IPv6 address.
TEST(NetAddr, PrivateV4Ranges) {
  const struct {
    const char* ip;
    bool is_private;
  } cases[] = {
      {"10.0.0.0", true},      {"10.255.255.255", true},  {"11.0.0.1", false},     {"172.15.255.255", false},
      {"172.16.0.0", true},    {"172.31.255.255", true},  {"172.32.0.0", false},   {"192.168.0.1", true},
      {"192.169.0.1", false},  {"169.254.1.1", true},     {"169.253.1.1", false},  {"127.0.0.1", false},
      {"8.8.8.8", false},      {"::ffff:10.0.0.1", false}, {"a00::1", false},
  };
  for (const auto& c : cases) {
    auto a = parse_ip(c.ip);
    ASSERT_TRUE(a) << c.ip;
    EXPECT_EQ(addr_private_v4(*a), c.is_private) << c.ip;
  }
}

TEST(NetAddr, FormatResolveAndStartup) {
  char text[32];
  addr_format(Addr::v4(192, 0, 2, 1, 21700), text, sizeof text);
  EXPECT_STREQ(text, "192.0.2.1:21700");
  char small[8];
  addr_format(Addr::v4(192, 0, 2, 1, 21700), small, sizeof small);
  EXPECT_STREQ(small, "192.0.2");

  Addr rv;
  ASSERT_EQ(net_resolve("192.0.2.1", 21700, &rv), 0);
  EXPECT_EQ(rv, Addr::v4(192, 0, 2, 1, 21700));
  EXPECT_EQ(net_resolve("192.0.2.1", 65536, &rv), -1);
  EXPECT_EQ(net_resolve("", 21700, &rv), -1);
  EXPECT_EQ(net_resolve(nullptr, 21700, &rv), -1);
  EXPECT_EQ(net_resolve("64:ff9b::1", 21700, &rv), -1) << "IPv4 answers only";

  EXPECT_EQ(sock_startup(), 0);
  EXPECT_EQ(sock_startup(), 0);

  uint32_t addrs[4];
  EXPECT_EQ(net_local_addresses(addrs, 0), 0);
  EXPECT_EQ(net_local_addresses(nullptr, 4), 0);
}
