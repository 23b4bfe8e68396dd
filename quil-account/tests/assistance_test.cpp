// Remote help's statements, validators, strict signature check and the admission check.
#include <gtest/gtest.h>

#include <sodium.h>

#include <functional>

#include "quil/account/assistance.h"
#include "quil/account/crypto.h"
#include "quil/base/clock.h"
#include "quil/base/hex.h"

using namespace quil;
using namespace quil::account;

namespace {

// Test-side spelling of a golden: the ASCII bytes of a text as hex.
std::string ascii(std::string_view s) {
  std::string out;
  static const char* d = "0123456789abcdef";
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::array<uint8_t, 32> filled(uint8_t b) {
  std::array<uint8_t, 32> a;
  a.fill(b);
  return a;
}

}  // namespace

TEST(AssistanceStatements, ReceiverByteForByte) {
  const std::string jkt(43, 'J');
  const auto nonce = filled(0x11), host = filled(0x22), disc = filled(0x33), report = filled(0x44);
  const auto s = assistance_receiver_statement({"https://a.example", jkt, nonce, host, disc, report, "PC", "linux"});
  const std::string golden = "0000001b" + ascii("quilmar-assist-receiver-v01") + "00000011" +
                             ascii("https://a.example") + "0000002b" + ascii(jkt) + "00000020" +
                             std::string(64, '1') + "00000020" + std::string(32, '2') + std::string(32, '2') +
                             "00000020" + std::string(64, '3') + "00000020" + std::string(64, '4') + "00000002" +
                             ascii("PC") + "00000005" + ascii("linux") + "00000008" + "0000000000000258";
  EXPECT_EQ(hex_encode(s), golden);
  // Every item carries its length: 31 + 21 + 47 + four 32-byte values at 36 + 6 + 9 + a number at 12.
  EXPECT_EQ(s.size(), 31u + 21 + 47 + 4 * 36 + 6 + 9 + 12);
}

TEST(AssistanceStatements, HelperByteForByte) {
  const PreviewWire p{"id-1", "prev", std::string(64, 'a'), std::string(64, 'b'), "pc", "linux",
                      "acct", "sess", "jk", 0x0102030405060708};
  const auto viewer = filled(0x55), code = filled(0x66), preview = filled(0x77);
  const auto s = assistance_helper_statement("http://127.0.0.1", p, viewer, code, preview);
  ASSERT_TRUE(s);
  const std::string golden = "00000019" + ascii("quilmar-assist-helper-v01") + "00000010" + ascii("http://127.0.0.1") +
                             "00000004" + ascii("id-1") + "00000020" + std::string(64, 'a') + "00000020" +
                             std::string(64, '6') + "00000020" + std::string(64, '7') + "00000020" +
                             std::string(64, '5') + "00000004" + ascii("acct") + "00000004" + ascii("sess") +
                             "00000002" + ascii("jk") + "00000020" + std::string(64, 'b') + "00000008" +
                             "0102030405060708";
  EXPECT_EQ(hex_encode(*s), golden);

  PreviewWire bad = p;
  bad.host_key = std::string(64, 'B');  // names the same bytes, in the refused spelling
  EXPECT_EQ(assistance_helper_statement("x", bad, viewer, code, preview).error().kind, "damaged");
  bad = p;
  bad.authority_nonce.pop_back();
  EXPECT_EQ(assistance_helper_statement("x", bad, viewer, code, preview).error().kind, "damaged");
}

TEST(AssistanceStatements, AdmissionByteForByte) {
  const AdmissionWire a{"i", std::string(64, '1'), "c", std::string(64, '2'), std::string(64, '3'), "a", "s", "j", "",
                        -1, 600, "k", {}};
  const auto s = assistance_admission_statement(a, "https://a.example/x");
  ASSERT_TRUE(s);
  const std::string golden = "0000001c" + ascii("quilmar-assist-admission-v01") + "00000013" +
                             ascii("https://a.example/x") + "00000001" + ascii("i") + "00000020" +
                             std::string(64, '1') + "00000001" + ascii("c") + "00000020" + std::string(64, '2') +
                             "00000020" + std::string(64, '3') + "00000001" + ascii("a") + "00000001" + ascii("s") +
                             "00000001" + ascii("j") + "00000000" + "00000008" + "ffffffffffffffff" + "00000008" +
                             "0000000000000258";
  EXPECT_EQ(hex_encode(*s), golden);
  for (auto field : {&AdmissionWire::authority_nonce, &AdmissionWire::host_key, &AdmissionWire::viewer_key}) {
    AdmissionWire bad = a;
    bad.*field = "zz";
    EXPECT_EQ(assistance_admission_statement(bad, "x").error().kind, "damaged");
  }
}

TEST(AssistanceValidators, Forms) {
  const std::string lower(64, 'a');
  EXPECT_EQ(assistance_hex32_decode(lower + "").value(), filled(0xaa));
  for (std::string bad : {std::string(64, 'A'), std::string(63, 'a'), std::string(66, 'a'), std::string(64, 'g'), std::string()})
    EXPECT_EQ(assistance_hex32_decode(bad).error().kind, "damaged") << bad;
  EXPECT_EQ(assistance_key_id_decode("0001020304050607").value(), (std::array<uint8_t, 8>{0, 1, 2, 3, 4, 5, 6, 7}));
  for (std::string bad : {"000102030405060A", "00010203040506", "000102030405060708"})
    EXPECT_EQ(assistance_key_id_decode(bad).error().kind, "damaged") << bad;

  const struct {
    std::string text;
    bool uuid;
  } uuids[] = {
      {"123e4567-e89b-12d3-a456-426614174000", true},
      {"123e4567-e89b-f2d3-0456-426614174000", true},   // no version or variant check
      {"00000000-0000-0000-0000-000000000001", true},
      {"00000000-0000-0000-0000-000000000000", false},  // nil
      {"123E4567-e89b-12d3-a456-426614174000", false},  // upper case
      {"123e4567e89b12d3a456426614174000", false},
      {"123e4567-e89b-12d3-a456-42661417400", false},
      {"123e4567-e89b-12d3-a456_426614174000", false},
      {"123e4567-e89b-12d3-a456-4266141740000", false},
  };
  for (const auto& u : uuids) EXPECT_EQ(assistance_is_uuid(u.text), u.uuid) << u.text;

  EXPECT_TRUE(assistance_is_code("012345678"));
  for (std::string bad : {"112345678", "01234567", "0123456789", "01234567a", "０12345678"})
    EXPECT_FALSE(assistance_is_code(bad)) << bad;

  EXPECT_TRUE(assistance_name_platform_valid(std::string(80, 'n'), "windows"));
  EXPECT_TRUE(assistance_name_platform_valid("n", "macos"));
  EXPECT_TRUE(assistance_name_platform_valid("n", "linux"));
  EXPECT_FALSE(assistance_name_platform_valid(std::string(81, 'n'), "windows"));
  EXPECT_FALSE(assistance_name_platform_valid("", "windows"));
  EXPECT_FALSE(assistance_name_platform_valid("n", "Windows"));
  EXPECT_FALSE(assistance_name_platform_valid("n", ""));
}

TEST(AssistanceValidators, ClockAndDeadline) {
  TestClock clock(5'000'000, 1'765'000'000'500'000);
  ScopedClock scoped(clock);
  EXPECT_EQ(crypto_unix_now().value(), 1'765'000'000);
  EXPECT_EQ(assistance_deadline(1'765'000'900).value(), 5'000'000u + 600'000'000u);
  EXPECT_EQ(assistance_deadline(1'765'000'001).value(), 5'000'000u + 1'000'000u);
  EXPECT_EQ(assistance_deadline(1'765'000'000).error().kind, "expired");
  EXPECT_EQ(assistance_deadline(-1).error().kind, "expired");
}

namespace {

struct Signer {
  std::array<uint8_t, 32> pk{};
  std::array<uint8_t, 64> sk{};
  explicit Signer(uint8_t seed_byte) {
    const auto seed = filled(seed_byte);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  }
  std::vector<uint8_t> sign(std::span<const uint8_t> m) const {
    std::vector<uint8_t> s(64);
    crypto_sign_detached(s.data(), nullptr, m.data(), m.size(), sk.data());
    return s;
  }
};

}  // namespace

TEST(AssistanceSignature, StrictCheck) {
  ASSERT_GE(sodium_init(), 0);
  const Signer k(9);
  const std::vector<uint8_t> m = {'m', 's', 'g'};
  const auto good = k.sign(m);
  EXPECT_TRUE(assistance_verify_signature(k.pk, m, good));

  std::array<uint8_t, 32> identity_point{};
  identity_point[0] = 1;  // the neutral element: a point of small order
  auto small_r = good;
  std::fill(small_r.begin(), small_r.end(), 0);
  small_r[0] = 1;  // R = neutral element, S = 0: holds for any key under a lax check
  // S + L: the same value modulo the group order, not canonical.
  static const uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  auto big_s = good;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    carry += big_s[32 + i] + L[i];
    big_s[32 + i] = static_cast<uint8_t>(carry);
    carry >>= 8;
  }
  ASSERT_EQ(carry, 0u);
  auto flipped = good;
  flipped[5] ^= 1;
  std::array<uint8_t, 32> not_a_point{};
  not_a_point.fill(0xff);

  const struct {
    const char* name;
    std::array<uint8_t, 32> key;
    std::vector<uint8_t> sig;
  } refused[] = {
      {"small-order key", identity_point, small_r},
      {"small-order R", k.pk, small_r},
      {"non-canonical S", k.pk, big_s},
      {"63-byte signature", k.pk, std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"65-byte signature", k.pk, [&] { auto s = good; s.push_back(0); return s; }()},
      {"changed R", k.pk, flipped},
      {"not a point", not_a_point, good},
      {"another key", Signer(10).pk, good},
  };
  for (const auto& r : refused)
    EXPECT_EQ(assistance_verify_signature(r.key, m, r.sig).error().kind, "damaged") << r.name;
}

namespace {

constexpr int64_t kNow = 1'765'000'000;
constexpr int64_t kExpiry = kNow + 600;
const std::string kAddress = "https://acct.example";

struct AdmissionFixture {
  Signer server{42};
  HeldClaim claim;
  AdmissionWire wire;
  std::vector<AssistanceKey> keys;

  AdmissionFixture() {
    claim.id = "11111111-1111-4111-8111-111111111111";
    claim.claim_id = "22222222-2222-4222-8222-222222222222";
    claim.authority_nonce = filled(1);
    claim.host_key = filled(2);
    claim.viewer_key = filled(3);
    claim.helper_account = "acct";
    claim.helper_auth_session = "sess";
    claim.helper_jkt = "jkt";
    claim.helper_email = "h@example.com";
    const auto digest = sha256(server.pk);
    AssistanceKey key;
    std::copy_n(digest.begin(), 8, key.first.begin());
    key.second = server.pk;
    keys = {key};
    wire = {claim.id,    hex_encode(claim.authority_nonce), claim.claim_id, hex_encode(claim.host_key),
            hex_encode(claim.viewer_key), "acct", "sess", "jkt", "h@example.com", kExpiry, kNow - 5,
            hex_encode(key.first), {}};
    sign();
  }
  void sign(const std::string& address = kAddress) { wire.signature = server.sign(*assistance_admission_statement(wire, address)); }
  tl::expected<VerifiedAdmission, AccountError> check(int64_t now = kNow) const {
    return assistance_verify_admission(wire, kAddress, claim, kExpiry, now, keys);
  }
};

}  // namespace

TEST(AssistanceAdmission, Accepted) {
  AdmissionFixture f;
  auto v = f.check();
  ASSERT_TRUE(v) << v.error().kind;
  EXPECT_EQ(v->claim, f.claim);
  EXPECT_EQ(v->statement, *assistance_admission_statement(f.wire, kAddress));
  EXPECT_EQ(v->expires_at, kExpiry);
  EXPECT_EQ(v->approved_at, kNow - 5);
  EXPECT_TRUE(std::equal(v->signature.begin(), v->signature.end(), f.wire.signature.begin()));
  EXPECT_EQ(v->key_id, f.keys[0].first);
  // A second key after the right one is never looked at.
  f.keys.push_back({f.keys[0].first, filled(9)});
  EXPECT_TRUE(f.check());
}

// One failing row per case, in the order the check runs; a row re-signs when the statement changes,
// so that only the named test can refuse it.
TEST(AssistanceAdmission, CheckTable) {
  using Edit = std::function<void(AdmissionFixture&)>;
  const struct {
    const char* name;
    Edit edit;
    int64_t now;
    bool ok;
  } rows[] = {
      {"id", [](auto& f) { f.wire.id = "x"; f.sign(); }, kNow, false},
      {"claim id", [](auto& f) { f.wire.claim_id = f.claim.claim_id + " "; f.sign(); }, kNow, false},
      {"nonce in upper case",
       [](auto& f) {
         f.claim.authority_nonce = filled(0xab);
         f.wire.authority_nonce.clear();
         for (int i = 0; i < 32; ++i) f.wire.authority_nonce += "AB";
       },
       kNow, false},
      {"nonce differs", [](auto& f) { f.wire.authority_nonce = hex_encode(filled(7)); f.sign(); }, kNow, false},
      {"host key differs", [](auto& f) { f.wire.host_key = hex_encode(filled(7)); f.sign(); }, kNow, false},
      {"viewer key not hex", [](auto& f) { f.wire.viewer_key = "v"; }, kNow, false},
      {"helper account", [](auto& f) { f.wire.helper_account = "other"; f.sign(); }, kNow, false},
      {"helper session", [](auto& f) { f.wire.helper_session = "other"; f.sign(); }, kNow, false},
      {"helper jkt", [](auto& f) { f.wire.helper_jkt = "other"; f.sign(); }, kNow, false},
      {"approved_at 0", [](auto& f) { f.wire.approved_at = 0; f.sign(); }, kNow, false},
      {"now at the expiry", [](auto&) {}, kExpiry, false},
      {"expiry one later", [](auto& f) { f.wire.expires_at = kExpiry + 1; f.sign(); }, kNow, false},
      {"expiry one earlier", [](auto& f) { f.wire.expires_at = kExpiry - 1; f.sign(); }, kNow, false},
      {"e-mail", [](auto& f) { f.wire.helper_email = "H@example.com"; f.sign(); }, kNow, false},
      {"approved now+60", [](auto& f) { f.wire.approved_at = kNow + 60; f.sign(); }, kNow, true},
      {"approved now+61", [](auto& f) { f.wire.approved_at = kNow + 61; f.sign(); }, kNow, false},
      {"approved at the expiry", [](auto& f) { f.wire.approved_at = kExpiry; f.sign(); }, kExpiry - 60, false},
      {"key id upper case", [](auto& f) { for (auto& c : f.wire.key_id) c = static_cast<char>(std::toupper(c)); f.sign(); }, kNow, false},
      {"key id short", [](auto& f) { f.wire.key_id.pop_back(); f.sign(); }, kNow, false},
      {"unknown key id", [](auto& f) { f.keys[0].first[0] ^= 1; }, kNow, false},
      {"first of two keys has the wrong digest",
       [](auto& f) { f.keys.insert(f.keys.begin(), {f.keys[0].first, Signer(43).pk}); }, kNow, false},
      {"other service address", [](auto& f) { f.sign("https://acct.example/"); }, kNow, false},
      {"63-byte signature", [](auto& f) { f.wire.signature.pop_back(); }, kNow, false},
      {"signature by another key", [](auto& f) { f.wire.signature = Signer(43).sign(*assistance_admission_statement(f.wire, kAddress)); }, kNow, false},
  };
  for (const auto& r : rows) {
    AdmissionFixture f;
    r.edit(f);
    const auto held = f.claim;
    auto v = f.check(r.now);
    EXPECT_EQ(v.has_value(), r.ok) << r.name;
    if (!v) {
      EXPECT_EQ(v.error(), account_error_from_kind("damaged")) << r.name;
    }
    EXPECT_EQ(f.claim, held) << r.name;
  }
}
