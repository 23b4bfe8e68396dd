// The remote-help records: the replies both sides read and the bodies the receiving side writes.
#include <gtest/gtest.h>

#include "quil/records/account/assistance.h"
#include "reading.h"

namespace json = quil::json;
using namespace quil::account;
using records_test::b64;
using records_test::Case;
using records_test::outcome;

namespace {

const std::string kHex(64, 'a');

// The first error of a body, or "ok".
template <typename R>
std::string verdict(const R& r) {
  return r ? "ok" : r.error().message();
}

}  // namespace

TEST(AssistanceRecords, SmallReplies) {
  auto created = [](const Created& c) { return c.id + " " + c.code + " " + std::to_string(c.expires_at); };
  const Case c1[] = {
      {R"({"id":"i","code":"012345678","expires_at":-1})", "ok: i 012345678 -1"},
      {R"( ["i","c",5] )" "\t\r\n", "ok: i c 5"},
      {R"({"x":{"y":[1,{}]},"expires_at":5,"code":"c","id":"i"})", "ok: i c 5"},
      {R"({"id":"i","code":"c"})", "missing field `expires_at` at line 1 column 21"},
      {R"({"id":"i","code":"c","expires_at":"5"})", "invalid type: string \"5\", expected i64 at line 1 column 37"},
      {R"({"id":"i","code":"c","expires_at":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 37"},
      {R"({"id":"i","code":null,"expires_at":1})", "invalid type: null, expected a string at line 1 column 21"},
      {R"({"id":"i","code":"c","expires_at":1} {})", "trailing characters at line 1 column 38"},
      {R"(["i","c"])", "invalid length 2, expected struct Created with 3 elements at line 1 column 9"},
      {R"({"ID":"i","code":"c","expires_at":1})", "missing field `id` at line 1 column 36"},
  };
  for (const auto& c : c1) EXPECT_EQ(outcome(created_deserialize(c.body), created), c.result) << c.body;

  auto ready = [](const ReadyWire& r) {
    return r.id + " " + r.claim_id + (r.ready ? " ready " : " waiting ") + std::to_string(r.expires_at);
  };
  const Case c2[] = {
      {R"({"id":"i","claim_id":"c","ready":false,"expires_at":9})", "ok: i c waiting 9"},
      {R"(["i","c",true,9])", "ok: i c ready 9"},
      {R"({"id":"i","claim_id":"c","ready":1,"expires_at":9})", "invalid type: integer `1`, expected a boolean at line 1 column 34"},
      {R"({"id":"i","claim_id":"c","ready":"true","expires_at":9})", "invalid type: string \"true\", expected a boolean at line 1 column 39"},
      {R"({"id":"i","claim_id":"c","ready":true,"ready":true,"expires_at":9})", "duplicate field `ready` at line 1 column 45"},
  };
  for (const auto& c : c2) EXPECT_EQ(outcome(ready_wire_deserialize(c.body), ready), c.result) << c.body;

  auto ack = [](const ReportAck& a) { return a.report_id + " " + a.claim_id + " " + std::to_string(a.stored_at); };
  const Case c3[] = {
      {R"({"report_id":"r","claim_id":"c","stored_at":0})", "ok: r c 0"},
      {R"({"report_id":"r","stored_at":1})", "missing field `claim_id` at line 1 column 31"},
  };
  for (const auto& c : c3) EXPECT_EQ(outcome(report_ack_deserialize(c.body), ack), c.result) << c.body;

  auto caps = [](const AssistanceCapabilities& c) {
    return std::string(c.guest_v1 ? "guest " : "none ") + std::to_string(c.ttl_seconds);
  };
  const Case c4[] = {
      {R"({"guest_v1":true,"ttl_seconds":600,"login_v1":true})", "ok: guest 600"},
      {R"({"guest_v1":true})", "missing field `ttl_seconds` at line 1 column 17"},
      {R"([true])", "invalid length 1, expected struct Capabilities with 2 elements at line 1 column 6"},
      {R"("x")", "invalid type: string \"x\", expected struct Capabilities at line 1 column 3"},
  };
  for (const auto& c : c4) EXPECT_EQ(outcome(assistance_caps_deserialize(c.body), caps), c.result) << c.body;
}

TEST(AssistanceRecords, PreviewAndLocated) {
  const std::string preview = R"({"id":"i","preview":"p","authority_nonce":"N","host_key":"H","name":"pc",)"
                              R"("platform":"Windows","helper_account":"a","helper_session":"s","helper_jkt":"j",)"
                              R"("expires_at":7})";
  auto p = preview_wire_deserialize(preview);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, (PreviewWire{"i", "p", "N", "H", "pc", "Windows", "a", "s", "j", 7}));
  EXPECT_EQ(preview_wire_deserialize(R"(["i","p","N","H","pc","Windows","a","s","j",7])").value(), *p);
  EXPECT_EQ(verdict(preview_wire_deserialize(R"(["i","p","N","H","pc","Windows","a","s","j"])")),
            "invalid length 9, expected struct PreviewWire with 10 elements at line 1 column 44");

  auto located = [](const LocatedWire& l) {
    return l.id + " " + l.claim_id + " " + l.host_key + " " + std::string(l.pair.secret.view()) + "/" +
           l.pair.host_key + " " + std::to_string(l.expires_at);
  };
  const Case cases[] = {
      {R"({"id":"i","claim_id":"c","host_key":"h","pair":{"secret":"s","host_key":"h2","z":[]},"expires_at":3})",
       "ok: i c h s/h2 3"},
      {R"(["i","c","h",["s","h"],3])", "ok: i c h s/h 3"},
      {R"({"id":"i","claim_id":"c","host_key":"h","pair":{"host_key":"h"},"expires_at":3})",
       "missing field `secret` at line 1 column 63"},
      {R"({"id":"i","claim_id":"c","host_key":"h","pair":null,"expires_at":3})",
       "invalid type: null, expected struct PairWire at line 1 column 51"},
      {R"(["i","c","h",["s","h"]])", "invalid length 4, expected struct LocatedWire with 5 elements at line 1 column 23"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(located_wire_deserialize(c.body), located), c.result) << c.body;
}

TEST(AssistanceRecords, Admission) {
  const std::string sig = b64(std::vector<uint8_t>(64, 7));
  const std::string fields[] = {R"("id":"i")",        R"("authority_nonce":"N")", R"("claim_id":"c")",
                                R"("host_key":"H")",  R"("viewer_key":"v")",      R"("helper_account":"a")",
                                R"("helper_session":"s")", R"("helper_jkt":"j")",  R"("helper_email":"e@x")",
                                R"("expires_at":-1)", R"("approved_at":0)",       R"("key_id":"k")",
                                R"("signature":")" + sig + "\""};
  auto object = [&](std::vector<int> order, std::string extra = "") {
    std::string s = "{" + extra;
    for (int i : order) s += (s.size() > 1 ? "," : "") + fields[i];
    return s + "}";
  };
  const AdmissionWire want{"i", "N", "c", "H", "v", "a", "s", "j", "e@x", -1, 0, "k", std::vector<uint8_t>(64, 7)};
  EXPECT_EQ(admission_wire_from_json(object({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})).value(), want);
  EXPECT_EQ(admission_wire_from_json(object({12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, R"("q":{"r":[1,[{}]]})")).value(),
            want);
  EXPECT_EQ(admission_wire_from_json(R"(["i","N","c","H","v","a","s","j","e@x",-1,0,"k",")" + sig + R"("] )").value(),
            want);
  EXPECT_EQ(admission_wire_from_json(R"(["i","N","c","H","v","a","s","j","e@x",-1,0,"k",""])").value().signature,
            std::vector<uint8_t>{});

  const Case refused[] = {
      {object({0, 1, 2, 2, 3}), "duplicate field `claim_id` at line 1 column 57"},
      {object({0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 12}), "missing field `helper_email` at line 1 column 273"},
      {R"(["i","N","c","H","v","a","s","j","e@x",-1,0,"k"])",
       "invalid length 12, expected struct AdmissionWire with 13 elements at line 1 column 48"},
      {R"(["i","N","c","H","v","a","s","j","e@x",1.5,0,"k",""])", "invalid type: floating point `1.5`, expected i64 at line 1 column 42"},
      {R"(["i","N","c","H","v","a","s","j","e@x",9223372036854775808,0,"k",""])",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 58"},
      {R"(["i","N","c","H","v","a","s","j","e@x","1",0,"k",""])", "invalid type: string \"1\", expected i64 at line 1 column 42"},
      {R"(["i","N","c","H","v","a","s","j","e@x",1,0,"k",[1,2]])", "invalid type: sequence, expected a string at line 1 column 47"},
      {R"(["i","N","c","H","v","a","s","j","e@x",1,0,"k","",1])", "trailing characters at line 1 column 51"},
      {"7", "invalid type: integer `7`, expected struct AdmissionWire at line 1 column 1"},
  };
  for (const auto& c : refused) EXPECT_EQ(verdict(admission_wire_from_json(c.body)), c.result) << c.body;
}

TEST(AssistanceRecords, Status) {
  const std::string required = R"("id":"i","state":"pending","authority_nonce":"n","host_key":"h","name":"pc",)"
                               R"("platform":"windows","expires_at":-5)";
  const StatusWire bare{"i", "pending", "n", "h", "pc", "windows", -5};
  EXPECT_EQ(status_wire_from_json("{" + required + "}").value(), bare);
  EXPECT_EQ(status_wire_from_json(R"(["i","pending","n","h","pc","windows",-5])").value(), bare);
  EXPECT_EQ(status_wire_from_json("{" + required + R"(,"report_until":null,"helper_account_age_days":null})").value(),
            bare);
  EXPECT_EQ(status_wire_from_json("{" + required + R"(,"ID":"x","u":{"a":[1,{"b":[]}]}})").value(), bare);

  StatusWire full = bare;
  full.claim_id = "c";
  full.helper_account = "a";
  full.helper_session = "s";
  full.helper_jkt = "j";
  full.helper_email = "e";
  full.viewer_key = "v";
  full.helper_account_age_days = 0;
  full.helper_device_name = "d";
  full.approved_at = 1;
  full.ended_at = -2;
  full.report_until = 3;
  EXPECT_EQ(status_wire_from_json(R"(["i","pending","n","h","pc","windows",-5,"c","a","s","j","e","v",0,"d",1,-2,3])")
                .value(),
            full);
  full.report_until.reset();
  full.ended_at = 0;
  EXPECT_EQ(status_wire_from_json(R"(["i","pending","n","h","pc","windows",-5,"c","a","s","j","e","v",0,"d",1])").value(),
            full);

  const Case refused[] = {
      {"{" + required + R"(,"claim_id":null})", "invalid type: null, expected a string at line 1 column 129"},
      {"{" + required + R"(,"approved_at":null})", "invalid type: null, expected i64 at line 1 column 132"},
      {"{" + required + R"(,"helper_account_age_days":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 142"},
      {"{" + required + R"(,"helper_account_age_days":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 150"},
      {R"({"id":"i","state":"a","state":"a"})", "duplicate field `state` at line 1 column 29"},
      {R"({"state":"s","authority_nonce":"n","host_key":"h","name":"pc","platform":"p"})",
       "missing field `id` at line 1 column 77"},
      {R"({"id":"i","state":"s","authority_nonce":"n","host_key":"h","name":"pc","platform":"p","expires_at":1.0})",
       "invalid type: floating point `1.0`, expected i64 at line 1 column 102"},
      {R"(["i","pending","n","h","pc","windows"])",
       "invalid length 6, expected struct StatusWire with 18 elements at line 1 column 38"},
      {R"(["i","pending","n","h","pc","windows",-5,"c","a","s","j","e","v",0,"d",1,-2,3,4])",
       "trailing characters at line 1 column 79"},
      {"true", "invalid type: boolean `true`, expected struct StatusWire at line 1 column 4"},
  };
  for (const auto& c : refused) EXPECT_EQ(verdict(status_wire_from_json(c.body)), c.result) << c.body;
}

TEST(AssistanceRecords, Bodies) {
  EXPECT_EQ(assistance_claim_body_write({"c-1"}), R"({"claim_id":"c-1"})");
  const std::vector<uint8_t> proof(64, 0xfb);
  const std::string b = assistance_create_body_write({kHex, kHex, kHex, kHex, "a \"b\"\\\n", "windows", proof});
  const std::string proof_text = b64(proof);
  EXPECT_EQ(proof_text.size(), 88u);
  EXPECT_EQ(proof_text.substr(86), "==");
  EXPECT_EQ(b, R"({"authority_nonce":")" + kHex + R"(","host_key":")" + kHex + R"(","discovery_secret":")" + kHex +
                   R"(","report_hash":")" + kHex + R"(","name":"a \"b\"\\\n","platform":"windows","proof":")" +
                   proof_text + R"("})");
  EXPECT_EQ(assistance_report_body_write({"c", "r", kHex, "", "\x01/\xc3\xa9"}),
            R"({"claim_id":"c","report_id":"r","report_cap":")" + kHex +
                "\",\"claimed\":\"\",\"details\":\"\\u0001/\xc3\xa9\"}");
}
