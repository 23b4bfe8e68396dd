#include <gtest/gtest.h>

#include "quil/account/book.h"
#include "quil/base/bytes.h"
#include "test_util.h"

using namespace quil;
using namespace quil::account;
using quil::account::test::bytes;

TEST(BookBody, BoundToAccountAndVersion) {
  Key32 k = crypto_random_32();
  auto body = bytes(R"({"computers":[]})");
  auto box = crypto_book_seal(k, "acct-1", 7, body);
  EXPECT_EQ(box.size(), body.size() + 40);
  auto opened = crypto_book_open(k, "acct-1", 7, box);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->view(), as_text(body));
  EXPECT_EQ(crypto_book_open(k, "acct-1", 8, box).error(), CryptoError::cannot_open);
  EXPECT_EQ(crypto_book_open(k, "acct-2", 7, box).error(), CryptoError::cannot_open);
  EXPECT_EQ(crypto_book_open(crypto_random_32(), "acct-1", 7, box).error(), CryptoError::cannot_open);
  EXPECT_EQ(crypto_book_open(k, "acct-1", 7, std::span(box).first(10)).error(), CryptoError::too_short);
  // Negative versions stand as their two's complement.
  auto neg = crypto_book_seal(k, "acct-1", -1, body);
  EXPECT_TRUE(crypto_book_open(k, "acct-1", -1, neg));
  EXPECT_FALSE(crypto_book_open(k, "acct-1", 1, neg));
}

TEST(Slots, DigestsOfLabelKeyAndId) {
  Key32 a = crypto_random_32(), b = crypto_random_32();
  const std::string pa = pictures_slot_digest(a, "pc-1"), la = live_slot_digest(a, "pc-1");
  EXPECT_EQ(pa.size(), 32u);
  EXPECT_EQ(la.size(), 64u);
  EXPECT_EQ(pa.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(pa, pictures_slot_digest(a, "pc-1"));
  EXPECT_NE(pa, la);
  EXPECT_NE(pa, pictures_slot_digest(b, "pc-1"));
  EXPECT_NE(la, live_slot_digest(b, "pc-1"));
  EXPECT_NE(pa, pictures_slot_digest(a, "pc-2"));
  // label | key | id joined directly, in one digest.
  std::vector<uint8_t> joined(kPictureSlotLabel.begin(), kPictureSlotLabel.end());
  joined.insert(joined.end(), a.data(), a.data() + 32);
  EXPECT_EQ(pictures_slot_digest(a, ""), crypto_sha256(joined).substr(0, 32));
  joined.insert(joined.end(), {'p', 'c', '-', '1'});
  EXPECT_EQ(pa, crypto_sha256(joined).substr(0, 32));

  const std::string path = pictures_slot_name(pa);
  EXPECT_EQ(path.size(), 58u);
  EXPECT_EQ(path, "/v1/address-book/pictures/" + pa);
}

TEST(Pictures, BoundToTheirSlot) {
  Key32 k = crypto_random_32();
  auto jpeg = bytes("\xff\xd8\xff\xe0 fake jpeg");
  const std::string slot1 = pictures_slot_digest(k, "pc-1"), slot2 = pictures_slot_digest(k, "pc-2");
  auto box = pictures_seal(k, "acct", slot1, jpeg);
  auto opened = pictures_open(k, "acct", slot1, box);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->view(), as_text(jpeg));
  EXPECT_EQ(pictures_open(k, "acct", slot2, box).error(), CryptoError::cannot_open);
  EXPECT_EQ(pictures_open(k, "other", slot1, box).error(), CryptoError::cannot_open);
  EXPECT_EQ(pictures_content_hash(jpeg), crypto_sha256(jpeg).substr(0, 32));
  EXPECT_EQ(pictures_content_hash({}), "e3b0c44298fc1c149afbf4c8996fb924");
}

TEST(Slots, LiveSlotMapLeadsBackToIds) {
  Key32 k = crypto_random_32();
  const std::vector<std::string> ids{"pc-1", "pc-2", "pc-1"};
  auto map = collect_string_map(ids, k);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(live_slot_digest(k, "pc-1")), "pc-1");
  EXPECT_EQ(map.at(live_slot_digest(k, "pc-2")), "pc-2");
  EXPECT_TRUE(collect_string_map({}, k).empty());
}
