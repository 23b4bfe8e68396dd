// The QR sign-in's key checks: the receipt MAC on both sides, the payload's key decoders, the deadline,
// the approver's acceptance of a scanned code and a preview, and the new device's checks of the proof,
// with real keys end to end.
#include <gtest/gtest.h>

#include <functional>

#include "quil/account/device_identity.h"
#include "quil/account/qr_approval.h"
#include "quil/account/qr_book.h"
#include "quil/base/base64.h"
#include "quil/base/hex.h"
#include "quil/records/account/proof.h"
#include "quil/records/account/qr.h"
#include "test_util.h"

using namespace quil;
using namespace quil::account;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

namespace {

constexpr std::string_view kService = "https://accounts.example";
constexpr std::string_view kRequest = "0f0e0d0c-0b0a-4908-8706-050403020100";

std::string outcome(const tl::expected<void, AccountError>& r) { return r ? "ok" : r.error().kind; }
template <typename T>
std::string outcome(const tl::expected<T, AccountError>& r) {
  return r ? "ok" : r.error().kind;
}

Key32 secret_of(uint8_t fill) {
  std::array<uint8_t, 32> b{};
  b.fill(fill);
  return Key32(std::span<const uint8_t, 32>(b));
}

// A proof that passes every structural check; its MAC still has to be made.
Proof unsigned_proof() {
  Proof p;
  p.scope = std::string(kProofScope);
  p.account_id = "acct-1";
  p.approver_session = "sess-1";
  p.approver_device = "dev-1";
  p.approver_jkt = "approver-jkt";
  p.target_jkt = "target-jkt";
  p.target_wrap_key.assign(32, 0x11);
  p.generation = std::string(64, 'a');
  p.expires_at = "2026-12-14T18:30:00Z";
  p.scan_hash = std::string(64, 'b');
  p.preview_hash = std::string(64, 'c');
  p.book_version = 7;
  p.wrapped_key.assign(kWrappedKeyBytes, 0x22);
  return p;
}

Proof signed_proof(const Key32& secret) {
  Proof p = unsigned_proof();
  qr_receipt_mac(p, secret, kService, kRequest);
  return p;
}

std::string key_b64(const std::array<uint8_t, 32>& k) { return base64_encode(k); }

}  // namespace

TEST(QrReceipt, MessageStartsWithTheLabelAndEndsWithVersionAndWrappedKeyDigest) {
  const Proof p = unsigned_proof();
  const auto m = qr_receipt_message(p, kService, kRequest);
  const std::vector<uint8_t> head{0, 0, 0, 0, 0, 0, 0, 31};
  ASSERT_GT(m.size(), 39u + 40u);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), m.begin()));
  EXPECT_EQ(std::string(m.begin() + 8, m.begin() + 39), kReceiptLabel);
  const auto digest = sha256(p.wrapped_key);
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), m.end() - 32));
  const std::vector<uint8_t> version{0, 0, 0, 0, 0, 0, 0, 7};
  EXPECT_TRUE(std::equal(version.begin(), version.end(), m.end() - 40));
  // Fourteen length-prefixed items, then 8 + 32 bytes with no length in front.
  size_t items = 31 + p.scope.size() + kService.size() + kRequest.size() + p.generation.size() +
                 p.expires_at.size() + p.scan_hash.size() + 32 + p.target_jkt.size() + p.account_id.size() +
                 p.approver_session.size() + p.approver_device.size() + p.approver_jkt.size() + 64;
  EXPECT_EQ(m.size(), 14 * 8 + items + 8 + 32);
}

TEST(QrReceipt, MacRoundTripsAndAnyOneChangeBreaksIt) {
  const Key32 secret = secret_of(0x5a);
  const Proof good = signed_proof(secret);
  ASSERT_EQ(good.mac.size(), 32u);
  EXPECT_EQ(outcome(qr_book_open(good, secret, kService, kRequest)), "ok");

  struct Change {
    std::string name;
    std::function<void(Proof&, Key32&, std::string&, std::string&)> apply;
  };
  auto text_end = [](std::string& s) { s.back() = s.back() == 'x' ? 'y' : 'x'; };
  const Change changes[] = {
      {"secret", [](Proof&, Key32& k, std::string&, std::string&) { k.data()[31] ^= 1; }},
      {"service with a trailing slash", [](Proof&, Key32&, std::string& s, std::string&) { s += "/"; }},
      {"service", [&](Proof&, Key32&, std::string& s, std::string&) { text_end(s); }},
      {"request id", [&](Proof&, Key32&, std::string&, std::string& r) { text_end(r); }},
      {"scope", [](Proof& p, Key32&, std::string&, std::string&) { p.scope = "account-book-v2"; }},
      {"generation", [&](Proof& p, Key32&, std::string&, std::string&) { text_end(p.generation); }},
      {"expires_at", [&](Proof& p, Key32&, std::string&, std::string&) { text_end(p.expires_at); }},
      {"scan_hash", [&](Proof& p, Key32&, std::string&, std::string&) { text_end(p.scan_hash); }},
      {"target_wrap_key", [](Proof& p, Key32&, std::string&, std::string&) { p.target_wrap_key[0] ^= 1; }},
      {"target_jkt", [&](Proof& p, Key32&, std::string&, std::string&) { text_end(p.target_jkt); }},
      {"account_id", [&](Proof& p, Key32&, std::string&, std::string&) { text_end(p.account_id); }},
      {"approver_session", [&](Proof& p, Key32&, std::string&, std::string&) { text_end(p.approver_session); }},
      {"approver_device", [&](Proof& p, Key32&, std::string&, std::string&) { text_end(p.approver_device); }},
      {"approver_jkt", [&](Proof& p, Key32&, std::string&, std::string&) { text_end(p.approver_jkt); }},
      {"preview_hash", [&](Proof& p, Key32&, std::string&, std::string&) { text_end(p.preview_hash); }},
      {"book_version", [](Proof& p, Key32&, std::string&, std::string&) { p.book_version = 8; }},
      {"one byte of wrapped_key", [](Proof& p, Key32&, std::string&, std::string&) { p.wrapped_key[60] ^= 0x80; }},
      {"one byte of mac", [](Proof& p, Key32&, std::string&, std::string&) { p.mac[31] ^= 1; }},
      {"a character moved across an item boundary",
       [](Proof& p, Key32&, std::string&, std::string&) {
         p.approver_session += p.approver_device.front();
         p.approver_device.erase(0, 1);
       }},
  };
  for (const auto& c : changes) {
    Proof p = good;
    Key32 k = secret;
    std::string service(kService), request(kRequest);
    c.apply(p, k, service, request);
    EXPECT_EQ(outcome(qr_book_open(p, k, service, request)), "damaged") << c.name;
  }

  // The boundary move keeps the concatenated texts equal: only the lengths tell the messages apart.
  Proof moved = good;
  moved.approver_session += moved.approver_device.front();
  moved.approver_device.erase(0, 1);
  EXPECT_EQ(moved.approver_session + moved.approver_device, good.approver_session + good.approver_device);
  EXPECT_NE(qr_receipt_message(moved, kService, kRequest), qr_receipt_message(good, kService, kRequest));
}

TEST(QrReceipt, StructuralChecksFailEvenUnderAValidMac) {
  const Key32 secret = secret_of(0x33);
  struct Row {
    std::string name;
    std::function<void(Proof&)> apply;
    std::string result;
  };
  const Row rows[] = {
      {"as made", [](Proof&) {}, "ok"},
      {"book_version 0", [](Proof& p) { p.book_version = 0; }, "ok"},
      {"scope account-v1", [](Proof& p) { p.scope = "account-v1"; }, "damaged"},
      {"scope in upper case", [](Proof& p) { p.scope = "ACCOUNT-BOOK-V1"; }, "damaged"},
      {"book_version -1", [](Proof& p) { p.book_version = -1; }, "damaged"},
      {"target_wrap_key 31 bytes", [](Proof& p) { p.target_wrap_key.resize(31); }, "damaged"},
      {"target_wrap_key 33 bytes", [](Proof& p) { p.target_wrap_key.resize(33); }, "damaged"},
      {"wrapped_key 103 bytes", [](Proof& p) { p.wrapped_key.resize(103); }, "damaged"},
      {"wrapped_key 105 bytes", [](Proof& p) { p.wrapped_key.resize(105); }, "damaged"},
      {"empty account_id", [](Proof& p) { p.account_id.clear(); }, "damaged"},
      {"empty approver_session", [](Proof& p) { p.approver_session.clear(); }, "damaged"},
      {"empty approver_device", [](Proof& p) { p.approver_device.clear(); }, "damaged"},
      {"empty approver_jkt (not checked here)", [](Proof& p) { p.approver_jkt.clear(); }, "ok"},
      {"preview_hash 63 characters", [](Proof& p) { p.preview_hash.pop_back(); }, "damaged"},
      {"preview_hash 65 characters", [](Proof& p) { p.preview_hash += "c"; }, "damaged"},
  };
  for (const auto& r : rows) {
    Proof p = unsigned_proof();
    r.apply(p);
    qr_receipt_mac(p, secret, kService, kRequest);  // makes a MAC whatever the proof holds
    EXPECT_EQ(p.mac.size(), 32u) << r.name;
    EXPECT_EQ(outcome(qr_book_open(p, secret, kService, kRequest)), r.result) << r.name;
  }
  // A MAC of the wrong length fails before any comparison.
  for (size_t n : {0u, 31u, 33u}) {
    Proof p = signed_proof(secret);
    p.mac.resize(n);
    EXPECT_EQ(outcome(qr_book_open(p, secret, kService, kRequest)), "damaged") << n;
  }
  // The open leaves the proof as it was.
  const Proof p = signed_proof(secret);
  Proof copy = p;
  ASSERT_TRUE(qr_book_open(copy, secret, kService, kRequest));
  EXPECT_EQ(copy, p);
}

TEST(QrDecoders, Hex32AcceptsEitherCaseAndNothingElse) {
  const std::string lower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  std::string upper = lower;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string mixed = lower;
  mixed[20] = 'A';
  mixed[23] = 'B';
  const auto expected = *hex_decode(lower);
  for (const auto& text : {lower, upper, mixed}) {
    auto r = qr_hex32_decode(text);
    ASSERT_TRUE(r) << text;
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), r->data())) << text;
  }
  const std::string refused[] = {
      "",
      lower.substr(1),                      // 63
      lower + "0",                          // 65
      "+" + lower.substr(1),                // a sign
      "g" + lower.substr(1),                // first
      lower.substr(0, 30) + "g" + lower.substr(31),
      lower.substr(0, 63) + "g",            // last
      lower.substr(0, 32) + " " + lower.substr(33),
      lower.substr(0, 62) + "\xc3\xa9",     // non-ASCII, still 64 bytes
      "0x" + lower.substr(2),
  };
  for (const auto& text : refused) EXPECT_EQ(outcome(qr_hex32_decode(text)), "invalid-code") << text;
}

TEST(QrDecoders, Base64KeyMustBeCanonicalThirtyTwoBytesAndNotLowOrder) {
  const DeviceIdentity id = device_new_identity();
  const auto pub = device_wrap_public_key(id);
  const std::string good = key_b64(pub);
  ASSERT_EQ(good.size(), 44u);
  auto r = qr_base64_decode(good);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, pub);

  std::array<uint8_t, 32> zero{};
  std::array<uint8_t, 32> one{};
  one[0] = 1;  // the point of order 1 in the curve's encoding
  std::string bad_bits = good;
  bad_bits[42] = bad_bits[42] == 'B' ? 'C' : 'B';  // the last symbol's two spare bits set
  const std::string refused[] = {
      good.substr(0, 43),                                      // unpadded
      base64_encode(std::vector<uint8_t>(31, 7)),              // 31 bytes
      base64_encode(std::vector<uint8_t>(33, 7)),              // 33 bytes
      key_b64(zero),                                           // all-zero key
      key_b64(one),                                            // low order
      bad_bits,
      good.substr(0, 20) + " " + good.substr(21),
      good + "\n",
      "",
  };
  for (const auto& text : refused) EXPECT_EQ(outcome(qr_base64_decode(text)), "invalid-code") << text;
}

TEST(QrDeadline, WallClockMillisecondsAtTheEdges) {
  const auto mono = [](int64_t ns) { return MonoInstant(nanoseconds(ns)); };
  const auto wall = [](int64_t ns) { return WallInstant(nanoseconds(ns)); };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t now_wall = 1'765'000'000'123'456'789;  // ...123.456789 ms past a whole second
  struct Row {
    std::string name;
    int64_t deadline, now, wall;
    std::string result;
  };
  const Row rows[] = {
      {"deadline equal to now", 5'000, 5'000, now_wall, "expired"},
      {"deadline before now", 4'999, 5'000, now_wall, "expired"},
      {"one second ahead", 1'000'000'000 + 5, 5, now_wall, std::to_string(1'765'000'001'123)},
      {"one nanosecond ahead", 6, 5, now_wall, std::to_string(1'765'000'000'123)},
      {"wall clock at 1970, 1 ms ahead", 1'000'000, 0, 0, "1"},
      {"wall clock at 1970, under 1 ms ahead", 999'999, 0, 0, "expired"},
      {"before 1970", 1'000'000'000, 0, -2'000'000'000, "expired"},
      {"reaches 1970 from before", 2'000'000'000, 0, -1'000'000'000, "1000"},
      {"wall addition overflows", kMax, 0, 1, "expired"},
      {"largest representable", kMax, 0, 0, std::to_string(kMax / 1'000'000)},
      {"difference overflows", kMax, kMin, 0, "expired"},
      {"negative monotonic instants", -1'000'000, -2'000'000, now_wall, std::to_string(1'765'000'000'124)},
  };
  for (const auto& r : rows) {
    auto got = qr_deadline(mono(r.deadline), mono(r.now), wall(r.wall));
    EXPECT_EQ(got ? std::to_string(*got) : got.error().kind, r.result) << r.name;
  }
  // With the process's real clocks a deadline a minute ahead lands a minute after the wall clock.
  const auto now = std::chrono::steady_clock::now();
  const auto wall_now = std::chrono::system_clock::now();
  auto ms = qr_deadline(now + seconds(60), now, wall_now);
  ASSERT_TRUE(ms);
  EXPECT_EQ(*ms, std::chrono::duration_cast<milliseconds>((wall_now + seconds(60)).time_since_epoch()).count());
}

namespace {

struct CodeFields {
  std::string kind{kPayloadKindBook};
  std::string origin{kService};
  std::string challenge{kRequest};
  std::string scan_token = std::string(40, 's');
  std::string secret = std::string(64, 'e');
  std::string wrap_key;
  std::string generation = std::string(64, '1');
  std::string expires_at = "2026-12-14T18:30:00Z";
};

std::string code_text(const CodeFields& f) {
  return payload_write_json(Payload{f.kind, f.origin, f.challenge, f.scan_token,
                                    SecretBytes(f.secret.data(), f.secret.size()), f.wrap_key, f.generation,
                                    f.expires_at});
}

}  // namespace

TEST(QrPayloadCheck, ScannedCodes) {
  const std::string wrap_key = key_b64(device_wrap_public_key(device_new_identity()));
  using Edit = std::function<void(CodeFields&)>;
  struct Row {
    std::string name;
    Edit edit;
    std::string result;
  };
  const Row rows[] = {
      {"book kind", [](CodeFields&) {}, "ok"},
      {"plain kind with the book members left out",
       [](CodeFields& f) { f.kind = kPayloadKindSignIn; f.secret = f.wrap_key = f.generation = f.expires_at = ""; },
       "ok"},
      {"plain kind does not examine the book members",
       [](CodeFields& f) { f.kind = kPayloadKindSignIn; f.secret = "zz"; f.wrap_key = "!"; f.generation = "g"; },
       "ok"},
      {"unknown kind", [](CodeFields& f) { f.kind = "quil-account-qr-v2"; }, "invalid-code"},
      {"origin with a trailing slash", [](CodeFields& f) { f.origin += "/"; }, "invalid-code"},
      {"origin in another case", [](CodeFields& f) { f.origin = "https://Accounts.example"; }, "invalid-code"},
      {"challenge upper case", [](CodeFields& f) { f.challenge = "0F0E0D0C-0B0A-4908-8706-050403020100"; }, "ok"},
      {"challenge of 35", [](CodeFields& f) { f.challenge.pop_back(); }, "invalid-code"},
      {"challenge of 37", [](CodeFields& f) { f.challenge += "0"; }, "invalid-code"},
      {"challenge with a g", [](CodeFields& f) { f.challenge[3] = 'g'; }, "invalid-code"},
      {"scan token of 32", [](CodeFields& f) { f.scan_token.resize(32); }, "ok"},
      {"scan token of 128", [](CodeFields& f) { f.scan_token.resize(128, 't'); }, "ok"},
      {"scan token of 31", [](CodeFields& f) { f.scan_token.resize(31); }, "invalid-code"},
      {"scan token of 129", [](CodeFields& f) { f.scan_token.resize(129, 't'); }, "invalid-code"},
      {"book kind without secret", [](CodeFields& f) { f.secret = ""; }, "invalid-code"},
      {"secret with a g", [](CodeFields& f) { f.secret[0] = 'g'; }, "invalid-code"},
      {"wrap key all zeros", [](CodeFields& f) { f.wrap_key = base64_encode(std::vector<uint8_t>(32, 0)); },
       "invalid-code"},
      {"wrap key unpadded", [](CodeFields& f) { f.wrap_key.pop_back(); }, "invalid-code"},
      {"generation of 24", [](CodeFields& f) { f.generation.resize(24); }, "ok"},
      {"generation of 23", [](CodeFields& f) { f.generation.resize(23); }, "invalid-code"},
      {"generation of 129", [](CodeFields& f) { f.generation.resize(129, '1'); }, "invalid-code"},
      {"expires_at of 20 and 64", [](CodeFields& f) { f.expires_at.resize(20); }, "ok"},
      {"expires_at of 64", [](CodeFields& f) { f.expires_at.resize(64, 'Z'); }, "ok"},
      {"expires_at of 19", [](CodeFields& f) { f.expires_at.resize(19); }, "invalid-code"},
      {"expires_at of 65", [](CodeFields& f) { f.expires_at.resize(65, 'Z'); }, "invalid-code"},
  };
  for (const auto& r : rows) {
    CodeFields f;
    f.wrap_key = wrap_key;
    r.edit(f);
    const std::string text = code_text(f);
    auto got = qr_payload_check(text, kService);
    EXPECT_EQ(outcome(got), r.result) << r.name;
    if (got) {
      EXPECT_EQ(payload_write_json(*got), text) << r.name;
    }
  }

  CodeFields f;
  f.wrap_key = wrap_key;
  const std::string text = code_text(f);
  const std::string body = text.substr(0, text.size() - 1);
  const std::string texts[] = {
      body + R"(,"extra":""})",                             // a ninth member, even empty
      "[" + text + "]",
      "",
      text + std::string(2048 - text.size() + 1, ' '),       // 2049 bytes
  };
  for (const auto& t : texts) EXPECT_EQ(outcome(qr_payload_check(t, kService)), "invalid-code") << t;
  EXPECT_EQ(outcome(qr_payload_check(text + std::string(2048 - text.size(), ' '), kService)), "ok");
}

namespace {

// What the server would answer to an inspection of `payload`, as the approving device `approver` sees
// it, for the book scope.
qr::Preview book_preview(const Payload& payload, const std::string& approver_jkt, const std::string& target_jkt) {
  qr::Preview p;
  p.preview = "opaque-preview-text";
  p.target_name = "laptop";
  p.target_platform = "windows";
  p.account_id = "acct-1";
  p.account_email = "a@example";
  p.expires_at = payload.expires_at;
  p.scope = std::string(qr::kScopeBook);
  p.generation = payload.generation;
  auto key = base64_decode(payload.target_wrap_key);
  p.target_wrap_key = key ? *key : std::vector<uint8_t>{};
  p.target_jkt = target_jkt;
  p.approver_session = "sess-1";
  p.approver_device = "dev-1";
  p.approver_jkt = approver_jkt;
  p.scan_hash = crypto_sha256(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(payload.scan_token.data()), payload.scan_token.size()));
  p.owner = "server-owner";
  return p;
}

}  // namespace

TEST(QrPreviewAccept, ApproverRulesInOrder) {
  const DeviceIdentity target = device_new_identity();
  CodeFields f;
  f.wrap_key = key_b64(device_wrap_public_key(target));
  const Payload payload = *qr_payload_check(code_text(f), kService);
  const std::string own_jkt = "approver-jkt";
  const std::string target_jkt = device_jwk_thumbprint(target);

  using Edit = std::function<void(qr::Preview&, Payload&, std::optional<std::string_view>&, std::string&)>;
  struct Row {
    std::string name;
    Edit edit;
    std::string result;
  };
  const Row rows[] = {
      {"as the server sends it", [](auto&, auto&, auto&, auto&) {}, "ok"},
      {"no signed-in account", [](auto&, auto&, auto& a, auto&) { a.reset(); }, "unauthorized"},
      {"another account", [](auto&, auto&, auto& a, auto&) { a = "acct-2"; }, "unauthorized"},
      {"scope account-v1 to a book inspection", [](auto& p, auto&, auto&, auto&) { p.scope = "account-v1"; },
       "unauthorized"},
      {"payload wrap key does not decode, and the preview differs too",
       [](auto& p, auto& pl, auto&, auto&) { pl.target_wrap_key = "AAAA"; p.generation = "x"; }, "invalid-code"},
      {"generation differs", [](auto& p, auto&, auto&, auto&) { p.generation.back() = '2'; }, "damaged"},
      {"expires_at differs", [](auto& p, auto&, auto&, auto&) { p.expires_at += " "; }, "damaged"},
      {"wrap key absent", [](auto& p, auto&, auto&, auto&) { p.target_wrap_key.clear(); }, "damaged"},
      {"wrap key another", [](auto& p, auto&, auto&, auto&) { p.target_wrap_key[5] ^= 1; }, "damaged"},
      {"scan_hash in upper case",
       [](auto& p, auto&, auto&, auto&) {
         for (auto& c : p.scan_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       "damaged"},
      {"empty target_jkt", [](auto& p, auto&, auto&, auto&) { p.target_jkt.clear(); }, "damaged"},
      {"empty approver_session", [](auto& p, auto&, auto&, auto&) { p.approver_session.clear(); }, "damaged"},
      {"empty approver_device", [](auto& p, auto&, auto&, auto&) { p.approver_device.clear(); }, "damaged"},
      {"approver_jkt of another device", [](auto&, auto&, auto&, auto& j) { j = "someone-else"; }, "damaged"},
      {"payload secret does not decode", [](auto&, auto& pl, auto&, auto&) { pl.secret = SecretBytes("00", 2); }, "invalid-code"},
  };
  for (const auto& r : rows) {
    qr::Preview preview = book_preview(payload, own_jkt, target_jkt);
    Payload pl = payload;
    std::optional<std::string_view> account = "acct-1";
    std::string jkt = own_jkt;
    r.edit(preview, pl, account, jkt);
    auto got = qr_preview_accept(preview, account, qr::kScopeBook, pl, jkt);
    EXPECT_EQ(outcome(got), r.result) << r.name;
    if (!got) {
      EXPECT_EQ(preview.owner, "server-owner") << r.name;  // nothing accepted, nothing replaced
    }
  }

  // An accepted book preview begins the proof and replaces the owner with a fresh handle each time.
  qr::Preview preview = book_preview(payload, own_jkt, target_jkt);
  auto got = qr_preview_accept(preview, "acct-1", qr::kScopeBook, payload, own_jkt);
  ASSERT_TRUE(got && *got);
  const Proof& p = **got;
  EXPECT_EQ(p.scope, "account-book-v1");
  EXPECT_EQ(p.account_id, "acct-1");
  EXPECT_EQ(p.approver_session, "sess-1");
  EXPECT_EQ(p.approver_device, "dev-1");
  EXPECT_EQ(p.approver_jkt, own_jkt);
  EXPECT_EQ(p.target_jkt, target_jkt);
  EXPECT_EQ(p.target_wrap_key, preview.target_wrap_key);
  EXPECT_EQ(p.generation, payload.generation);
  EXPECT_EQ(p.expires_at, payload.expires_at);
  EXPECT_EQ(p.scan_hash, preview.scan_hash);
  EXPECT_EQ(p.preview_hash, crypto_sha256(test::bytes("opaque-preview-text")));
  EXPECT_EQ(p.book_version, 0);
  EXPECT_TRUE(p.wrapped_key.empty() && p.mac.empty());
  EXPECT_EQ(preview.owner.size(), 64u);
  EXPECT_TRUE(hex_decode(preview.owner).has_value());
  const std::string first_owner = preview.owner;
  ASSERT_TRUE(qr_preview_accept(preview, "acct-1", qr::kScopeBook, payload, own_jkt));
  EXPECT_NE(preview.owner, first_owner);
}

TEST(QrPreviewAccept, SignInScopeNeedsOnlyTheRequiredMembers) {
  auto read = qr::qr_preview_from_json(
      R"({"preview":"P","target_name":"n","target_platform":"windows","account_id":"acct-1",)"
      R"("account_email":"e","expires_at":"x","scope":"account-v1"})");
  ASSERT_TRUE(read);
  CodeFields f;
  f.kind = kPayloadKindSignIn;
  f.secret = f.wrap_key = f.generation = f.expires_at = "";
  const Payload payload = *qr_payload_check(code_text(f), kService);
  EXPECT_EQ(qr_inspect_scope(payload), "account-v1");

  qr::Preview sign_in = *read;
  auto got = qr_preview_accept(sign_in, "acct-1", qr::kScopeSignIn, payload, "jkt");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(sign_in.owner.size(), 64u);

  // The same preview for a book inspection: the key is not 32 bytes.
  CodeFields bf;
  bf.wrap_key = key_b64(device_wrap_public_key(device_new_identity()));
  const Payload book = *qr_payload_check(code_text(bf), kService);
  EXPECT_EQ(qr_inspect_scope(book), "account-book-v1");
  qr::Preview as_book = *read;
  as_book.scope = "account-book-v1";
  EXPECT_EQ(outcome(qr_preview_accept(as_book, "acct-1", qr::kScopeBook, book, "jkt")), "damaged");
}

TEST(QrSignIn, WholeChainWithRealKeys) {
  const DeviceIdentity target = device_new_identity();
  const DeviceIdentity approver = device_new_identity();

  // The new device starts: a QR secret, its wrap key and the sign-in's values in the code.
  QrPendingSignIn pending;
  pending.service = std::string(kService);
  pending.challenge = std::string(kRequest);
  pending.book = true;
  pending.secret = crypto_random_32();
  pending.generation = crypto_random_hex32();
  pending.expires_at = "2026-12-14T18:30:00.000Z";
  const std::string scan_token = crypto_random_hex32();
  pending.scan_hash = crypto_sha256(test::bytes(scan_token));
  const std::string code = payload_write_json(
      Payload{std::string(kPayloadKindBook), pending.service, pending.challenge, scan_token,
              SecretBytes(hex_encode(pending.secret.span()).data(), 64), key_b64(device_wrap_public_key(target)),
              pending.generation,
              pending.expires_at});

  // The approver scans, inspects, accepts and completes.
  auto payload = qr_payload_check(code, kService);
  ASSERT_TRUE(payload);
  const std::string approver_jkt = device_jwk_thumbprint(approver);
  qr::Preview preview = book_preview(*payload, approver_jkt, device_jwk_thumbprint(target));
  auto preview_read = qr::qr_preview_from_json(json::to_text(preview));
  ASSERT_TRUE(preview_read);
  auto begun = qr_preview_accept(*preview_read, "acct-1", qr_inspect_scope(*payload), *payload, approver_jkt);
  ASSERT_TRUE(begun && *begun);
  Proof proof = std::move(**begun);
  const Key32 book_key = crypto_random_32();
  auto scanned_secret = qr_hex32_decode(payload->secret.view());
  ASSERT_TRUE(scanned_secret);
  ASSERT_TRUE(qr_proof_complete(proof, book_key, 42, *scanned_secret, kService, payload->challenge));
  EXPECT_EQ(proof.wrapped_key.size(), kWrappedKeyBytes);
  const std::string sent = json::compact_text(proof_to_json_value(proof));

  // The new device reads the proof the server passed on, checks it and unwraps the same key.
  auto received = proof_deserialize(sent);
  ASSERT_TRUE(received);
  auto key = qr_proof_check(*received, "acct-1", pending, target);
  ASSERT_TRUE(key && *key);
  EXPECT_TRUE(**key == book_key);
  EXPECT_EQ(received->book_version, 42);

  struct Row {
    std::string name;
    std::function<void(std::optional<Proof>&, std::string&, QrPendingSignIn&)> edit;
  };
  const Row rows[] = {
      {"no proof though asked", [](auto& p, auto&, auto&) { p.reset(); }},
      {"a proof though not asked", [](auto&, auto&, auto& pend) { pend.book = false; }},
      {"server raised the version", [](auto& p, auto&, auto&) { p->book_version = 43; }},
      {"server swapped the wrapped key",
       [&](auto& p, auto&, auto&) {
         const Key32 other = crypto_random_32();
         p->wrapped_key = *crypto_wrap_key(other, device_wrap_public_key(target));
       }},
      {"another account in me", [](auto&, auto& me, auto&) { me = "acct-2"; }},
      {"another generation pending", [](auto&, auto&, auto& pend) { pend.generation.back() ^= 1; }},
      {"another expiry pending", [](auto&, auto&, auto& pend) { pend.expires_at += "0"; }},
      {"another scan hash pending", [](auto&, auto&, auto& pend) { pend.scan_hash.front() ^= 1; }},
      {"another service", [](auto&, auto&, auto& pend) { pend.service += "/"; }},
      {"another request", [](auto&, auto&, auto& pend) { pend.challenge.back() ^= 1; }},
  };
  for (const auto& r : rows) {
    std::optional<Proof> p = *received;
    std::string me = "acct-1";
    QrPendingSignIn pend = pending;
    r.edit(p, me, pend);
    EXPECT_EQ(outcome(qr_proof_check(p, me, pend, target)), "damaged") << r.name;
  }
  // Another device holding the same code cannot take the key: its thumbprint and wrap key differ.
  EXPECT_EQ(outcome(qr_proof_check(*received, "acct-1", pending, approver)), "damaged");

  // A sign-in without the book finishes with no key.
  QrPendingSignIn plain = pending;
  plain.book = false;
  auto none = qr_proof_check(std::nullopt, "acct-1", plain, target);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}
