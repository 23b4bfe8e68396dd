// The signed-in account, its tokens and the presence ticket.
#include <gtest/gtest.h>

#include "quil/records/account/tokens.h"
#include "reading.h"

using namespace quil::account;
using records_test::b64;
using records_test::Case;
using records_test::outcome;

namespace {

std::string me_line(const Me& m) {
  return m.id + "|" + m.email + "|" + m.name + "|" + m.initials + "|" + m.address_book +
         (m.totp_enabled ? "|totp" : "|-") + (m.can_disable_totp ? "|can-disable" : "|-");
}

std::string tokens_line(const Tokens& t) {
  return std::string(t.access_token.view()) + " " + std::string(t.refresh_token.view()) + " " +
         std::to_string(t.expires_in) + " " + t.me.id + (t.qr_book ? " proof " + t.qr_book->scope : " no-proof");
}

const std::string kMe = R"({"id":"a1","email":"e@x","name":"N","initials":"NI","address_book":"locked"})";

}  // namespace

TEST(Me, Reads) {
  const Case cases[] = {
      {kMe, "ok: a1|e@x|N|NI|locked|totp|-"},
      {R"({"id":"a","email":"e","name":"n","initials":"i","address_book":"unlocked","totp_enabled":false,"can_disable_totp":true})",
       "ok: a|e|n|i|unlocked|-|can-disable"},
      {R"({"id":"a","email":"e","name":"n","initials":"i","address_book":"b","created_at":"2024","x":[{}]})",
       "ok: a|e|n|i|b|totp|-"},
      {R"(["a","e","n","i","b"])", "ok: a|e|n|i|b|totp|-"},
      {R"(["a","e","n","i","b",false])", "ok: a|e|n|i|b|-|-"},
      {R"(["a","e","n","i","b",true,true])", "ok: a|e|n|i|b|totp|can-disable"},
      {R"(["a","e","n","i"])", "invalid length 4, expected struct Me with 7 elements at line 1 column 17"},
      {R"(["a","e","n","i","b",true,true,null])", "trailing characters at line 1 column 32"},
      {R"({"id":"a","email":"e","name":"n","initials":"i","address_book":"b","totp_enabled":null})",
       "invalid type: null, expected a boolean at line 1 column 86"},
      {R"({"id":"a","email":"e","name":null,"initials":"i","address_book":"b"})",
       "invalid type: null, expected a string at line 1 column 33"},
      {R"({"id":"a","email":"e","name":"n","initials":"i"})", "missing field `address_book` at line 1 column 48"},
      {R"({"ID":"a","Email":"e","name":"n","initials":"i","address_book":"b"})", "missing field `id` at line 1 column 67"},
      {R"({"id":"a","email":"e","name":"n","initials":"i","address_book":"b","can_disable_totp":false,"can_disable_totp":false})",
       "duplicate field `can_disable_totp` at line 1 column 110"},
      {R"({"id":"a","email":"e","name":"n","initials":"i","address_book":"b","totp_enabled":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 83"},
      {"null", "invalid type: null, expected struct Me at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(me_from_json(c.body), me_line), c.result) << c.body;
}

TEST(Me, FrontEndValueAndText) {
  const Me me{"a1", "e@x", "Ann \"A\"", "", "unlocked", true, false};
  EXPECT_EQ(quil::json::compact_text(me_to_json_value(me)),
            R"({"address_book":"unlocked","can_disable_totp":false,"email":"e@x","id":"a1","initials":"","name":"Ann \"A\"","totp_enabled":true})");
  EXPECT_EQ(me_to_json_text(me),
            R"({"id":"a1","email":"e@x","name":"Ann \"A\"","initials":"","address_book":"unlocked","totp_enabled":true,"can_disable_totp":false})");
  EXPECT_EQ(me_to_json_text(Me{}),
            R"({"id":"","email":"","name":"","initials":"","address_book":"","totp_enabled":true,"can_disable_totp":false})");
  EXPECT_EQ(me_from_json(me_to_json_text(me)).value(), me);
}

TEST(Tokens, Reads) {
  const std::string head = R"({"access_token":"A","refresh_token":"R","expires_in":)";
  const std::string proof = R"({"scope":"account-book-v1","account_id":"a1","approver_session":"s","approver_device":"d",)"
                            R"("approver_jkt":"j","target_jkt":"t","target_wrap_key":"","generation":"g","expires_at":"x",)"
                            R"("scan_hash":"h","preview_hash":"p","book_version":0,"wrapped_key":"","mac":""})";
  const Case cases[] = {
      {head + "3600,\"me\":" + kMe + "}", "ok: A R 3600 a1 no-proof"},
      {head + "0,\"me\":" + kMe + ",\"qr_book\":null}", "ok: A R 0 a1 no-proof"},
      {head + "18446744073709551615,\"me\":" + kMe + ",\"qr_book\":" + proof + "}",
       "ok: A R 18446744073709551615 a1 proof account-book-v1"},
      {R"(["A","R",29,)" + kMe + "]", "ok: A R 29 a1 no-proof"},
      {R"(["A","R",29,)" + kMe + ",null]", "ok: A R 29 a1 no-proof"},
      {R"(["A\u0041","R",29,["a","e","n","i","b"],)" + proof + "]", "ok: AA R 29 a proof account-book-v1"},
      {R"(["A","R",29])", "invalid length 3, expected struct Tokens with 5 elements at line 1 column 12"},
      {R"(["A","R",29,)" + kMe + ",null,null]", "trailing characters at line 1 column 95"},
      {head + "-1,\"me\":" + kMe + "}", "invalid value: integer `-1`, expected u64 at line 1 column 55"},
      {head + "3600.5,\"me\":" + kMe + "}", "invalid type: floating point `3600.5`, expected u64 at line 1 column 59"},
      {head + "3600.0,\"me\":" + kMe + "}", "invalid type: floating point `3600.0`, expected u64 at line 1 column 59"},
      {head + "1e3,\"me\":" + kMe + "}", "invalid type: floating point `1000.0`, expected u64 at line 1 column 56"},
      {head + "18446744073709551616,\"me\":" + kMe + "}",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 73"},
      {head + "1,\"me\":null}", "invalid type: null, expected struct Me at line 1 column 64"},
      {head + R"(1,"me":{"id":"a","email":"e","name":"n","address_book":"b"}})",
       "missing field `initials` at line 1 column 112"},
      {head + R"(1,"me":{"id":"a","name":"n","initials":"i","address_book":"b"}})",
       "missing field `email` at line 1 column 115"},
      {head + "1,\"me\":" + kMe + R"(,"qr_book":null,"qr_book":null})", "duplicate field `qr_book` at line 1 column 161"},
      {head + "1,\"me\":" + kMe + R"(,"qr_book":nul})", "expected ident at line 1 column 151"},
      {head + "1,\"me\":" + kMe + R"(,"qr_book":{}})", "missing field `scope` at line 1 column 149"},
      {head + "1,\"me\":" + kMe + R"(,"qr_book":"p"})", "invalid type: string \"p\", expected struct Proof at line 1 column 150"},
      {R"({"access_token":null,"refresh_token":"R","expires_in":1,"me":{}})",
       "invalid type: null, expected a string at line 1 column 20"},
      {R"({"access_token":"A","refresh_token":"R","me":{}})", "missing field `id` at line 1 column 47"},
      {R"({"refresh_token":"R","expires_in":1})", "missing field `access_token` at line 1 column 36"},
      {R"({"access_token":"A","access_token":"A"})", "duplicate field `access_token` at line 1 column 34"},
      {head + "1,\"me\":" + kMe + "}\n\r\t ", "ok: A R 1 a1 no-proof"},
      {head + "1,\"me\":" + kMe + "}{}", "trailing characters at line 1 column 138"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(tokens_from_json(c.body), tokens_line), c.result) << c.body;
}

TEST(Tokens, TokenTextsUnescapeIntoTheirBuffers) {
  // Escapes shrink the text; a surrogate pair becomes four bytes.
  auto t = tokens_from_json(R"({"access_token":"a\"\\\/\n\u00e9\ud83d\ude00z","refresh_token":"","expires_in":1,"me":)" + kMe + "}");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->access_token.view(), "a\"\\/\n\xc3\xa9\xf0\x9f\x98\x80z");
  EXPECT_TRUE(t->refresh_token.empty());
  for (const char* bad : {R"("a\x")", R"("a\ud800")", "\"a\x01\"", "\"abc", R"("\u12")", "\"\xff\""}) {
    const std::string body = std::string(R"({"access_token":)") + bad + R"(,"refresh_token":"","expires_in":1,"me":)" + kMe + "}";
    // The secret reader fails exactly as the plain text reader does, at the same place.
    auto expected = quil::json::from_text<quil::json::Value>(body);
    ASSERT_FALSE(expected) << bad;
    auto got = tokens_from_json(body);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), expected.error().message()) << bad;
  }
}

TEST(PresenceTicket, Reads) {
  auto line = [](const PresenceTicket& p) { return b64(p.ticket) + " " + std::to_string(p.expires_in); };
  const Case cases[] = {
      {R"({"ticket":"AAAA","expires_in":60})", "ok: AAAA 60"},
      {R"({"ticket":"","expires_in":0})", "ok:  0"},
      {R"(["AA==",18446744073709551615])", "ok: AA== 18446744073709551615"},
      {R"(["AA=="])", "invalid length 1, expected struct PresenceTicket with 2 elements at line 1 column 8"},
      {R"({"ticket":"AAA","expires_in":60})", "Invalid padding at line 1 column 15"},
      {R"({"ticket":"AAAA","expires_in":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 32"},
      {R"({"ticket":"AAAA","expires_in":6e1})", "invalid type: floating point `60.0`, expected u64 at line 1 column 33"},
      {R"({"ticket":"AAAA"})", "missing field `expires_in` at line 1 column 17"},
      {R"({"ticket":null,"expires_in":1})", "invalid type: null, expected a string at line 1 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(presence_ticket_from_json(c.body), line), c.result) << c.body;
}
