#include <gtest/gtest.h>

#include "quil/records/account/problem.h"

using namespace quil::account;

namespace {
std::string read(std::string_view body) {
  auto p = problem_deserialize(body);
  if (!p) return p.error().message();
  std::string s = p->type;
  s += p->retry_after ? " retry=" + std::to_string(*p->retry_after) : " -";
  s += p->current_version ? " version=" + std::to_string(*p->current_version) : " -";
  s += p->device ? " device=" + *p->device : " -";
  return s;
}
}  // namespace

TEST(Problem, ReadsTheErrorBody) {
  struct Case {
    std::string body;
    const char* result;
  } cases[] = {
      {R"({"type":"conflict"})", "conflict - - -"},
      {R"({"type":"conflict","retry_after":null,"current_version":null,"device":null})", "conflict - - -"},
      {R"( {"device":"pc","current_version":-5,"retry_after":18446744073709551615,"type":"x"} )",
       "x retry=18446744073709551615 version=-5 device=pc"},
      {R"({"type":"t","detail":{"a":[null,[1,{}]]},"detail":5})", "t - - -"},
      {R"({"type":"t","x":)" + std::string(200, '[') + std::string(200, ']') + "}", "t - - -"},
      {R"(["t",null,null,null])", "t - - -"},
      {R"({"type":"a\nb"})", "a\nb - - -"},
      {"{}", "missing field `type` at line 1 column 2"},
      {R"({"retry_after":1})", "missing field `type` at line 1 column 17"},
      {R"({"type":"t","retry_after":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 28"},
      {R"({"type":"t","retry_after":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 29"},
      {R"({"type":"t","retry_after":1e2})", "invalid type: floating point `100.0`, expected u64 at line 1 column 29"},
      {R"({"type":"t","current_version":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 49"},
      {R"({"type":"t","type":"t"})", "duplicate field `type` at line 1 column 18"},
      {R"({"type":"t","type":5})", "duplicate field `type` at line 1 column 18"},
      {R"({"type":"t",})", "trailing comma at line 1 column 13"},
      {"{\"type\":\"t\"} \r\n", "t - - -"},
      {R"({"type":"t"}x)", "trailing characters at line 1 column 13"},
      {R"({"type":"t"}{})", "trailing characters at line 1 column 13"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"("conflict")", "invalid type: string \"conflict\", expected struct Problem at line 1 column 10"},
      {"404", "invalid type: integer `404`, expected struct Problem at line 1 column 3"},
      {R"(["t"])", "invalid length 1, expected struct Problem with 4 elements at line 1 column 5"},
      {R"(["t",null,null,null,null])", "trailing characters at line 1 column 21"},
      {"{\"type\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"({"type":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"type":"t","device":true})", "invalid type: boolean `true`, expected a string at line 1 column 25"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.body), c.result) << c.body;

  const uint8_t bytes[] = {'{', '"', 't', 'y', 'p', 'e', '"', ':', '"', 0xff, '"', '}'};
  auto p = problem_deserialize(std::span<const uint8_t>(bytes));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "invalid unicode code point at line 1 column 11");
}

TEST(Problem, PictureBody) {
  const uint8_t one[] = {0};
  EXPECT_EQ(picture_body_write(one), R"({"blob":"AA=="})");
  EXPECT_EQ(picture_body_write({}), R"({"blob":""})");
  const uint8_t three[] = {0xfb, 0xff, 0x00};
  EXPECT_EQ(picture_body_write(three), R"({"blob":"+/8A"})");
}
