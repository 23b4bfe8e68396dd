#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto.h"
#include "identity.h"
#include "quil/base/hex.h"

namespace {

std::vector<uint8_t> unhex(const std::string& s) { return *quil::hex_decode(s); }

TEST(Aead, Rfc8439Vector) {
  // Section 2.8.2: the IV and packet number are chosen so the nonce rule gives the RFC's nonce
  // 07000000 4041424344454647 (bytes 4..11 are the packet number, little-endian).
  kvx::AeadContext ctx{};
  for (int i = 0; i < 32; ++i) ctx.key[i] = static_cast<uint8_t>(0x80 + i);
  ctx.iv[0] = 0x07;
  const uint64_t pn = 0x4746454443424140ull;
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.";
  const auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
  const std::string expected =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2"
      "905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec6"
      "4b6116"
      "1ae10b594f09e26a7e902ecbd0600691";

  std::vector<uint8_t> ct(text.size() + 16);
  ASSERT_EQ(kvx::aead_seal(ctx, pn, ad.data(), ad.size(), reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                           ct.data()),
            static_cast<long>(ct.size()));
  EXPECT_EQ(quil::hex_encode(ct), expected);

  std::vector<uint8_t> pt(text.size());
  ASSERT_EQ(kvx::aead_open(ctx, pn, ad.data(), ad.size(), ct.data(), ct.size(), pt.data(), pt.size()),
            static_cast<long>(text.size()));
  EXPECT_EQ(std::string(pt.begin(), pt.end()), text);
}

TEST(Aead, NonceRuleXorsThePacketNumberIntoTheLastEightBytes) {
  kvx::AeadContext ctx{};
  for (int i = 0; i < 12; ++i) ctx.iv[i] = static_cast<uint8_t>(0xa0 + i);
  uint8_t nonce[12];
  kvx::aead_nonce(ctx, 0x0102030405060708ull, nonce);
  EXPECT_EQ(quil::hex_encode(nonce, 12), "a0a1a2a3" "aca2a0a2acaaa8aa");
  kvx::aead_nonce(ctx, 0, nonce);
  EXPECT_EQ(std::memcmp(nonce, ctx.iv, 12), 0);

  // Different packet numbers seal the same plaintext differently; the wrong number does not open.
  uint8_t pt[20] = {1, 2, 3}, a[36], b[36], out[20];
  ASSERT_EQ(kvx::aead_seal(ctx, 1, nullptr, 0, pt, sizeof pt, a), 36);
  ASSERT_EQ(kvx::aead_seal(ctx, 2, nullptr, 0, pt, sizeof pt, b), 36);
  EXPECT_NE(std::memcmp(a, b, 36), 0);
  EXPECT_EQ(kvx::aead_open(ctx, 2, nullptr, 0, a, 36, out, sizeof out), -1);
  EXPECT_EQ(kvx::aead_open(ctx, 1, nullptr, 0, a, 36, out, sizeof out), 20);
}

TEST(Aead, OpenRefusesShortTamperedAndOversizedInput) {
  kvx::AeadContext ctx{};
  ctx.key[0] = 9;
  uint8_t header[15] = {1, 2, 3};
  uint8_t pt[40];
  for (int i = 0; i < 40; ++i) pt[i] = static_cast<uint8_t>(i);
  uint8_t ct[56];
  ASSERT_EQ(kvx::aead_seal(ctx, 7, header, sizeof header, pt, sizeof pt, ct), 56);

  uint8_t out[64];
  std::memset(out, 0x5a, sizeof out);
  EXPECT_EQ(kvx::aead_open(ctx, 7, header, sizeof header, ct, 15, out, sizeof out), -1);
  for (uint8_t b : out) ASSERT_EQ(b, 0x5a);  // a 15-byte ciphertext leaves the output untouched
  EXPECT_EQ(kvx::aead_open(ctx, 7, header, sizeof header, ct, sizeof ct, out, 39), -1);  // no room

  uint8_t bad[56];
  std::memcpy(bad, ct, sizeof ct);
  bad[20] ^= 1;
  EXPECT_EQ(kvx::aead_open(ctx, 7, header, sizeof header, bad, sizeof bad, out, sizeof out), -1);
  header[0] ^= 1;  // the associated data is authenticated too
  EXPECT_EQ(kvx::aead_open(ctx, 7, header, sizeof header, ct, sizeof ct, out, sizeof out), -1);
  header[0] ^= 1;

  // In place, as the packet path seals into its own datagram buffer.
  EXPECT_EQ(kvx::aead_open(ctx, 7, header, sizeof header, ct, sizeof ct, ct, sizeof ct), 40);
  EXPECT_EQ(std::memcmp(ct, pt, 40), 0);
}

TEST(Hkdf, EngineLabelsAreTheInfo) {
  // RFC 5869 case 1, with the info f0..f9 passed as a label text.
  const auto ikm = std::vector<uint8_t>(22, 0x0b);
  const auto salt = unhex("000102030405060708090a0b0c");
  char label[11];
  for (int i = 0; i < 10; ++i) label[i] = static_cast<char>(0xf0 + i);
  label[10] = 0;
  uint8_t okm[42];
  ASSERT_EQ(kvx::hkdf_sha256(okm, sizeof okm, salt.data(), salt.size(), ikm.data(), ikm.size(), label), 0);
  EXPECT_EQ(quil::hex_encode(okm, sizeof okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");

  uint8_t zero_salt[32] = {}, a[44], b[44];
  ASSERT_EQ(kvx::hkdf_sha256(a, sizeof a, nullptr, 0, ikm.data(), ikm.size(), "korvex test"), 0);
  ASSERT_EQ(kvx::hkdf_sha256(b, sizeof b, zero_salt, 32, ikm.data(), ikm.size(), "korvex test"), 0);
  EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
}

TEST(ReplayWindow, MarksAndAges) {
  kvx::ReplayWindow w;
  EXPECT_EQ(kvx::replay_window_seen(w, 0), 0);  // not initialised
  kvx::replay_window_mark(w, 100);
  EXPECT_EQ(kvx::replay_window_seen(w, 100), 1);
  EXPECT_EQ(kvx::replay_window_seen(w, 99), 0);
  EXPECT_EQ(kvx::replay_window_seen(w, 101), 0);  // above the highest
  kvx::replay_window_mark(w, 99);
  kvx::replay_window_mark(w, 103);  // 101 and 102 stay open
  struct {
    uint64_t pn;
    int seen;
  } after_small_step[] = {{99, 1}, {100, 1}, {101, 0}, {102, 0}, {103, 1}, {104, 0}};
  for (auto c : after_small_step) EXPECT_EQ(kvx::replay_window_seen(w, c.pn), c.seen) << c.pn;

  // 5000 after 100: the whole map is cleared and only 5000 is kept.
  kvx::replay_window_mark(w, 5000);
  EXPECT_EQ(w.highest, 5000u);
  int bits = 0;
  for (uint64_t word : w.map) bits += __builtin_popcountll(word);
  EXPECT_EQ(bits, 1);
  EXPECT_EQ(kvx::replay_window_seen(w, 2952), 1);  // 2048 below: too old
  EXPECT_EQ(kvx::replay_window_seen(w, 2953), 0);
  EXPECT_EQ(kvx::replay_window_seen(w, 5000), 1);

  // A step inside the window clears exactly the bits of the numbers it passes.
  kvx::replay_window_mark(w, 4000);
  kvx::replay_window_mark(w, 6047);  // 4000 is still inside the window
  EXPECT_EQ(kvx::replay_window_seen(w, 4000), 1);
  EXPECT_EQ(kvx::replay_window_seen(w, 5000), 1);
  kvx::replay_window_mark(w, 6048);  // takes over 4000's bit
  EXPECT_EQ(kvx::replay_window_seen(w, 4000), 1);  // now too old
  EXPECT_EQ(kvx::replay_window_seen(w, 4001), 0);

  // Marking a number that is already too old leaves the newer number sharing its bit alone.
  kvx::ReplayWindow v;
  kvx::replay_window_mark(v, 5000);
  kvx::replay_window_mark(v, 100);
  EXPECT_EQ(kvx::replay_window_seen(v, 100 + 4096), 0);
}

TEST(Primitives, KeyAgreementAndPointChecks) {
  ASSERT_EQ(kvx::crypto_ready(), 0);
  uint8_t apub[32], asec[32], bpub[32], bsec[32], s1[32], s2[32];
  ASSERT_EQ(kvx::x25519_keypair(apub, asec), 0);
  ASSERT_EQ(kvx::x25519_keypair(bpub, bsec), 0);
  ASSERT_EQ(kvx::x25519_agree(s1, asec, bpub), 0);
  ASSERT_EQ(kvx::x25519_agree(s2, bsec, apub), 0);
  EXPECT_EQ(std::memcmp(s1, s2, 32), 0);
  uint8_t zero[32] = {};
  EXPECT_EQ(kvx::x25519_agree(s1, asec, zero), -1);  // a low-order point gives the all-zero value

  uint8_t not_a_point[32];
  std::memset(not_a_point, 0xff, sizeof not_a_point);
  uint8_t x[32];
  EXPECT_EQ(kvx::ed25519_pk_to_x25519(x, not_a_point), -1);
  EXPECT_FALSE(kvx::ristretto_is_valid_point(not_a_point));

  uint8_t hash[64], point[32], scalar[32], out[32];
  ASSERT_EQ(kvx::sha512(hash, reinterpret_cast<const uint8_t*>("cpace"), 5), 0);
  ASSERT_EQ(kvx::ristretto_from_hash(point, hash), 0);
  EXPECT_TRUE(kvx::ristretto_is_valid_point(point));
  kvx::ristretto_scalar_random(scalar);
  EXPECT_EQ(kvx::ristretto_scalarmult(out, scalar, point), 0);
  uint8_t zero_scalar[32] = {};
  EXPECT_EQ(kvx::ristretto_scalarmult(out, zero_scalar, point), -1);  // the identity element

  uint8_t salt[16] = {1}, h1[32], h2[32];
  ASSERT_EQ(kvx::password_hash("hunter2", salt, 1, 64, h1), 0);
  ASSERT_EQ(kvx::password_hash("hunter2", salt, 1, 64, h2), 0);
  EXPECT_EQ(std::memcmp(h1, h2, 32), 0);
  salt[0] = 2;
  ASSERT_EQ(kvx::password_hash("hunter2", salt, 1, 64, h2), 0);
  EXPECT_NE(std::memcmp(h1, h2, 32), 0);
}

TEST(Fingerprint, FourteenLowerCaseCharacters) {
  for (int i = 0; i < 50; ++i) {
    uint8_t pub[32];
    kvx::random_bytes(pub, sizeof pub);
    char fp[15];
    std::memset(fp, 'Z', sizeof fp);
    kvx::key_fingerprint(pub, fp);
    ASSERT_EQ(std::strlen(fp), 14u);
    for (int j = 0; j < 14; ++j) {
      if (j == 4 || j == 9)
        ASSERT_EQ(fp[j], '-');
      else
        ASSERT_TRUE(std::strchr("0123456789abcdef", fp[j])) << fp;
    }
  }
  uint8_t pub[32] = {};
  char a[15], b[15];
  kvx::key_fingerprint(pub, a);
  kvx::key_fingerprint(pub, b);
  EXPECT_STREQ(a, b);
}

}  // namespace
