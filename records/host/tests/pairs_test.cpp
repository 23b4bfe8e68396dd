#include "quil/records/host/pairs.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <korvex/engine.h>

#include "test_lines.h"

namespace quil::host {
namespace {

using test::key_text;

// A distinct valid key text per number.
std::string nth_key(size_t n) {
  char buf[65];
  snprintf(buf, sizeof buf, "%064zx", n);
  return buf;
}

Pair pair_of(size_t n, std::string secret = key_text('5')) {
  return Pair{"p-" + std::to_string(n), nth_key(n), key_text('e'), std::move(secret), "name", "device", "since"};
}

std::string pair_json(const Pair& p) { return json::to_text(p); }

TEST(Pairs, UpsertReplacesInPlaceAndStopsNewKeysAtEighty) {
  PairList pairs;
  for (size_t i = 0; i < kMaxPairs; ++i) ASSERT_TRUE(pairs_upsert(pairs, pair_of(i)));
  ASSERT_EQ(pairs.size(), 80u);

  Pair replacement = pair_of(40);
  replacement.name = "renamed";
  EXPECT_TRUE(pairs_upsert(pairs, replacement));
  ASSERT_EQ(pairs.size(), 80u);
  EXPECT_EQ(pairs[40].name, "renamed");

  const PairList before = pairs;
  EXPECT_FALSE(pairs_upsert(pairs, pair_of(80)));
  ASSERT_EQ(pairs.size(), before.size());
  for (size_t i = 0; i < pairs.size(); ++i) EXPECT_EQ(pairs[i].key, before[i].key);

  EXPECT_TRUE(pairs_contains_key(pairs, nth_key(3)));
  std::string upper = nth_key(10);
  upper.back() = 'A';
  EXPECT_FALSE(pairs_contains_key(pairs, upper));  // nth_key(10) ends in "a": case counts
}

TEST(Pairs, KeyTexts) {
  struct Case {
    std::string text;
    bool valid;
  };
  std::string with_plus = key_text('0');
  with_plus.replace(2, 2, "+c");
  const Case cases[] = {
      {key_text('a'), true},
      {key_text('F'), true},
      {with_plus, true},
      {"+f" + key_text('0').substr(2), true},
      {key_text('a').substr(1), false},
      {key_text('a') + "a", false},
      {key_text('g'), false},
      {"++" + key_text('0').substr(2), false},
      {"f+" + key_text('0').substr(2), false},
      {"+" + key_text('0').substr(1), true},  // "+0" then "0" groups
      {"\xc3\xa4" + key_text('0').substr(2), false},
      {" " + key_text('0').substr(1), false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(bool(pairs_parse_key_hex(c.text)), c.valid) << c.text;

  auto k = pairs_parse_key_hex(with_plus);
  ASSERT_TRUE(k);
  EXPECT_EQ((*k)[1], 0x0c);
  EXPECT_EQ(hex_encode(k->data(), k->size()), "000c" + key_text('0').substr(4));
  EXPECT_EQ(hex_encode(nullptr, 0), "");

  EXPECT_TRUE(parse_lower_key_hex(key_text('f')));
  EXPECT_FALSE(parse_lower_key_hex(key_text('F')));
  EXPECT_FALSE(parse_lower_key_hex(with_plus));
}

TEST(Pairs, ReadFromPairsJson) {
  std::string eighty_five = "[";
  for (size_t i = 0; i < 85; ++i) eighty_five += (i ? "," : "") + pair_json(pair_of(i));
  eighty_five += "]";
  PairList p = pairs_from_json_text(eighty_five);
  ASSERT_EQ(p.size(), 80u);
  EXPECT_EQ(p.back().key, nth_key(79));

  Pair later = pair_of(1);
  later.name = "later";
  p = pairs_from_json_text("[" + pair_json(pair_of(1)) + "," + pair_json(pair_of(2)) + "," + pair_json(later) + "]");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].name, "later");
  EXPECT_EQ(p[1].key, nth_key(2));

  p = pairs_from_json_text("[" + pair_json(pair_of(1)) + "," + pair_json(pair_of(2)) + "," +
                           pair_json(pair_of(3, key_text('1').substr(2))) + "]");
  EXPECT_EQ(p.size(), 2u);

  std::string no_since = pair_json(pair_of(3));
  no_since = no_since.substr(0, no_since.find(",\"since\"")) + "}";
  EXPECT_TRUE(pairs_from_json_text("[" + pair_json(pair_of(1)) + "," + pair_json(pair_of(2)) + "," + no_since + "]")
                  .empty());

  EXPECT_TRUE(pairs_from_json_text("[]").empty());
  EXPECT_TRUE(pairs_from_json_text("{}").empty());
  EXPECT_TRUE(pairs_from_json_text("[] x").empty());
  EXPECT_TRUE(pairs_from_json_text("").empty());
  // Texts stay as read; an upper-case secret is kept so. Unknown members are dropped.
  p = pairs_from_json_text(R"([{"note":1,"id":"i","key":"k","viewer_pk":"v","secret":")" + key_text('A') +
                           R"(","name":"n","device":"d","since":"s"}] )");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].secret, key_text('A'));
}

TEST(Pairs, WrittenAsPairsJson) {
  EXPECT_EQ(pairs_to_json_text({}), "[]");
  PairList p{Pair{"i", "k", "v", "s", "N\"", "d", "2026"}, pair_of(1)};
  EXPECT_EQ(pairs_to_json_text(p),
            R"([{"id":"i","key":"k","viewer_pk":"v","secret":"s","name":"N\"","device":"d","since":"2026"},)" +
                pair_json(pair_of(1)) + "]");
  EXPECT_EQ(pairs_from_json_text(pairs_to_json_text({pair_of(7)}))[0].key, nth_key(7));
}

class PairAddresses : public ::testing::Test {
protected:
  void SetUp() override {
    secret_text = key_text('7');
    secret = *pairs_parse_key_hex(secret_text);
    pairs_upsert(pairs, Pair{"i", "viewer-key", "v", secret_text, "n", "d", "s"});
  }
  uint32_t address(uint32_t minute, uint8_t candidate = 15) const {
    return rv_minute_address(secret.data(), kPairAddressKind, minute, candidate);
  }
  bool found(uint64_t addr, uint32_t minute) const { return pairs_find_by_address(pairs, "viewer-key", addr, minute); }

  std::string secret_text;
  Key32 secret{};
  PairList pairs;
};

TEST_F(PairAddresses, WindowOfTwoMinutesEitherSide) {
  const uint32_t now = 29000000;
  EXPECT_TRUE(found(address(now), now));
  EXPECT_TRUE(found(address(now, 0), now));
  EXPECT_TRUE(found(address(now - 2), now));
  EXPECT_TRUE(found(address(now + 2), now));
  EXPECT_FALSE(found(address(now - 3), now));
  EXPECT_FALSE(found(address(now + 3), now));
  EXPECT_FALSE(found(address(now), now) && found(address(now), now + 3));
  EXPECT_FALSE(pairs_find_by_address(pairs, "Viewer-key", address(now), now));
  EXPECT_FALSE(pairs_find_by_address(pairs, "other", address(now), now));
  EXPECT_FALSE(found(0, now));
  EXPECT_FALSE(found(uint64_t{address(now)} + (uint64_t{1} << 32), now));
}

TEST_F(PairAddresses, WindowsSaturateAtBothEnds) {
  constexpr uint32_t kLast = UINT32_MAX;
  EXPECT_TRUE(found(address(0), 0));
  EXPECT_TRUE(found(address(2), 0));
  EXPECT_FALSE(found(address(3), 0));
  EXPECT_FALSE(found(address(kLast), 0));      // no wrap below minute 0
  EXPECT_FALSE(found(address(kLast - 1), 0));
  EXPECT_TRUE(found(address(kLast), kLast));
  EXPECT_TRUE(found(address(kLast - 2), kLast));
  EXPECT_FALSE(found(address(kLast - 3), kLast));
  EXPECT_FALSE(found(address(0), kLast));      // no wrap above 2^32-1
  EXPECT_FALSE(found(address(1), kLast));
  EXPECT_TRUE(found(address(kLast), kLast - 1));
}

TEST_F(PairAddresses, ReturningNeedsTheSameViewerKeyAndAnAddressOfThePair) {
  const uint32_t now = 29000000;
  EXPECT_TRUE(pairs_is_returning(pairs, "viewer-key", "v", address(now), now));
  EXPECT_FALSE(pairs_is_returning(pairs, "viewer-key", "w", address(now), now));  // another viewer's key
  EXPECT_FALSE(pairs_is_returning(pairs, "viewer-key", "v", address(now + 3), now));
  EXPECT_FALSE(pairs_is_returning(pairs, "", "v", address(now), now));
  PairList twice = pairs;  // the first pair with the key decides
  twice.insert(twice.begin(), Pair{"j", "viewer-key", "w", secret_text, "n", "d", "s"});
  EXPECT_FALSE(pairs_is_returning(twice, "viewer-key", "v", address(now), now));
}

TEST_F(PairAddresses, SecretThatIsNoKeyTextNeverMatches) {
  PairList bad;
  bad.push_back(Pair{"i", "viewer-key", "v", secret_text.substr(2), "n", "d", "s"});
  EXPECT_FALSE(pairs_find_by_address(bad, "viewer-key", address(5), 5));
  EXPECT_TRUE(pairs_address_matches(secret, address(5, 3), 5));
  EXPECT_FALSE(pairs_address_matches(secret, address(6, 3), 5));
}

TEST(Pairs, MinuteOfWallClock) {
  EXPECT_EQ(pairs_minute_of(-1), 0u);
  EXPECT_EQ(pairs_minute_of(59999), 0u);
  EXPECT_EQ(pairs_minute_of(60000), 1u);
  EXPECT_EQ(pairs_minute_of(int64_t{UINT32_MAX} * 60000 + 59999), UINT32_MAX);
  EXPECT_EQ(pairs_minute_of(int64_t{UINT32_MAX} * 60000 + 60000), UINT32_MAX);
  EXPECT_EQ(pairs_minute_of(INT64_MAX), UINT32_MAX);
}

}  // namespace
}  // namespace quil::host
