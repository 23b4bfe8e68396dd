#include <gtest/gtest.h>

#include "quil/base/base32.h"
#include "quil/base/base64.h"
#include "quil/base/bytes.h"
#include "quil/base/hex.h"

using namespace quil;

TEST(Hex, StrictLowerCase) {
  const uint8_t b[] = {0x00, 0xab, 0xff};
  EXPECT_EQ(hex_encode(b, 3), "00abff");
  EXPECT_EQ(*hex_decode("00abff"), std::vector<uint8_t>(b, b + 3));
  EXPECT_FALSE(hex_decode("00ABFF"));
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("0g"));
  EXPECT_TRUE(hex_decode("")->empty());
  EXPECT_EQ(*hex_decode_any_case("00ABff"), std::vector<uint8_t>(b, b + 3));
  uint8_t out[3] = {1, 1, 1};
  EXPECT_FALSE(hex_decode_into("00abf", out));
  EXPECT_EQ(out[0] | out[1] | out[2], 0);
  EXPECT_TRUE(hex_decode_into("00abff", out));
  EXPECT_EQ(out[1], 0xab);
}

TEST(Base64, EncodeForms) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  const uint8_t hi[] = {0xfb, 0xff};
  EXPECT_EQ(base64_encode(hi), "+/8=");
  EXPECT_EQ(base64url_encode(hi), "-_8");
}

TEST(Base64, CanonicalDecodeErrors) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: decodes
  } cases[] = {
      {"Zg==", nullptr},
      {"Zm9v", nullptr},
      {"", nullptr},
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8==", "Invalid symbol 61, offset 3."},  // "=" inside a complete group
      {"AA===", "Invalid symbol 61, offset 2."},
      {"AAAA====", "Invalid symbol 61, offset 4."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"!m9v\n", "Invalid symbol 10, offset 4."},  // a stray last byte is named first
      {"Zm=v", "Invalid symbol 61, offset 2."},
      {"=", "Invalid symbol 61, offset 0."},
      {"AB==", "Invalid last symbol 66, offset 1."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"Zm9v=", "Invalid symbol 61, offset 4."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"Zm9-", "Invalid symbol 45, offset 3."},
      {"Zm9vY", "Invalid input length: 5"},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
  EXPECT_EQ(as_text(*base64_decode("Zm9vYmE=")), "fooba");
}

TEST(Base64, UrlSafeUnpadded) {
  EXPECT_EQ(*base64url_decode("-_8"), (std::vector<uint8_t>{0xfb, 0xff}));
  ASSERT_FALSE(base64url_decode("-_8="));
  EXPECT_EQ(base64url_decode("-_8=").error().message(), "Invalid padding");
  EXPECT_FALSE(base64url_decode("+/8"));
  EXPECT_FALSE(base64url_decode("-_9"));  // leftover bits set
}

TEST(Base32, RoundTripAndStrictness) {
  EXPECT_EQ(base32_encode(as_bytes("foobar")), "MZXW6YTBOI");
  EXPECT_EQ(base32_encode(as_bytes("f")), "MY");
  EXPECT_EQ(as_text(*base32_decode("MZXW6YTBOI")), "foobar");
  std::vector<uint8_t> sixteen(16, 0xa5);
  auto text = base32_encode(sixteen);
  EXPECT_EQ(text.size(), 26u);
  EXPECT_EQ(*base32_decode(text), sixteen);
  EXPECT_FALSE(base32_decode("mzxw6ytboi"));  // lower case
  EXPECT_FALSE(base32_decode("MZ"));          // fill bits set
  EXPECT_FALSE(base32_decode("MZX"));         // impossible length
  EXPECT_FALSE(base32_decode("MY======"));    // padding is not accepted
  EXPECT_FALSE(base32_decode("M1"));
}
