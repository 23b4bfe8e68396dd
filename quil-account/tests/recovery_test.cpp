#include <gtest/gtest.h>

#include <regex>

#include "quil/account/recovery.h"
#include "quil/base/base64.h"
#include "quil/base/bytes.h"
#include "test_util.h"

using namespace quil;
using namespace quil::account;

namespace {

RecoverySecret secret_of(uint8_t fill) {
  std::array<uint8_t, 16> s;
  s.fill(fill);
  return RecoverySecret(s);
}

}  // namespace

TEST(RecoveryCode, TextShapeAndKnownValues) {
  EXPECT_EQ(crypto_recovery_code_text(secret_of(0x00)), "AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AA");
  EXPECT_EQ(crypto_recovery_code_text(secret_of(0xff)), "7777-7777-7777-7777-7777-7777-74");
  const std::regex shape("[A-Z2-7]{4}(-[A-Z2-7]{4}){5}-[A-Z2-7]{2}");
  for (int i = 0; i < 20; ++i) {
    RecoverySecret s = crypto_random_16();
    std::string text = crypto_recovery_code_text(s);
    EXPECT_EQ(text.size(), 32u);
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
    auto back = crypto_base32_decode(text);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == s);
  }
}

TEST(RecoveryCode, LenientParserTable) {
  RecoverySecret s = crypto_random_16();
  const std::string code = crypto_recovery_code_text(s);
  std::string plain;
  for (char c : code)
    if (c != '-') plain += c;
  std::string lower = code;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string spaced = code;
  for (char& c : spaced)
    if (c == '-') c = ' ';

  struct {
    std::string text;
    bool decodes;
  } cases[] = {
      {code, true},
      {lower, true},
      {spaced, true},
      {plain, true},
      {"  \t" + code + "\r\n", true},
      {"\xc2\xa0" + plain.substr(0, 13) + ".\xe2\x80\x94" + plain.substr(13), true},  // non-ASCII separators
      {plain + "A", true},                 // a 27th character is dropped with the spare bits
      {plain.substr(0, 25), false},        // 25 characters: 15 bytes
      {plain + "AA", false},               // 28 characters: 17 bytes
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = crypto_base32_decode(c.text);
    ASSERT_EQ(r.has_value(), c.decodes) << c.text;
    if (r) {
      EXPECT_TRUE(*r == s) << c.text;
    }
  }
  // 0, 1, 8 and 9 are not base32: the whole text is refused, even with 26 good characters beside.
  for (char bad : {'0', '1', '8', '9'}) {
    EXPECT_FALSE(crypto_base32_decode(plain + bad));
    EXPECT_FALSE(crypto_base32_decode(std::string(1, bad) + code));
  }
  // Only the low two bits of the 26th character differ: the same secret.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string last_changed = plain;
  last_changed[25] = alphabet[alphabet.find(plain[25]) | 3];
  auto changed = crypto_base32_decode(last_changed);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed == s);
  auto zeros = crypto_base32_decode("AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AD");  // spare bits set
  ASSERT_TRUE(zeros);
  EXPECT_TRUE(*zeros == secret_of(0));
}

TEST(RecoverySeal, OpensWithItsCodeOnly) {
  RecoverySecret s = crypto_random_16(), other = crypto_random_16();
  Key32 book = crypto_random_32();
  auto sealed = crypto_recovery_seal(s, book);
  EXPECT_EQ(sealed.size(), 72u);
  auto opened = crypto_recovery_open(s, sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(*opened == book);
  EXPECT_EQ(crypto_recovery_open(other, sealed).error(), CryptoError::cannot_open);
  EXPECT_EQ(crypto_recovery_open(s, std::span(sealed).first(20)).error(), CryptoError::too_short);
  // A box of the right kind holding 16 bytes is not a key.
  Key32 k = crypto_derive_key(s, as_bytes(kRecoveryWrapLabel));
  auto short_box = crypto_seal(k, std::span(book.data(), 16), as_bytes(kRecoveryLabel));
  EXPECT_EQ(crypto_recovery_open(s, short_box).error(), CryptoError::not_a_key);
  // The check value is its own derivation.
  EXPECT_FALSE(crypto_recovery_check(s) == k);
  EXPECT_TRUE(crypto_recovery_check(s) == crypto_recovery_check(s));
}

TEST(Handoff, EntryNameBindsServiceAndAccount) {
  const std::string base = recovery_handoff_entry_name("https://accounts.example", "acct-1");
  EXPECT_EQ(base.size(), kHandoffEntryPrefix.size() + 64);
  EXPECT_EQ(base.rfind(kHandoffEntryPrefix, 0), 0u);
  EXPECT_EQ(base, recovery_handoff_entry_name("https://accounts.example", "acct-1"));
  EXPECT_NE(base, recovery_handoff_entry_name("https://accounts.examplf", "acct-1"));
  EXPECT_NE(base, recovery_handoff_entry_name("https://accounts.example", "acct-2"));
  // Lengths are part of the binding: moving a character across the boundary changes it.
  EXPECT_NE(recovery_handoff_binding("https://a.example/x", "acct"), recovery_handoff_binding("https://a.example/", "xacct"));
  auto b = recovery_handoff_binding("ab", "c");
  EXPECT_EQ(b.size(), 30u + 8 + 2 + 8 + 1);
  EXPECT_EQ(b[30 + 7], 2);
  EXPECT_EQ(b[30 + 8 + 2 + 7], 1);
}

class HandoffStore : public ::testing::Test {
protected:
  MemorySecretStore store;
  const std::string service = "https://accounts.example";
  const std::string account = "acct-7";
  Key32 book = crypto_random_32();
  RecoverySecret secret = crypto_random_16();
  const Pending made = make();

  Pending make() const {
    Pending p;
    p.key = crypto_recovery_code_text(secret);
    p.wrapped_key = crypto_recovery_seal(secret, book);
    p.confirmed = false;
    p.previous = std::string(64, 'a');
    return p;
  }
  const Pending& pending() const { return made; }
  std::string entry() { return recovery_handoff_entry_name(service, account); }
  // Seals any JSON text as a hand-off would be sealed.
  void put_plaintext(std::string_view json) {
    Key32 k = crypto_derive_key(book, as_bytes(kRecoveryHandoffLabel));
    auto box = crypto_seal(k, as_bytes(json), recovery_handoff_binding(service, account));
    ASSERT_TRUE(store.write(entry(), base64_encode(box)));
  }
  tl::expected<std::optional<Pending>, AccountError> open() {
    return recovery_handoff_open(store, service, account, book);
  }
};

TEST_F(HandoffStore, RoundTripAndNull) {
  EXPECT_EQ(open().value(), std::nullopt);  // no entry
  ASSERT_TRUE(recovery_handoff_seal(store, service, account, book, pending()));
  auto r = open();
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, pending());
  ASSERT_TRUE(recovery_handoff_seal(store, service, account, book, std::nullopt));
  EXPECT_EQ(store.peek(entry()), "null");
  EXPECT_EQ(open().value(), std::nullopt);
  // Another account of the same service does not see it.
  ASSERT_TRUE(recovery_handoff_seal(store, service, account, book, pending()));
  EXPECT_EQ(recovery_handoff_open(store, service, "acct-8", book).value(), std::nullopt);
}

TEST_F(HandoffStore, FailureTable) {
  auto damaged = account_error_from_kind("damaged");
  Pending lower = pending();
  for (char& c : lower.key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Pending other_key = pending();
  other_key.wrapped_key = crypto_recovery_seal(secret, crypto_random_32());
  Pending other_code = pending();
  other_code.key = crypto_recovery_code_text(crypto_random_16());
  Pending undecodable = pending();
  undecodable.key = "0000-0000";

  for (const Pending& p : {lower, other_key, other_code, undecodable}) {
    ASSERT_TRUE(recovery_handoff_seal(store, service, account, book, p));
    EXPECT_EQ(open().error(), damaged) << p.key;
  }
  // Written under another book key.
  ASSERT_TRUE(recovery_handoff_seal(store, service, account, crypto_random_32(), pending()));
  EXPECT_EQ(open().error(), damaged);
  // Not base64, or not a record once opened.
  ASSERT_TRUE(store.write(entry(), "not base64!"));
  EXPECT_EQ(open().error(), damaged);
  put_plaintext("{\"key\":\"x\"}");
  EXPECT_EQ(open().error(), damaged);
  // An unreadable store.
  store.fail_reads("credential store locked");
  EXPECT_EQ(open().error(), account_error_from_kind("network"));
}

TEST_F(HandoffStore, SealFailsWhenTheStoreDoesNotKeepIt) {
  store.fail_writes("denied");
  EXPECT_EQ(recovery_handoff_seal(store, service, account, book, pending()).error(), account_error_from_kind("network"));
}

TEST(PendingJson, ExactTextAndReaderTable) {
  Pending p;
  p.key = "ABCD-EFGH";
  p.wrapped_key = {1, 2, 3};
  p.confirmed = true;
  EXPECT_EQ(pending_to_json(p).view(), R"({"key":"ABCD-EFGH","wrapped_key":"AQID","confirmed":true,"previous":null})");
  p.previous = "ab\"c";
  EXPECT_EQ(pending_to_json(p).view(),
            R"({"key":"ABCD-EFGH","wrapped_key":"AQID","confirmed":true,"previous":"ab\"c"})");

  using E = PendingReadError;
  struct {
    const char* text;
    bool ok;
    E err;
  } cases[] = {
      {R"({"key":"K","wrapped_key":"AQID","confirmed":false})", true, {}},
      {R"( {"previous":null,"confirmed":false,"x":{"a":[1,2.5e3,{"b":null}]},"wrapped_key":"","key":"K"} )", true, {}},
      {R"(["K","AQID",false,null])", true, {}},
      {R"(["K","AQID",false])", false, E::missing_field},
      {R"(["K","AQID",false,null,1])", false, E::syntax},
      {R"({"key":"K","wrapped_key":"AQID"})", false, E::missing_field},
      {R"({"key":"K","key":"L","wrapped_key":"AQID","confirmed":true})", false, E::duplicate_field},
      {R"({"previous":null,"previous":null,"key":"K","wrapped_key":"","confirmed":true})", false, E::duplicate_field},
      {R"({"key":1,"wrapped_key":"AQID","confirmed":true})", false, E::wrong_type},
      {R"({"key":"K","wrapped_key":"AQI","confirmed":true})", false, E::wrong_type},
      {R"({"key":"K","wrapped_key":"AQID","confirmed":"yes"})", false, E::wrong_type},
      {R"({"key":"K","wrapped_key":"AQID","confirmed":true} x)", false, E::trailing_text},
      {R"("text")", false, E::wrong_type},
      {R"({"key":"K)", false, E::syntax},
      {"", false, E::syntax},
  };
  for (const auto& c : cases) {
    auto r = stored_key_from_json(as_bytes(c.text));
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(r.error(), c.err) << c.text;
    }
  }
  auto r = stored_key_from_json(as_bytes(R"({"key":"\u00e9\ud83d\ude00","wrapped_key":"AQID","confirmed":true})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->key, "\xc3\xa9\xf0\x9f\x98\x80");
  std::string deep(200, '[');
  EXPECT_EQ(stored_key_from_json(as_bytes(R"({"x":)" + deep)).error(), E::too_deep);
}
