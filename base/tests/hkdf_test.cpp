#include <gtest/gtest.h>

#include <vector>

#include "quil/base/hex.h"
#include "quil/base/hkdf.h"

using namespace quil;

namespace {
std::vector<uint8_t> range(int from, int to) {
  std::vector<uint8_t> v;
  for (int i = from; i <= to; ++i) v.push_back(static_cast<uint8_t>(i));
  return v;
}
}  // namespace

// RFC 5869 appendix A, the three SHA-256 cases.
TEST(Hkdf, Rfc5869Vectors) {
  struct Case {
    std::vector<uint8_t> ikm, salt, info;
    const char* okm;
  } cases[] = {
      {std::vector<uint8_t>(22, 0x0b), range(0x00, 0x0c), range(0xf0, 0xf9),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f0"
       "9b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {std::vector<uint8_t>(22, 0x0b), {}, {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out(std::string(c.okm).size() / 2);
    ASSERT_TRUE(hkdf_sha256(out, c.salt, c.ikm, c.info));
    EXPECT_EQ(hex_encode(out), c.okm);
  }
}

TEST(Hkdf, AbsentSaltIsZeroSaltAndLongOutputs) {
  std::vector<uint8_t> ikm(22, 0x0b), info = {'x'};
  std::vector<uint8_t> a(44), b(44), zeros(32, 0);
  ASSERT_TRUE(hkdf_sha256(a, {}, ikm, info));
  ASSERT_TRUE(hkdf_sha256(b, zeros, ikm, info));
  EXPECT_EQ(a, b);
  std::vector<uint8_t> too_long(255 * 32 + 1);
  EXPECT_FALSE(hkdf_sha256(too_long, {}, ikm, info));
}

// RFC 4231 case 6: a 131-byte key, longer than the hash block, which the one-shot API cannot take.
TEST(Hmac, LongKey) {
  std::vector<uint8_t> key(131, 0xaa);
  std::string msg = "Test Using Larger Than Block-Size Key - Hash Key First";
  uint8_t out[32];
  hmac_sha256(out, key, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  EXPECT_EQ(hex_encode(out, 32), "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}
