// The QR sign-in's approval proof, its payload and the device record.
#include <gtest/gtest.h>

#include "quil/records/account/device.h"
#include "quil/records/account/payload.h"
#include "quil/records/account/proof.h"
#include "reading.h"

namespace json = quil::json;
using namespace quil::account;
using records_test::b64;
using records_test::Case;
using records_test::outcome;

namespace {

Proof sample_proof() {
  Proof p;
  p.scope = "account-book-v1";
  p.account_id = "acct";
  p.approver_session = "sess";
  p.approver_device = "dev";
  p.approver_jkt = "ajkt";
  p.target_jkt = "tjkt";
  p.target_wrap_key.assign(32, 0x11);
  p.generation = std::string(64, 'a');
  p.expires_at = "2026-12-14T17:00:00Z";
  p.scan_hash = std::string(64, 'b');
  p.preview_hash = std::string(64, 'c');
  p.book_version = -1;
  p.wrapped_key.assign(104, 0x22);
  p.mac.assign(32, 0x33);
  return p;
}

// The fourteen members in table order, with `book_version` and `mac` given as the caller says.
std::string proof_array(std::string_view version, std::string_view mac) {
  return R"(["s","a","as","ad","aj","tj","","g","x","sh","ph",)" + std::string(version) + ",\"\"," +
         std::string(mac) + "]";
}

std::string proof_line(const Proof& p) {
  return p.scope + " " + p.account_id + " v=" + std::to_string(p.book_version) + " mac=" + b64(p.mac);
}

}  // namespace

TEST(Proof, Reads) {
  const std::string full = json::to_text(sample_proof());
  const Case cases[] = {
      {proof_array("7", "\"AAAA\""), "ok: s a v=7 mac=AAAA"},
      {proof_array("9223372036854775807", "\"\""), "ok: s a v=9223372036854775807 mac="},
      {proof_array("-9223372036854775808", "\"\""), "ok: s a v=-9223372036854775808 mac="},
      {proof_array("9223372036854775808", "\"\""),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 69"},
      {proof_array("1.0", "\"\""), "invalid type: floating point `1.0`, expected i64 at line 1 column 53"},
      {proof_array("1e3", "\"\""), "invalid type: floating point `1000.0`, expected i64 at line 1 column 53"},
      {proof_array("null", "\"\""), "invalid type: null, expected i64 at line 1 column 54"},
      {proof_array("0", "null"), "invalid type: null, expected a string at line 1 column 59"},
      {proof_array("0", "\"" + std::string(43, 'A') + "\""), "Invalid padding at line 1 column 101"},
      {proof_array("0", "\"AA-_\""), "Invalid symbol 45, offset 2. at line 1 column 62"},
      {proof_array("0", "\"\",1"), "trailing characters at line 1 column 59"},
      {R"(["s","a","as","ad","aj","tj","","g","x","sh","ph",0,""])",
       "invalid length 13, expected struct Proof with 14 elements at line 1 column 55"},
      {"[]", "invalid length 0, expected struct Proof with 14 elements at line 1 column 2"},
      {"{}", "missing field `scope` at line 1 column 2"},
      {R"({"Scope":"s","x":{"y":[[],{}]}})", "missing field `scope` at line 1 column 31"},
      {R"({"scope":"s","account_id":"a","approver_session":"s","approver_device":"d","approver_jkt":"j",)"
       R"("target_jkt":"t","target_wrap_key":"","expires_at":"x","scan_hash":"h","preview_hash":"p",)"
       R"("book_version":1,"wrapped_key":""})",
       "missing field `generation` at line 1 column 218"},
      {R"({"scope":"s","scope":"s"})", "duplicate field `scope` at line 1 column 20"},
      {R"({"scope":"s","scope":})", "duplicate field `scope` at line 1 column 20"},
      {R"({"mac":"","mac":""})", "duplicate field `mac` at line 1 column 15"},
      {"12", "invalid type: integer `12`, expected struct Proof at line 1 column 2"},
      {full + " x", "trailing characters at line 1 column " + std::to_string(full.size() + 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(proof_deserialize(c.body), proof_line), c.result) << c.body;
}

TEST(Proof, WrittenInKeyOrderAndReadBack) {
  const Proof p = sample_proof();
  const std::string text = json::compact_text(proof_to_json_value(p));
  const std::string expected = R"({"account_id":"acct","approver_device":"dev","approver_jkt":"ajkt","approver_session":"sess",)"
                               R"("book_version":-1,"expires_at":"2026-12-14T17:00:00Z","generation":")" +
                               std::string(64, 'a') + R"(","mac":")" + b64(p.mac) + R"(","preview_hash":")" +
                               std::string(64, 'c') + R"(","scan_hash":")" + std::string(64, 'b') +
                               R"(","scope":"account-book-v1","target_jkt":"tjkt","target_wrap_key":")" +
                               b64(p.target_wrap_key) + R"(","wrapped_key":")" + b64(p.wrapped_key) + R"("})";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(b64(p.mac).size(), 44u);
  EXPECT_EQ(b64(p.wrapped_key).size(), 140u);
  EXPECT_EQ(proof_deserialize(text).value(), p);
  const auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  EXPECT_EQ(proof_deserialize(bytes).value(), p);
  // The array form in declaration order reads the same record.
  json::Array a;
  for (const char* k : {"scope", "account_id", "approver_session", "approver_device", "approver_jkt", "target_jkt",
                        "target_wrap_key", "generation", "expires_at", "scan_hash", "preview_hash", "book_version",
                        "wrapped_key", "mac"})
    a.push_back(*proof_to_json_value(p).find(k));
  EXPECT_EQ(proof_deserialize(json::compact_text(a)).value(), p);
  // Empty byte members are written as "".
  EXPECT_EQ(*proof_to_json_value(Proof{}).find("mac"), json::Value(""));
}

TEST(Payload, Reads) {
  auto line = [](const Payload& p) {
    return p.kind + "|" + p.origin + "|" + p.challenge + "|" + p.scan_token + "|" + std::string(p.secret.view()) + "|" + p.target_wrap_key +
           "|" + p.generation + "|" + p.expires_at;
  };
  const char* unknown_tail = ", expected one of `kind`, `origin`, `challenge`, `scan_token`, `secret`, "
                             "`target_wrap_key`, `generation`, `expires_at`";
  const Case cases[] = {
      {R"({"kind":"k","origin":"o","challenge":"c","scan_token":"t"})", "ok: k|o|c|t||||"},
      {R"({"scan_token":"t","challenge":"c","origin":"o","kind":"k","secret":"","expires_at":"e"})", "ok: k|o|c|t||||e"},
      {R"(["k","o","c","t"])", "ok: k|o|c|t||||"},
      {R"(["k","o","c","t","s","w","g","e"])", "ok: k|o|c|t|s|w|g|e"},
      {R"(["k","o","c","t","s"])", "ok: k|o|c|t|s|||"},
      {R"(["k","o","c"])", "invalid length 3, expected struct Payload with 8 elements at line 1 column 13"},
      {R"(["k","o","c","t","s","w","g","e","n"])", "trailing characters at line 1 column 34"},
      {R"({"kind":"k","origin":"o","challenge":"c","scan_token":"t","extra":"x"})",
       std::string("unknown field `extra`") + unknown_tail + " at line 1 column 65"},
      {R"({"kind":"k","Kind":{"a":[1]}})", std::string("unknown field `Kind`") + unknown_tail + " at line 1 column 18"},
      {R"({"kind":"k","origin":"o","challenge":"c","scan_token":"t","secret":null})",
       "invalid type: null, expected a string at line 1 column 71"},
      {R"({"kind":"k","kind":"k"})", "duplicate field `kind` at line 1 column 18"},
      {R"({"origin":"o","challenge":"c"})", "missing field `kind` at line 1 column 30"},
      {R"({"kind":"k","origin":"o","challenge":"c","scan_token":5})",
       "invalid type: integer `5`, expected a string at line 1 column 55"},
      {R"({"kind":"k","origin":"o","challenge":"c","scan_token":"t"} )", "ok: k|o|c|t||||"},
      {R"({"kind":"k","origin":"o","challenge":"c","scan_token":"t"}})", "trailing characters at line 1 column 59"},
      {"true", "invalid type: boolean `true`, expected struct Payload at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(qr_payload_from_json(c.body), line), c.result) << c.body;
}

TEST(Payload, WriterLeavesEmptyMembersOutAndReadsBack) {
  const Payload sign_in{std::string(kPayloadKindSignIn), "https://acc.example", "c-1", "tok", {}, "", "", ""};
  EXPECT_EQ(payload_write_json(sign_in),
            R"({"kind":"quil-account-qr-v1","origin":"https://acc.example","challenge":"c-1","scan_token":"tok"})");
  const Payload book{std::string(kPayloadKindBook), "o", "c", "t", quil::SecretBytes("s", 1), "w", "g", "e"};
  EXPECT_EQ(payload_write_json(book),
            R"({"kind":"quil-account-book-qr-v1","origin":"o","challenge":"c","scan_token":"t","secret":"s",)"
            R"("target_wrap_key":"w","generation":"g","expires_at":"e"})");
  const Payload partial{"k", "o", "c", "t", {}, "w", "", "e"};
  EXPECT_EQ(payload_write_json(partial),
            R"({"kind":"k","origin":"o","challenge":"c","scan_token":"t","target_wrap_key":"w","expires_at":"e"})");
  for (const Payload& p : {sign_in, book, partial, Payload{}}) EXPECT_EQ(qr_payload_from_json(payload_write_json(p)).value(), p);
}

TEST(Device, BothWritersGiveTheSameMembersInOrder) {
  const std::vector<uint8_t> key(32, 0xff);
  for (const char* name : {"desk", "a\"b", "zz", ""}) {
    const Device d{name, "windows", key};
    std::string escaped;
    json::Writer(escaped).string(name);
    const std::string expected =
        R"({"name":)" + escaped + R"(,"platform":"windows","wrap_key":")" + std::string(42, '/') + R"(8="})";
    EXPECT_EQ(device_write_json(d), expected);
    EXPECT_EQ(json::compact_text(device_to_json_value(d)), expected);
  }
  EXPECT_EQ(Device{}.platform, "windows");
}
