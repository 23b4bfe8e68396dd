// The QR sign-in's replies (capabilities, start, status, preview) and their front-end values.
#include <gtest/gtest.h>

#include "quil/records/account/qr.h"
#include "reading.h"

namespace json = quil::json;
using namespace quil::account::qr;
using records_test::b64;
using records_test::Case;
using records_test::outcome;

TEST(QrCapabilities, Reads) {
  auto line = [](const Capabilities& c) {
    return std::to_string(c.login_v1) + " " + std::to_string(c.book_binding_v1) + " " + std::to_string(c.ttl_seconds);
  };
  const Case cases[] = {
      {R"({"login_v1": true, "book_binding_v1": false, "ttl_seconds": 120})", "ok: 1 0 120"},
      {"[true, false, 120]", "ok: 1 0 120"},
      {R"({"login_v1":true,"book_binding_v1":true,"ttl_seconds":0,"x":[{}]})", "ok: 1 1 0"},
      {R"({"login_v1":true,"book_binding_v1":true,"ttl_seconds":18446744073709551615})",
       "ok: 1 1 18446744073709551615"},
      {R"({"login_v1":true,"book_binding_v1":true,"ttl_seconds":120.0})",
       "invalid type: floating point `120.0`, expected u64 at line 1 column 59"},
      {R"({"login_v1":true,"book_binding_v1":true,"ttl_seconds":1.2e2})",
       "invalid type: floating point `120.0`, expected u64 at line 1 column 59"},
      {R"({"login_v1":true,"book_binding_v1":true,"ttl_seconds":"120"})",
       "invalid type: string \"120\", expected u64 at line 1 column 59"},
      {R"({"login_v1":true,"book_binding_v1":true,"ttl_seconds":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 56"},
      {R"({"login_v1":1})", "invalid type: integer `1`, expected a boolean at line 1 column 13"},
      {R"({"login_v1":null})", "invalid type: null, expected a boolean at line 1 column 16"},
      {R"({"login_v1":true,"book_binding_v1":true})", "missing field `ttl_seconds` at line 1 column 40"},
      {R"({"book_binding_v1":true})", "missing field `login_v1` at line 1 column 24"},
      {R"({"book_binding_v1":true,"book_binding_v1":true})",
       "duplicate field `book_binding_v1` at line 1 column 41"},
      {"[true,false]", "invalid length 2, expected struct Capabilities with 3 elements at line 1 column 12"},
      {"[true,false,1,2]", "trailing characters at line 1 column 15"},
      {"null", "invalid type: null, expected struct Capabilities at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(qr_capabilities_from_json(c.body), line), c.result) << c.body;
}

TEST(QrStartedAndStatus, Read) {
  auto started = [](const Started& s) { return s.challenge + "|" + s.scan_token + "|" + s.expires_at; };
  const Case started_cases[] = {
      {R"({"challenge":"c","scan_token":"s","expires_at":""})", "ok: c|s|"},
      {R"({"challenge":"c","scan_token":"s","expires_at":"e","ttl_seconds":5})", "ok: c|s|e"},
      {R"(["c","s","e"])", "ok: c|s|e"},
      {R"(["c","s"])", "invalid length 2, expected struct Started with 3 elements at line 1 column 9"},
      {R"(["c"])", "invalid length 1, expected struct Started with 3 elements at line 1 column 5"},
      {R"(["c","s","e","x"])", "trailing characters at line 1 column 14"},
      {R"({"challenge":"c","scan_token":"s"})", "missing field `expires_at` at line 1 column 34"},
      {R"({"challenge":null})", "invalid type: null, expected a string at line 1 column 17"},
      {R"("c")", "invalid type: string \"c\", expected struct Started at line 1 column 3"},
  };
  for (const auto& c : started_cases)
    EXPECT_EQ(outcome(qr_started_from_json(c.body), started), c.result) << c.body;

  auto status = [](const Status& s) { return s.state + "|" + s.expires_at; };
  const Case status_cases[] = {
      {R"({"state":"pending","expires_at":"e"})", "ok: pending|e"},
      {R"({"state":"approved","expires_at":"e","extra":{"a":[1]}})", "ok: approved|e"},
      {R"({"state":"pending"})", "missing field `expires_at` at line 1 column 19"},
      {R"({"state":"pending","expires_at":null})", "invalid type: null, expected a string at line 1 column 36"},
      {R"({"state":"a","expires_at":"e"} x)", "trailing characters at line 1 column 32"},
  };
  for (const auto& c : status_cases) {
    EXPECT_EQ(outcome(qr_status_from_json(c.body), status), c.result) << c.body;
    EXPECT_EQ(outcome(qr_status_deserialize(c.body), status), c.result) << c.body;
  }
}

TEST(QrPreview, Reads) {
  auto line = [](const Preview& p) {
    return p.preview + "|" + p.account_id + "|" + p.scope + "|g=" + p.generation + "|k=" + b64(p.target_wrap_key) +
           "|" + p.target_jkt + "|" + p.approver_session + "|" + p.approver_device + "|" + p.approver_jkt + "|" +
           p.scan_hash + "|o=" + p.owner;
  };
  const std::string required = R"("preview":"P","target_name":"n","target_platform":"windows",)"
                                R"("account_id":"A","account_email":"e@x","expires_at":"x","scope":"account-v1")";
  const std::string key44 = b64(std::vector<uint8_t>(32, 9));
  const Case cases[] = {
      {"{" + required + "}", "ok: P|A|account-v1|g=|k=||||||o="},
      {R"(["P","n","w","A","e","x","account-v1"])", "ok: P|A|account-v1|g=|k=||||||o="},
      {R"(["P","n","w","A","e","x","account-v1","g",")" + key44 + R"(","tj","as","ad","aj","sh","ow"])",
       "ok: P|A|account-v1|g=g|k=" + key44 + "|tj|as|ad|aj|sh|o=ow"},
      {R"(["P","n","w","A","e","x"])", "invalid length 6, expected struct Preview with 15 elements at line 1 column 25"},
      {R"(["P","n","w"])", "invalid length 3, expected struct Preview with 15 elements at line 1 column 13"},
      {R"(["P","n","w","A","e","x","s","g","","tj","as","ad","aj","sh","ow","z"])",
       "trailing characters at line 1 column 67"},
      {"{" + required + R"(,"generation":null})", "invalid type: null, expected a string at line 1 column 155"},
      {"{" + required + R"(,"owner":"a","owner":"b"})", "duplicate field `owner` at line 1 column 157"},
      {"{" + required + R"(,"target_wrap_key":")" + key44.substr(0, 43) + R"("})",
       "Invalid padding at line 1 column 202"},
      {"{" + required + R"(,"target_wrap_key":""})", "ok: P|A|account-v1|g=|k=||||||o="},
      {"{" + required.substr(14) + R"(,"Preview":"P","n":{"a":[[]]}})", "missing field `preview` at line 1 column 153"},
      {"7", "invalid type: integer `7`, expected struct Preview at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(qr_preview_from_json(c.body), line), c.result) << c.body;
}

TEST(QrFrontEndValues, KeysInByteOrderAndOnlyTheShownMembers) {
  Preview p;
  p.preview = "secret-preview";
  p.target_name = "n";
  p.target_platform = "windows";
  p.account_id = "A";
  p.account_email = "e@x";
  p.expires_at = "x";
  p.scope = "account-book-v1";
  p.generation = "g";
  p.target_wrap_key.assign(32, 1);
  p.target_jkt = "tj";
  p.approver_session = "as";
  p.approver_device = "ad";
  p.approver_jkt = "aj";
  p.scan_hash = "sh";
  p.owner = "handle";

  Display d{"req", R"({"kind":"k"})", "2026-12-14T18:00:00Z", 1'765'000'060'000};
  const struct {
    std::string name;
    json::Value value;
    std::string text;
  } rows[] = {
      {"status", qr_status_to_value(Status{"pending", "e"}), R"({"expires_at":"e","state":"pending"})"},
      {"display", qr_display_to_value(d),
       R"({"expires_at":"2026-12-14T18:00:00Z","payload":"{\"kind\":\"k\"}","request":"req",)"
       R"("safe_deadline_ms":1765000060000})"},
      {"preview", qr_preview_to_value(p),
       R"({"account_email":"e@x","account_id":"A","expires_at":"x","owner":"handle","scope":"account-book-v1",)"
       R"("target_name":"n","target_platform":"windows"})"},
      {"capabilities", qr_capabilities_to_value(Capabilities{true, false, 60}),
       R"({"book_binding_v1":false,"login_v1":true,"ttl_seconds":60})"},
  };
  for (const auto& r : rows) EXPECT_EQ(json::compact_text(r.value), r.text) << r.name;
}

TEST(QrPayload, WriterAppendsCompactText) {
  quil::account::Payload plain{"quil-account-qr-v1", "https://acc", "c", "s", {}, "", "", ""};
  std::string out = "x";
  qr_payload_write(plain, out);
  EXPECT_EQ(out, R"(x{"kind":"quil-account-qr-v1","origin":"https://acc","challenge":"c","scan_token":"s"})");
}
