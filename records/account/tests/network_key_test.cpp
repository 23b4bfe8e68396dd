#include <gtest/gtest.h>

#include <vector>

#include "quil/records/account/network_key.h"

using namespace quil::account;

TEST(NetworkKey, OnlyEightByteIdsAndThirtyTwoByteKeysConvert) {
  std::vector<uint8_t> pk(32, 7);
  auto k = network_key_to_ticket_key("0123456789ABCDef", pk);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->first, (std::array<uint8_t, 8>{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}));
  EXPECT_EQ(k->second[31], 7);

  for (std::string_view kid : {"0123456789abcde", "0123456789abcdef0", "0123456789abcdeg", "", " 123456789abcdef"})
    EXPECT_FALSE(network_key_to_ticket_key(kid, pk)) << kid;
  std::vector<uint8_t> short_pk(31);
  EXPECT_FALSE(network_key_to_ticket_key("0123456789abcdef", short_pk));
}
