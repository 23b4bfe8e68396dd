// Blocked viewers as file text and as a host-pipe value, presence queries, download progress.
#include <gtest/gtest.h>

#include "quil/records/desktop/store.h"
#include "read_helpers.h"

using namespace quil::records;
using namespace quil::records::testing;

TEST(StoreBlock, ReadFromAValueOrText) {
  const struct {
    const char* text;
    const char* from_value;
    const char* from_text;
  } cases[] = {
      {R"({"id":"1","key":"k","viewer_pk":"v","device":"d","since":"s"})", "ok", "ok"},
      {R"({"id":"1","key":"k","viewer_pk":"v","account":null,"device":"d","since":"s","unblocked_at":[1,{}]})", "ok",
       "ok"},
      {R"({"id":"1","key":"k","viewer_pk":"v","device":"d","since":"s","reported":null})",
       "invalid type: null, expected a boolean", "invalid type: null, expected a boolean at line 1 column 76"},
      {R"({"key":"k","viewer_pk":"v","device":"d"})", "missing field `id`", "missing field `id` at line 1 column 40"},
      {R"({"id":"1","key":"k","viewer_pk":"v","device":"d","device":"e","since":"s"})", "ok",
       "duplicate field `device` at line 1 column 57"},
      {R"(["1","k","v",null,"d","s"])", "ok", "ok"},
      {R"(["1","k","v",null,"d"])", "invalid length 5, expected struct Block with 7 elements",
       "invalid length 5, expected struct Block with 7 elements at line 1 column 22"},
      {R"(["1","k","v"])", "invalid length 4, expected struct Block with 7 elements",
       "invalid length 4, expected struct Block with 7 elements at line 1 column 13"},
      {R"(["1","k"])", "invalid length 2, expected struct Block with 7 elements",
       "invalid length 2, expected struct Block with 7 elements at line 1 column 9"},
      {R"(["1","k","v",null,"d","s",false,8])", "invalid length 8, expected fewer elements in array",
       "trailing characters at line 1 column 33"},
      {R"("block")", R"(invalid type: string "block", expected struct Block)",
       R"(invalid type: string "block", expected struct Block at line 1 column 7)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_outcome<Block>(c.text), c.from_value) << c.text;
    EXPECT_EQ(text_outcome<Block>(c.text), c.from_text) << c.text;
  }
  // From a value a repeated key keeps its last value.
  EXPECT_EQ(value_read<Block>(R"({"id":"1","key":"k","viewer_pk":"v","device":"d","device":"e","since":"s"})").device,
            "e");
  const auto b = value_read<Block>(R"(["1","k","v",null,"d","s"])");
  EXPECT_EQ(b.account, std::nullopt);
  EXPECT_FALSE(b.reported);

  auto list = blocks_from_value(*json::parse(R"([{"id":"1","key":"k","viewer_pk":"v","device":"d","since":"s"},[1]])"));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "invalid type: integer `1`, expected a string");
}

TEST(StoreBlock, WrittenAsFileTextAndAsAValue) {
  auto b = value_read<Block>(R"({"id":"b-1","key":"k","viewer_pk":"vpk","device":"Laptop","since":"2025-01-02","x":1})");
  EXPECT_EQ(blocks_to_text({b}),
            R"([{"id":"b-1","key":"k","viewer_pk":"vpk","account":null,"device":"Laptop","since":"2025-01-02",)"
            R"("reported":false}])");
  EXPECT_EQ(blocks_to_text({}), "[]");
  b.account = "acc\n";
  b.reported = true;
  EXPECT_EQ(json::compact_text(block_to_value(b)),
            R"({"account":"acc\n","device":"Laptop","id":"b-1","key":"k","reported":true,"since":"2025-01-02",)"
            R"("viewer_pk":"vpk"})");
  // What is written reads back the same, from the file and from the host-pipe value.
  EXPECT_EQ(blocks_to_text(*json::from_text<std::vector<Block>>(blocks_to_text({b, b}))), blocks_to_text({b, b}));
  const auto back = json::from_value<Block>(block_to_value(b));
  ASSERT_TRUE(back);
  EXPECT_EQ(json::to_text(*back), json::to_text(b));
}

TEST(StoreRights, WrittenWithAllThreeFlags) {
  EXPECT_EQ(json::to_text(Rights{}), R"({"input":false,"clipboard":false,"files":false})");
  EXPECT_EQ(text_outcome<Rights>(R"({"input":true,"clipboard":true,"files":true,"view":true})"),
            "unknown field `view`, expected one of `input`, `clipboard`, `files` at line 1 column 50");
}

TEST(StoreAsked, ReadFromAValue) {
  const struct {
    const char* text;
    const char* outcome;
  } cases[] = {
      {R"({"id":"c1"})", "ok"},
      {R"({"id":"c1","key":null,"address":"123456789","extra":{"a":[1]}})", "ok"},
      {R"({"id":"c1","key":5})", "invalid type: integer `5`, expected a string"},
      {R"({"key":"k"})", "missing field `id`"},
      {R"(["c1"])", "ok"},
      {R"([])", "invalid length 0, expected struct Asked with 3 elements"},
      {R"(["c1",null,null,null])", "invalid length 4, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct Asked"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_outcome<Asked>(c.text), c.outcome) << c.text;
  EXPECT_EQ(value_read<Asked>(R"(["c1","k"])"), (Asked{"c1", "k", std::nullopt}));
  EXPECT_EQ(value_read<Asked>(R"({"address":"a","id":"c1"})"), (Asked{"c1", std::nullopt, "a"}));
}

TEST(StoreUpdateProgress, WrittenAsTwoNumbers) {
  EXPECT_EQ(json::to_text(UpdateProgress{1024, 0}), R"({"received":1024,"total":0})");
  EXPECT_EQ(json::to_text(UpdateProgress{18446744073709551615u, 18446744073709551615u}),
            R"({"received":18446744073709551615,"total":18446744073709551615})");
}
