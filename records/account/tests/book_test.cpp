// The address book, its keys, the trust record and the key store's front-end value.
#include <gtest/gtest.h>

#include "quil/records/account/book.h"
#include "reading.h"

namespace json = quil::json;
using namespace quil::account;
using records_test::b64;
using records_test::Case;
using records_test::outcome;

TEST(Book, BookBodyAndSaved) {
  auto book = [](const BookBody& b) { return std::to_string(b.version) + " " + b64(b.blob); };
  const Case books[] = {
      {R"({"version":7,"blob":""})", "ok: 7 "},
      {R"({"blob":"AAAA","version":-1,"x":[{"y":null},[]]})", "ok: -1 AAAA"},
      {R"([9223372036854775807,"AA=="])", "ok: 9223372036854775807 AA=="},
      {R"([1])", "invalid length 1, expected struct BookBody with 2 elements at line 1 column 3"},
      {R"([1,"",2])", "trailing characters at line 1 column 7"},
      {R"({"blob":""})", "missing field `version` at line 1 column 11"},
      {"{}", "missing field `version` at line 1 column 2"},
      {R"({"version":7.0,"blob":""})", "invalid type: floating point `7.0`, expected i64 at line 1 column 14"},
      {R"({"version":"7","blob":""})", "invalid type: string \"7\", expected i64 at line 1 column 14"},
      {R"({"version":9223372036854775808,"blob":""})", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 30"},
      {R"({"version":1,"blob":"AAA"})", "Invalid padding at line 1 column 26"},
      {R"({"version":1,"blob":"AB=="})", "Invalid last symbol 66, offset 1. at line 1 column 27"},
      {R"({"version":1,"blob":null})", "invalid type: null, expected a string at line 1 column 24"},
  };
  for (const auto& c : books) EXPECT_EQ(outcome(book_body_from_json(c.body), book), c.result) << c.body;

  auto saved = [](const Saved& s) { return std::to_string(s.version); };
  const Case saves[] = {
      {R"({"version":7})", "ok: 7"},
      {R"({"version":-3})", "ok: -3"},
      {R"({"n":[1,{"a":[]}],"version":7})", "ok: 7"},
      {"[7]", "ok: 7"},
      {"[]", "invalid length 0, expected struct Saved with 1 element at line 1 column 2"},
      {"[7,8]", "trailing characters at line 1 column 4"},
      {"{}", "missing field `version` at line 1 column 2"},
      {R"({"version":1,"version":1})", "duplicate field `version` at line 1 column 22"},
      {R"({"version":7.0})", "invalid type: floating point `7.0`, expected i64 at line 1 column 14"},
      {R"({"version":"7"})", "invalid type: string \"7\", expected i64 at line 1 column 14"},
      {R"({"version":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 30"},
      {"{\"version\":7}\n", "ok: 7"},
      {"{\"version\":7}\n.", "trailing characters at line 2 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"7", "invalid type: integer `7`, expected struct Saved at line 1 column 1"},
  };
  for (const auto& c : saves) EXPECT_EQ(outcome(saved_from_json(c.body), saved), c.result) << c.body;
}

TEST(Book, KeysAndRecoveryRecords) {
  auto keys = [](const Keys& k) {
    return k.status + (k.device_key ? " key=" + b64(*k.device_key) : " no-key") + (k.recovery ? " recovery" : " -");
  };
  const Case cases[] = {
      {R"({"status":"pending","recovery":false})", "ok: pending no-key -"},
      {R"({"status":"pending","device_key":null,"recovery":false})", "ok: pending no-key -"},
      {R"({"status":"Active","device_key":"AAAA","recovery":true})", "ok: Active key=AAAA recovery"},
      {R"(["active",null,true])", "ok: active no-key recovery"},
      {R"(["active","",true])", "ok: active key= recovery"},
      {R"(["active"])", "invalid length 2, expected struct Keys with 3 elements at line 1 column 10"},
      {R"(["active",null])", "invalid length 2, expected struct Keys with 3 elements at line 1 column 15"},
      {R"([])", "invalid length 0, expected struct Keys with 3 elements at line 1 column 2"},
      {R"({"status":"active"})", "missing field `recovery` at line 1 column 19"},
      {R"({"status":"active","device_key":null,"device_key":"AAAA","recovery":true})", "duplicate field `device_key` at line 1 column 49"},
      {R"({"status":"active","recovery":null})", "invalid type: null, expected a boolean at line 1 column 34"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(account_keys_from_json(c.body), keys), c.result) << c.body;

  auto wrapped = [](const Wrapped& w) { return b64(w.wrapped_key); };
  auto stored = [](const Stored& s) { return b64(s.wrapped_key); };
  EXPECT_EQ(outcome(wrapped_from_json(R"({"wrapped_key":"AAAA"})"), wrapped), "ok: AAAA");
  EXPECT_EQ(outcome(stored_from_json(R"({"wrapped_key":"AAAA"})"), stored), "ok: AAAA");
  EXPECT_EQ(outcome(wrapped_from_json("[]"), wrapped), "invalid length 0, expected struct Wrapped with 1 element at line 1 column 2");
  EXPECT_EQ(outcome(stored_from_json("[]"), stored), "invalid length 0, expected struct Stored with 1 element at line 1 column 2");
  EXPECT_EQ(outcome(stored_from_json(R"({"wrapped_key":"A A="})"), stored), "Invalid symbol 32, offset 1. at line 1 column 22");

  auto picture = [](const PictureBody& p) { return b64(p.blob); };
  EXPECT_EQ(outcome(picture_body_from_json(R"(["AA=="])"), picture), "ok: AA==");
  EXPECT_EQ(outcome(picture_body_from_json(R"({"Blob":"AA=="})"), picture), "missing field `blob` at line 1 column 15");
}

TEST(Book, TrustReadsAnyTextAndWritesInOrder) {
  auto trust = [](const Trust& t) { return t.fingerprint + " " + std::to_string(t.version); };
  const Case cases[] = {
      {R"({"fingerprint":")" + std::string(63, 'a') + R"(","version":-2})", "ok: " + std::string(63, 'a') + " -2"},
      {R"(["f",3])", "ok: f 3"},
      {R"(["f"])", "invalid length 1, expected struct Trust with 2 elements at line 1 column 5"},
      {R"({"version":3})", "missing field `fingerprint` at line 1 column 13"},
      {R"({"fingerprint":"f","version":3} x)", "trailing characters at line 1 column 33"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(trust_from_json(c.body), trust), c.result) << c.body;
  const Trust t{std::string(64, 'e'), -9};
  EXPECT_EQ(trust_to_json(t), R"({"fingerprint":")" + std::string(64, 'e') + R"(","version":-9})");
  EXPECT_EQ(trust_from_json(trust_to_json(t)).value(), t);
}

TEST(Book, BodiesByteForByte) {
  EXPECT_EQ(book_body_write(0, {}), R"({"version":0,"blob":""})");
  EXPECT_EQ(book_body_write(0, {}).size(), 23u);
  const std::vector<uint8_t> zeros(3, 0);
  EXPECT_EQ(book_body_write(-1, zeros), R"({"version":-1,"blob":"AAAA"})");
  const std::vector<uint8_t> wrapped(104, 0x5a), sealed(72, 0x11), check(32, 0x22);
  EXPECT_EQ(wrapped_write(wrapped), R"({"wrapped_key":")" + b64(wrapped) + R"("})");
  EXPECT_EQ(b64(wrapped).size(), 140u);
  EXPECT_EQ(recovery_body_write(sealed, check), R"({"wrapped_key":")" + b64(sealed) + R"(","check":")" + b64(check) + R"("})");
  EXPECT_EQ(b64(sealed).size(), 96u);
  EXPECT_EQ(b64(check).size(), 44u);
  const std::vector<uint8_t> one{0};
  EXPECT_EQ(book_body_from_json(book_body_write(INT64_MIN, one)).value(), (BookBody{INT64_MIN, one}));
}

TEST(Book, KeyStoreStatusValue) {
  auto text = [](const KeyStoreStatus& s) {
    json::Value v = key_store_status_to_value(s);
    v.set("ok", true);  // as the book_status command answers
    return json::compact_text(v);
  };
  EXPECT_EQ(text(key_store::Setup{}), R"({"ok":true,"state":"setup"})");
  EXPECT_EQ(text(key_store::Locked{"123 456", false}), R"({"code":"123 456","ok":true,"recovery":false,"state":"locked"})");
  EXPECT_EQ(text(key_store::Unlocked{true}), R"({"ok":true,"recovery":true,"state":"unlocked"})");
}
