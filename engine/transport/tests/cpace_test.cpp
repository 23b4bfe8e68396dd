// CPace over ristretto255 with SHA-512, checked against the published test vectors of the CFRG CPace
// draft (ristretto255 section) with the scalars injected.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpace.h"
#include "crypto.h"
#include "quil/base/base64.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes b64(const char* text) { return *quil::base64_decode(text); }

struct Vectors {
  Bytes prs = b64("UGFzc3dvcmQ=");
  Bytes ci = b64("b2MLQl9yZXNwb25kZXILQV9pbml0aWF0b3I=");
  Bytes sid = b64("fktHkdao7wGbk2x5+38sVw==");
  Bytes g = b64("pvyCw7iWj7suBv7oHKhYWG3qUNJI8MfKahiwkCows2s=");
  Bytes ya = b64("2j0jcAqeVpkliu+U3AYN/aXrth8Cpep3+tU/T/CXbQg=");
  Bytes ada = b64("QURh");
  Bytes Ya = b64("1A+yZaer6u55OdkaWF/ln3BT+YLCluxBPGJMZpMI+Ho=");
  Bytes yb = b64("0jFrRUcYw1Ni2D1p32Mg84V47VmEZRQ14pSXYtkAuA0=");
  Bytes adb = b64("QURi");
  Bytes Yb = b64("CLz26Xd6nDE6PbbapRDy05hAMxnCNBvVBqkuZy634wc=");
  Bytes K = b64("4ise93iPZhR4883dTGAHdPwPQea3EVaRkP+I+g5gfgk=");
  Bytes isk = b64("TFRpoWsjZMS5ROvBp55R0WdK1H2ybocYFU9Z+uv6pS2DRvMKpYN3EX6yDVJ/LLxcdjgff9Ny6J34I5+H8uAu0Q==");
  Bytes invalid = b64("KzxrjE84AOeu9oZAJbTteb1ZkRfkJ8Qb1H2T1lS0pRw=");
};

class Cpace : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(kvx::crypto_ready(), 0); }
  Vectors v;

  int generator(uint8_t state[64], const Bytes& scalar) {
    return kvx::cpace_generator_with_scalar(state, scalar.data(), v.prs.data(), v.prs.size(), v.ci.data(), v.ci.size(),
                                            v.sid.data(), v.sid.size());
  }
  int isk(const uint8_t state[64], const uint8_t* peer, uint8_t out[64], uint8_t k[32]) {
    return kvx::cpace_isk(state, peer, v.sid.data(), v.sid.size(), v.Ya.data(), v.ada.data(), v.ada.size(),
                          v.Yb.data(), v.adb.data(), v.adb.size(), out, k);
  }
};

TEST_F(Cpace, PublishedVectorsWithInjectedScalars) {
  uint8_t g[32];
  ASSERT_EQ(kvx::cpace_calculate_generator(g, v.prs.data(), v.prs.size(), v.ci.data(), v.ci.size(), v.sid.data(),
                                           v.sid.size()),
            0);
  EXPECT_EQ(Bytes(g, g + 32), v.g);

  uint8_t a[64], b[64];
  ASSERT_EQ(generator(a, v.ya), 0);
  ASSERT_EQ(generator(b, v.yb), 0);
  EXPECT_EQ(Bytes(a + 32, a + 64), v.Ya);
  EXPECT_EQ(Bytes(b + 32, b + 64), v.Yb);

  // Both sides reach the same K and the same ISK in initiator-responder order.
  uint8_t isk_a[64], isk_b[64], k_a[32], k_b[32];
  ASSERT_EQ(isk(a, v.Yb.data(), isk_a, k_a), 0);
  ASSERT_EQ(isk(b, v.Ya.data(), isk_b, k_b), 0);
  EXPECT_EQ(Bytes(k_a, k_a + 32), v.K);
  EXPECT_EQ(Bytes(k_b, k_b + 32), v.K);
  EXPECT_EQ(Bytes(isk_a, isk_a + 64), v.isk);
  EXPECT_EQ(Bytes(isk_b, isk_b + 64), v.isk);
}

TEST_F(Cpace, BadPeerSharesAndScalarsFail) {
  uint8_t a[64], out[64];
  ASSERT_EQ(generator(a, v.ya), 0);
  EXPECT_EQ(isk(a, v.invalid.data(), out, nullptr), -1);  // not a valid encoding
  const uint8_t identity[32] = {};
  EXPECT_EQ(isk(a, identity, out, nullptr), -1);  // the identity element
  uint8_t zero_state[64];
  EXPECT_EQ(generator(zero_state, Bytes(32, 0)), -1);  // a zero scalar gives the identity as share
}

TEST_F(Cpace, RandomScalarsAgreeAndDifferentPasswordsDoNot) {
  const uint8_t prs[32] = {7}, other[32] = {8}, ci[114] = {1}, sid[32] = {2};
  uint8_t a[64], b[64], c[64];
  ASSERT_EQ(kvx::cpace_generator(a, prs, 32, ci, sizeof ci, sid, sizeof sid), 0);
  ASSERT_EQ(kvx::cpace_generator(b, prs, 32, ci, sizeof ci, sid, sizeof sid), 0);
  ASSERT_EQ(kvx::cpace_generator(c, other, 32, ci, sizeof ci, sid, sizeof sid), 0);
  const uint8_t ad[8] = {};
  uint8_t ia[64], ib[64], ic[64];
  ASSERT_EQ(kvx::cpace_isk(a, b + 32, sid, 32, a + 32, ad, 8, b + 32, ad, 8, ia), 0);
  ASSERT_EQ(kvx::cpace_isk(b, a + 32, sid, 32, a + 32, ad, 8, b + 32, ad, 8, ib), 0);
  ASSERT_EQ(kvx::cpace_isk(c, a + 32, sid, 32, a + 32, ad, 8, c + 32, ad, 8, ic), 0);
  EXPECT_EQ(Bytes(ia, ia + 64), Bytes(ib, ib + 64));
  EXPECT_NE(Bytes(ia, ia + 64), Bytes(ic, ic + 64));
}

TEST(CpaceLv, PrefixesAreLeb128AndOverflowFails) {
  kvx::LvBuffer b;
  Bytes big(200, 0xab);
  kvx::cpace_lv_append(b, big.data(), big.size());
  ASSERT_EQ(b.len, 202u);
  EXPECT_EQ(b.data[0], 0xc8);  // 200 = 0x48 | continuation, then 1
  EXPECT_EQ(b.data[1], 0x01);
  kvx::cpace_lv_append(b, nullptr, 0);
  EXPECT_EQ(b.len, 203u);
  EXPECT_EQ(b.data[202], 0);

  Bytes rest(1024 - 203 - 2, 1);  // exactly fills the buffer with its two-byte prefix
  kvx::cpace_lv_append(b, rest.data(), rest.size());
  EXPECT_FALSE(b.overflow);
  EXPECT_EQ(b.len, 1024u);
  kvx::cpace_lv_append(b, nullptr, 0);
  EXPECT_TRUE(b.overflow);

  // A generator string that would not fit fails instead of being cut.
  Bytes long_ci(1000, 3);
  uint8_t state[64];
  const uint8_t prs[32] = {}, sid[32] = {}, scalar[32] = {1};
  EXPECT_EQ(kvx::cpace_generator_with_scalar(state, scalar, prs, 32, long_ci.data(), long_ci.size(), sid, 32), -1);
}

}  // namespace
