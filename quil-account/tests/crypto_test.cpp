#include <gtest/gtest.h>
#include <sodium.h>

#include <set>

#include "quil/account/crypto.h"
#include "quil/base/bytes.h"
#include "quil/base/hkdf.h"
#include "test_util.h"

using namespace quil;
using namespace quil::account;
using quil::account::test::bytes;

namespace {

Key32 key_of(uint8_t fill) {
  std::array<uint8_t, 32> k;
  k.fill(fill);
  return Key32(k);
}

struct X25519 {
  std::array<uint8_t, 32> secret{}, pub{};
  X25519() {
    randombytes_buf(secret.data(), 32);
    crypto_scalarmult_base(pub.data(), secret.data());
  }
};

}  // namespace

TEST(Seal, FreshNonceEachTimeAndBothOpen) {
  Key32 k = key_of(7);
  auto plain = bytes("address book");
  auto ad = bytes("context");
  auto a = crypto_seal(k, plain, ad), b = crypto_seal(k, plain, ad);
  EXPECT_EQ(a.size(), plain.size() + 40);
  EXPECT_NE(a, b);
  for (const auto& box : {a, b}) {
    auto opened = crypto_open(k, box, ad);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->view(), "address book");
  }
  auto empty = crypto_seal(k, {}, ad);
  EXPECT_EQ(empty.size(), 40u);
  auto opened = crypto_open(k, empty, ad);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST(Seal, ShortInputsAndTamperTable) {
  Key32 k = key_of(1);
  auto ad = bytes("ad");
  for (size_t n = 0; n < 40; ++n) {
    std::vector<uint8_t> box(n, 0x5a);
    auto r = crypto_open(k, box, ad);
    ASSERT_FALSE(r);
    EXPECT_EQ(crypto_error_text(r.error()), n < 24 ? "too short" : "cannot open") << n;
  }
  auto box = crypto_seal(k, bytes("secret text"), ad);
  // Every single byte of nonce, ciphertext and tag matters.
  for (size_t i = 0; i < box.size(); ++i) {
    auto bad = box;
    bad[i] ^= 0x01;
    auto r = crypto_open(k, bad, ad);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error(), CryptoError::cannot_open);
  }
  auto other_ad = ad;
  other_ad[1] ^= 0x80;
  EXPECT_EQ(crypto_open(k, box, other_ad).error(), CryptoError::cannot_open);
  EXPECT_EQ(crypto_open(k, box, {}).error(), CryptoError::cannot_open);
  EXPECT_EQ(crypto_open(key_of(2), box, ad).error(), CryptoError::cannot_open);
}

TEST(Seal, InteroperatesWithLibsodiumCombinedMode) {
  Key32 k = key_of(9);
  auto ad = bytes("label");
  auto plain = bytes("plaintext bytes");
  // libsodium's combined output with the nonce put in front opens here...
  std::vector<uint8_t> theirs(24 + plain.size() + 16);
  randombytes_buf(theirs.data(), 24);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(theirs.data() + 24, &len, plain.data(), plain.size(), ad.data(), ad.size(),
                                             nullptr, theirs.data(), k.data());
  auto opened = crypto_open(k, theirs, ad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->view(), as_text(plain));
  // ...and ours opens there.
  auto ours = crypto_seal(k, plain, ad);
  std::vector<uint8_t> out(plain.size());
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, ours.data() + 24, ours.size() - 24,
                                                       ad.data(), ad.size(), ours.data(), k.data()),
            0);
  EXPECT_EQ(out, plain);
}

TEST(Derive, NoSaltMeansZeroSalt) {
  auto ikm = bytes("input key material");
  auto info = bytes("info");
  Key32 a = crypto_derive_key(ikm, info);
  std::array<uint8_t, 32> b{}, zeros{};
  ASSERT_TRUE(hkdf_sha256(b, zeros, ikm, info));
  EXPECT_TRUE(equal_ct(a.span(), b));
}

TEST(Wrap, RoundTripAndWrongSecret) {
  X25519 me, other;
  Key32 book = crypto_random_32();
  auto wrapped = crypto_wrap_key(book, me.pub);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->size(), 104u);
  auto back = crypto_unwrap_key(me.secret, *wrapped);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == book);
  EXPECT_EQ(crypto_unwrap_key(other.secret, *wrapped).error(), CryptoError::cannot_open);
  // The ephemeral key is fresh each time.
  EXPECT_NE(*crypto_wrap_key(book, me.pub), *wrapped);
}

TEST(Wrap, TamperTable) {
  X25519 me;
  Key32 book = crypto_random_32();
  auto wrapped = *crypto_wrap_key(book, me.pub);
  for (size_t n = 0; n < 32; ++n)
    EXPECT_EQ(crypto_unwrap_key(me.secret, std::span(wrapped).first(n)).error(), CryptoError::too_short) << n;
  // A valid sender key followed by fewer than 24 bytes fails when the box is opened.
  for (size_t n = 32; n < 56; ++n)
    EXPECT_EQ(crypto_unwrap_key(me.secret, std::span(wrapped).first(n)).error(), CryptoError::too_short) << n;
  for (size_t n = 56; n < 72; ++n)
    EXPECT_EQ(crypto_unwrap_key(me.secret, std::span(wrapped).first(n)).error(), CryptoError::cannot_open) << n;
  for (size_t i = 0; i < wrapped.size(); ++i) {
    auto bad = wrapped;
    bad[i] ^= 0x04;
    auto r = crypto_unwrap_key(me.secret, bad);
    ASSERT_FALSE(r) << i;
    // A changed sender key changes the derived key (or makes a low-order point): never the book key.
    EXPECT_TRUE(r.error() == CryptoError::cannot_open || r.error() == CryptoError::weak_key) << i;
  }
}

TEST(Wrap, LowOrderPointsAreWeakKeys) {
  // Points of small order on Curve25519 (including 0 and 1): the agreement is all zeros.
  const char* low_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  X25519 me;
  Key32 book = crypto_random_32();
  for (const char* h : low_order) {
    auto point = test::unhex(h);
    // Unwrapping: refused whatever follows the sender key.
    for (size_t extra : {0, 10, 72}) {
      std::vector<uint8_t> wrapped = point;
      wrapped.resize(32 + extra, 0x11);
      EXPECT_EQ(crypto_unwrap_key(me.secret, wrapped).error(), CryptoError::weak_key) << h;
    }
    // Wrapping to such a key would seal the book key under a key anyone can compute: refused.
    auto w = crypto_wrap_key(book, test::fixed<32>(point));
    ASSERT_FALSE(w) << h;
    EXPECT_EQ(w.error(), CryptoError::weak_key);
  }
}

TEST(Wrap, PlaintextOfWrongLengthIsNotAKey) {
  X25519 me;
  for (size_t n : {16, 31, 33}) {
    // Build a correctly wrapped value around a plaintext of n bytes, as a sender would.
    std::array<uint8_t, 32> eph{}, eph_pub{}, shared{};
    randombytes_buf(eph.data(), 32);
    crypto_scalarmult_base(eph_pub.data(), eph.data());
    ASSERT_EQ(crypto_scalarmult(shared.data(), eph.data(), me.pub.data()), 0);
    std::vector<uint8_t> info(kWrapLabel.begin(), kWrapLabel.end());
    info.insert(info.end(), eph_pub.begin(), eph_pub.end());
    info.insert(info.end(), me.pub.begin(), me.pub.end());
    Key32 wk = crypto_derive_key(shared, info);
    std::vector<uint8_t> plain(n, 0x42);
    auto box = crypto_seal(wk, plain, as_bytes(kWrapLabel));
    // Sized first and filled by copies: g++ 12 misreads an insert after 32 bytes as out of bounds.
    std::vector<uint8_t> wrapped(eph_pub.size() + box.size());
    std::copy(box.begin(), box.end(), std::copy(eph_pub.begin(), eph_pub.end(), wrapped.begin()));
    EXPECT_EQ(crypto_unwrap_key(me.secret, wrapped).error(), CryptoError::not_a_key) << n;
  }
}

TEST(Text, HexDigestRandomAndUuid) {
  const uint8_t two[] = {0x00, 0xff};
  EXPECT_EQ(crypto_hex_encode(two), "00ff");
  EXPECT_EQ(crypto_hex_encode({}), "");
  EXPECT_EQ(crypto_sha256({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    std::string r = crypto_random_hex32();
    EXPECT_EQ(r.size(), 64u);
    EXPECT_EQ(r.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(r);
  }
  EXPECT_EQ(seen.size(), 4u);

  struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"123e4567-e89b-12d3-a456-426614174000", true},
      {"123E4567-E89B-12D3-A456-426614174000", true},
      {"{123e4567-e89b-12d3-a456-426614174000}", false},
      {"123e4567e89b12d3a456426614174000", false},
      {"123e4567-e89b-12d3-a456-42661417400", false},
      {"123e4567-e89b-12d3-a456-4266141740000", false},
      {"123e456-7e89b-12d3-a456-426614174000", false},
      {"123e4567-e89b-12d3-a456-42661417400g", false},
      {"123e4567-e89b-12d3-a456-4266141740\xc3\xa9", false},
      {"123e4567-e89b-12d3-a456-42661417-000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(devices_is_uuid(c.text), c.ok) << c.text;
}
