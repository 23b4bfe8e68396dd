// Blocked lists: the upsert and its cap, normalising, matching and the texts.
#include <gtest/gtest.h>

#include "quil/desktop/engine/blocked.h"

using namespace quil::host;

namespace {

Block block(const std::string& key, std::optional<std::string> account = std::nullopt,
            std::string viewer_pk = std::string(64, 'a')) {
  return Block{"b-" + key, key, std::move(viewer_pk), std::move(account), "dev", "since", false};
}

}  // namespace

TEST(Blocked, UpsertKeepsTheNewest1024) {
  std::vector<Block> list;
  for (int i = 0; i < 1025; ++i) blocked_upsert(list, block("k" + std::to_string(i)));
  ASSERT_EQ(list.size(), 1024u);
  EXPECT_EQ(list.front().key, "k1");
  blocked_upsert(list, block("k5", "acc"));  // a known key moves to the end, nothing else goes
  EXPECT_EQ(list.size(), 1024u);
  EXPECT_EQ(list.back().account, "acc");
  EXPECT_EQ(list.front().key, "k1");
}

TEST(Blocked, NormaliseDropsUnreadableKeys) {
  std::vector<Block> in{block("a", std::nullopt, "abc"), block("b"), block("c", std::nullopt, std::string(64, 'G')),
                        block("b", "x")};
  auto out = blocked_normalize(in);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].account, "x");
  Key32 k;
  k.fill(0xaa);
  EXPECT_EQ(blocked_viewer_keys(out), std::vector<Key32>{k});
}

TEST(Blocked, Matches) {
  const std::vector<Block> list{block("fp1", "Ann"), block("fp2", "J\xc3\x89R")};
  struct Case {
    std::optional<std::string_view> key, account;
    bool hit;
  } cases[] = {
      {"fp1", std::nullopt, true},        {"fp3", std::nullopt, false}, {"", std::nullopt, false},
      {std::nullopt, "aNN", true},        {std::nullopt, "ann ", false}, {std::nullopt, "j\xc3\x89r", true},
      {std::nullopt, "j\xc3\xa9r", false},  // only ASCII letters fold
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(blocked_matches(list, c.key, c.account), c.hit);
  EXPECT_FALSE(blocked_matches({block("", std::nullopt)}, "", std::nullopt));
}

TEST(Blocked, TextsAndNewEntries) {
  Key32 vk;
  vk.fill(0xAB);
  const Block b = blocked_entry_new("fp", vk, std::nullopt, "Laptop", "2026-12-14T10:00:00Z");
  EXPECT_EQ(b.id, "b-fp");
  EXPECT_EQ(b.viewer_pk, "abababababababababababababababababababababababababababababababab");  // lower case
  const std::string text = blocked_list_to_json({b});
  EXPECT_EQ(text, R"([{"id":"b-fp","key":"fp","viewer_pk":")" + quil::hex_encode(vk) +
                      R"(","account":null,"device":"Laptop","since":"2026-12-14T10:00:00Z","reported":false}])");
  EXPECT_EQ(blocked_from_text(text).size(), 1u);
  EXPECT_TRUE(blocked_from_text(text + "x").empty());
  EXPECT_TRUE(blocked_from_text(R"([{"id":"b","key":"k","viewer_pk":"abc","device":"d","since":"s"}])").empty());
  auto lenient = blocked_from_text(R"([{"id":"b","key":"k","viewer_pk":")" + quil::hex_encode(vk) +
                                   R"(","account":null,"device":"d","since":"s"}])");
  ASSERT_EQ(lenient.size(), 1u);
  EXPECT_FALSE(lenient[0].account);
  EXPECT_FALSE(lenient[0].reported);
  EXPECT_EQ(blocked_block_to_json(b).if_object()->size(), 7u);
}
