#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "quil/account/device_identity.h"
#include "quil/base/base64.h"
#include "quil/base/bytes.h"
#include "test_util.h"

using namespace quil;
using namespace quil::account;

TEST(DeviceIdentity, CreatedOnceThenLoaded) {
  MemorySecretStore store;
  auto first = device_load_or_create_identity(store);
  ASSERT_TRUE(first);
  auto text = store.peek(kDeviceKeysEntry);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 88u);
  EXPECT_EQ(text->substr(86), "==");
  auto second = device_load_or_create_identity(store);
  ASSERT_TRUE(second);
  EXPECT_EQ(store.writes(), 1u);  // never rewritten
  EXPECT_EQ(device_jwk_thumbprint(*first), device_jwk_thumbprint(*second));
  EXPECT_EQ(device_wrap_public_key(*first), device_wrap_public_key(*second));
  EXPECT_EQ(device_code(device_wrap_public_key(*first)), device_code(device_wrap_public_key(*second)));
  EXPECT_EQ(first->public_key(), second->public_key());
}

TEST(DeviceIdentity, StoredSecretsAreSeedThenWrapSecret) {
  std::vector<uint8_t> both(64);
  for (size_t i = 0; i < 64; ++i) both[i] = static_cast<uint8_t>(i);
  MemorySecretStore store;
  ASSERT_TRUE(store.write(kDeviceKeysEntry, base64_encode(both)));
  auto id = device_load_or_create_identity(store);
  ASSERT_TRUE(id);
  uint8_t pk[32], sk[64];
  crypto_sign_seed_keypair(pk, sk, both.data());
  EXPECT_EQ(0, std::memcmp(pk, id->public_key().data(), 32));
  uint8_t wrap_pub[32];
  crypto_scalarmult_base(wrap_pub, both.data() + 32);
  EXPECT_EQ(0, std::memcmp(wrap_pub, device_wrap_public_key(*id).data(), 32));
  EXPECT_EQ(id->stored_text(), base64_encode(both));
}

TEST(DeviceIdentity, InvalidStoredTextsAreRefusedWithoutQuotingThem) {
  std::vector<uint8_t> both(64, 0xfb);
  const std::string good = base64_encode(both);
  std::string spare_bit = good;
  spare_bit[85] = 'x';  // the last data character with a spare bit set
  std::string url = good;
  for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
  auto of_size = [](size_t n) { return base64_encode(std::vector<uint8_t>(n, 7)); };
  const std::string cases[] = {good.substr(0, 86), url, good.substr(0, 40) + "\n" + good.substr(40), spare_bit,
                               " " + good, of_size(32), of_size(63), of_size(65), of_size(96)};
  for (const auto& text : cases) {
    MemorySecretStore store;
    ASSERT_TRUE(store.write(kDeviceKeysEntry, text));
    auto r = device_load_or_create_identity(store);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), "stored device identity is invalid");
    EXPECT_EQ(store.peek(kDeviceKeysEntry), text);  // left as it is
  }
}

TEST(DeviceIdentity, StoreFailuresPassOnAndNothingUnstoredIsUsed) {
  MemorySecretStore store;
  store.fail_writes("store is read-only");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(device_load_or_create_identity(store).error(), "store is read-only");
  EXPECT_FALSE(store.peek(kDeviceKeysEntry));
  store.fail_reads("store is locked");
  EXPECT_EQ(device_load_or_create_identity(store).error(), "store is locked");
}

TEST(DeviceIdentity, ThumbprintIsRfc7638OfTheOkpKey) {
  // RFC 8037 appendix A.3: the thumbprint of its Ed25519 example key.
  auto pub = test::unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(device_jwk_thumbprint(test::fixed<32>(pub)), "kPrK_qmxVWaYVA9wwBF6Iuo3vVzz7TxHCTwXBygrS4k");
}

TEST(DeviceCode, ShapeAndLeadingZeros) {
  // Find inputs whose value is below 100,000 and below 1,000, and check the grouping against the digest.
  auto value_of = [](std::span<const uint8_t> in) {
    std::vector<uint8_t> msg(kDeviceCodeLabel.begin(), kDeviceCodeLabel.end());
    msg.insert(msg.end(), in.begin(), in.end());
    uint8_t d[32];
    crypto_hash_sha256(d, msg.data(), msg.size());
    return (uint32_t{d[0]} << 24 | uint32_t{d[1]} << 16 | uint32_t{d[2]} << 8 | d[3]) % 1000000;
  };
  bool small = false, tiny = false;
  for (uint32_t i = 0; i < 20000 && !(small && tiny); ++i) {
    std::array<uint8_t, 32> key{};
    std::memcpy(key.data(), &i, sizeof i);
    uint32_t v = value_of(key);
    std::string code = device_code(key);
    ASSERT_EQ(code.size(), 7u);
    char expect[16];
    std::snprintf(expect, sizeof expect, "%03u %03u", v / 1000, v % 1000);
    ASSERT_EQ(code, expect);
    small |= v < 100000;
    tiny |= v < 1000;
    if (v < 1000) {
      EXPECT_EQ(code.substr(0, 4), "000 ");
    }
  }
  EXPECT_TRUE(small && tiny);
}
