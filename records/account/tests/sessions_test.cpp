// Session admission, reports and the network keys.
#include <gtest/gtest.h>

#include <sodium.h>

#include <cmath>
#include <limits>

#include "quil/base/hex.h"
#include "quil/records/account/sessions.h"
#include "reading.h"

namespace json = quil::json;
using namespace quil::account;
using records_test::b64;
using records_test::Case;
using records_test::outcome;

TEST(Sessions, RequestBody) {
  std::array<uint8_t, 32> key{};
  key[0] = 0;
  key[1] = 10;
  key[31] = 255;
  EXPECT_EQ(sessions_body_write(sessions_request_body("123456789", nullptr, false)), R"({"host_id":"123456789"})");
  EXPECT_EQ(sessions_body_write(sessions_request_body("7", nullptr, true)), R"({"host_id":"7","agent":true})");
  const std::string hex = "000a" + std::string(58, '0') + "ff";
  EXPECT_EQ(sessions_body_write(sessions_request_body("7", &key, true)),
            R"({"host_id":"7","dev_pk":")" + hex + R"(","agent":true})");
  EXPECT_EQ(sessions_body_write(sessions_request_body("7", &key, false)), R"({"host_id":"7","dev_pk":")" + hex + R"("})");
}

TEST(Sessions, Ticket) {
  auto line = [](const Ticket& t) {
    std::string s = t.session_id + " " + b64(t.net_ticket) + (t.host_ticket ? " host=" + b64(*t.host_ticket) : " no-host") +
                    (t.relay_ok ? " relay-ok" : " -");
    for (const auto& r : t.relays) s += " " + r.id + "@" + r.region + "/" + r.ipv4 + ":" + std::to_string(r.port);
    return s;
  };
  const std::string head = R"({"session_id":"s1","net_ticket":"AAAA","relay_ok":true)";
  const Case cases[] = {
      {head + "}", "ok: s1 AAAA no-host relay-ok"},
      {head + R"(,"host_ticket":null,"x":[{}]})", "ok: s1 AAAA no-host relay-ok"},
      {head + R"(,"host_ticket":"AA==","relays":[{"id":"r1","ipv4":"1.2.3.4","port":65535},["r2","eu","5.6.7.8",0]]})",
       "ok: s1 AAAA host=AA== relay-ok r1@/1.2.3.4:65535 r2@eu/5.6.7.8:0"},
      {R"(["s","",null,false])", "ok: s  no-host -"},
      {R"(["s","",null])", "invalid length 3, expected struct Ticket with 5 elements at line 1 column 13"},
      {head + R"(,"relays":null})", "invalid type: null, expected a sequence at line 1 column 68"},
      {R"({"session_id":"s1","net_ticket":"AAAA"})", "missing field `relay_ok` at line 1 column 39"},
      {head + R"(,"relays":[{"id":"r","ipv4":"i","port":65536}]})", "invalid value: integer `65536`, expected u16 at line 1 column 98"},
      {head + R"(,"relays":[{"id":"r","ipv4":"i","port":-1}]})", "invalid value: integer `-1`, expected u16 at line 1 column 95"},
      {head + R"(,"relays":[{"id":"r","ipv4":"i","port":1.5}]})", "invalid type: floating point `1.5`, expected u16 at line 1 column 96"},
      {head + R"(,"relays":[{"id":"r","region":null,"ipv4":"i","port":1}]})", "invalid type: null, expected a string at line 1 column 88"},
      {head + R"(,"relays":[{"id":"r","port":1}]})", "missing field `ipv4` at line 1 column 84"},
      {head + R"(,"relays":[["r","x","i"]]})", "invalid length 3, expected struct Relay with 4 elements at line 1 column 78"},
      {head + R"(,"net_ticket":"AAAA"})", "duplicate field `net_ticket` at line 1 column 67"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(ticket_deserialize(c.body), line), c.result) << c.body;
}

TEST(Sessions, ReportAndAbuseBodies) {
  SessionReport r{61, RoutePath::relay, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                  std::nullopt, "1.2.0"};
  EXPECT_EQ(sessions_report_body_write(r), R"({"duration_s":61,"path":"relay","app_version":"1.2.0"})");
  r = {4294967295u, RoutePath::direct, 900, 31.5, 1200.0, 1e17, std::numeric_limits<double>::quiet_NaN(), 0.1, "v"};
  EXPECT_EQ(sessions_report_body_write(r),
            R"({"duration_s":4294967295,"path":"direct","connect_ms":900,"rtt_ms":31.5,"kbps_avg":1200.0,)"
            R"("kbps_max":1e17,"loss_pct":null,"fps":0.1,"app_version":"v"})");
  r.loss_pct.reset();
  r.fps = std::numeric_limits<double>::infinity();
  EXPECT_EQ(sessions_report_body_write(r),
            R"({"duration_s":4294967295,"path":"direct","connect_ms":900,"rtt_ms":31.5,"kbps_avg":1200.0,)"
            R"("kbps_max":1e17,"fps":null,"app_version":"v"})");

  EXPECT_EQ(sessions_abuse_body_write({{0xfb, 0xff}, std::nullopt}), R"({"host_ticket":"+/8="})");
  EXPECT_EQ(sessions_abuse_body_write({{}, "bank"}), R"({"host_ticket":"","claimed":"bank"})");
}

TEST(Sessions, NetworkKeysRead) {
  auto keys = [](const NetworkKeys& k) {
    if (!k.keys) return std::string("none");
    std::string s = std::to_string(k.keys->size());
    for (const auto& e : *k.keys) s += " " + e.kid + "=" + b64(e.public_key);
    return s;
  };
  const Case cases[] = {
      {"{}", "ok: none"},
      {R"({"keys":null})", "ok: none"},
      {"[]", "ok: none"},
      {R"({"keys":[{"kid":"k","public_key":"AA=="},["k2",""]]})", "ok: 2 k=AA== k2="},
      {R"({"keys":[{"kid":"k"}]})", "missing field `public_key` at line 1 column 20"},
      {R"({"keys":[{"kid":null,"public_key":""}]})", "invalid type: null, expected a string at line 1 column 20"},
      {R"({"keys":[["k"]]})", "invalid length 1, expected struct Key with 2 elements at line 1 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(network_keys_deserialize(c.body), keys), c.result) << c.body;

  auto ca = [](const NetworkCaKeys& k) { return k.keys ? std::to_string(k.keys->size()) : std::string("none"); };
  EXPECT_EQ(outcome(network_keys_ca_deserialize("{}"), ca), "ok: none");
  EXPECT_EQ(outcome(network_keys_ca_deserialize("[null]"), ca), "ok: none");
  EXPECT_EQ(outcome(network_keys_ca_deserialize("[]"), ca), "invalid length 0, expected struct NetworkCaKeys with 1 element at line 1 column 2");
  EXPECT_EQ(outcome(network_keys_ca_deserialize(R"({"keys":[["k"]]})"), ca), "invalid length 1, expected struct Ca with 2 elements at line 1 column 14");
}

TEST(Sessions, TicketKeysSkipUnusableEntries) {
  NetworkKeys k;
  EXPECT_TRUE(network_ticket_keys(k).empty());
  const std::vector<uint8_t> pk(32, 9), short_pk(31, 9);
  k.keys = {{"0011223344556677", pk}, {"00112233445566", pk}, {"AABBCCDDEEFF0011", pk}, {"0011223344556677", short_pk}};
  const auto t = network_ticket_keys(k);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].first[1], 0x11);
  EXPECT_EQ(t[1].first[0], 0xaa);
}

TEST(Sessions, CaListCheck) {
  auto ca_for = [](uint8_t seed) {
    Ca c;
    c.public_key.assign(32, seed);
    uint8_t digest[32];
    crypto_hash_sha256(digest, c.public_key.data(), 32);
    c.kid = quil::hex_encode(digest, 8);
    return c;
  };
  auto check = [](std::optional<std::vector<Ca>> list) {
    auto r = network_ca_keys_check(NetworkCaKeys{std::move(list)});
    return r ? "ok " + std::to_string(r->size()) : r.error();
  };
  std::vector<Ca> list;
  EXPECT_EQ(check(std::nullopt), "damaged");
  EXPECT_EQ(check(list), "damaged");
  list.push_back(ca_for(1));
  EXPECT_EQ(check(list), "ok 1");
  for (uint8_t i = 2; i <= 32; ++i) list.push_back(ca_for(i));
  EXPECT_EQ(check(list), "ok 32");
  list.push_back(ca_for(33));
  EXPECT_EQ(check(list), "damaged");

  Ca upper = ca_for(7);
  for (char& c : upper.kid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper.kid, ca_for(7).kid) << "the digest prefix has letters to change";
  Ca wrong_prefix = ca_for(7);
  wrong_prefix.kid = ca_for(8).kid;
  Ca short_key = ca_for(7);
  short_key.public_key.pop_back();
  Ca long_kid = ca_for(7);
  long_kid.kid += "0";
  for (const Ca& bad : {upper, wrong_prefix, short_key, long_kid}) {
    EXPECT_EQ(check(std::vector<Ca>{ca_for(1), bad}), "damaged") << bad.kid;
  }
}
