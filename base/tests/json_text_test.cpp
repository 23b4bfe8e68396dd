// Parsing text into values, and writing values and scalars back as text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quil/base/json.h"
#include "quil/base/secure.h"

namespace json = quil::json;

namespace {

std::string parse_error(std::string_view text) {
  auto v = json::parse(text);
  return v ? "ok: " + json::compact_text(*v) : v.error().message();
}

}  // namespace

TEST(JsonParse, SyntaxErrorsNameWhereReadingStopped) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[,1]", "expected value at line 1 column 2"},
      {"1 x", "trailing characters at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 7"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"+1", "expected value at line 1 column 1"},
      {"{\n  \"a\": 1,\n  x\n}", "key must be a string at line 3 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonParse, ValuesAndNumberKinds) {
  struct Case {
    const char* text;
    const char* written;
  } cases[] = {
      {" {\"b\":1,\"ab\":2,\"a\":3}\r\n\t ", R"({"a":3,"ab":2,"b":1})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},  // a repeated key keeps its last value
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e19"},  // beyond 64 bits: a double
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e18"},
      {"-0", "-0.0"},
      {"1e2", "100.0"},
      {"1E-7", "1e-7"},
      {"0.1", "0.1"},
      {"1e-400", "0.0"},
      {"0e999999999999", "0.0"},
      {R"("\u00e9\ud83d\ude00\/\b")", "\"\xC3\xA9\xF0\x9F\x98\x80/\\b\""},
      {"[[],{},null,true,false]", "[[],{},null,true,false]"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), std::string("ok: ") + c.written) << c.text;

  EXPECT_TRUE(json::parse("5")->is_u64());
  EXPECT_TRUE(json::parse("-5")->is_i64());
  EXPECT_TRUE(json::parse("5.0")->is_f64());
  EXPECT_TRUE(json::parse("-0")->is_f64());
}

TEST(JsonParse, NestingLimit) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(json::parse(ok));
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
  // Far beyond the limit: refused at the 128th bracket, without deep recursion.
  EXPECT_EQ(parse_error(std::string(100000, '{')), "key must be a string at line 1 column 2");
  EXPECT_EQ(parse_error(std::string(100000, '[')), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonWrite, EscapesOnlyWhatMustBe) {
  std::string out;
  json::write_escaped(out, "q\"b\\t\tn\n\x01/\x7F\xD0\x96");
  EXPECT_EQ(out, "\"q\\\"b\\\\t\\tn\\n\\u0001/\x7F\xD0\x96\"");
  out.clear();
  json::write_escaped(out, std::string("\t\n\x01\"", 4));
  EXPECT_EQ(out, "\"\\t\\n\\u0001\\\"\"");
  EXPECT_EQ(out.size(), 14u);
  out.clear();
  json::write_escaped(out, std::string("\x00\x1f\x1b\b\f\r", 6));
  EXPECT_EQ(out, "\"\\u0000\\u001f\\u001b\\b\\f\\r\"");
  // Compact text never holds a line break.
  json::Value v = json::Object{};
  v.set("k\n", "a\nb");
  EXPECT_EQ(json::compact_text(v).find('\n'), std::string::npos);
}

TEST(JsonWrite, Numbers) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},       {-0.0, "-0.0"},         {2.0, "2.0"},       {100.0, "100.0"},     {1e16, "1e16"},
      {1e15, "1000000000000000.0"},               {0.00001, "0.00001"}, {0.000001, "1e-6"},   {1.5e-7, "1.5e-7"},
      {-1.5, "-1.5"},     {0.1, "0.1"},           {1.0 / 3, "0.3333333333333333"},          {1e300, "1e300"},
      {123456789012345680.0, "1.2345678901234568e17"},                  {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},   {9007199254740993.0, "9007199254740992.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::format_f64(c.v), c.text) << c.text;

  json::Value a = json::Array{};
  a.push(std::numeric_limits<uint64_t>::max());
  a.push(int64_t{-7});
  a.push(std::nan(""));
  a.push(std::numeric_limits<double>::infinity());
  EXPECT_EQ(json::compact_text(a), "[18446744073709551615,-7,null,null]");

  std::string out;
  json::Writer w(out);
  w.begin_array();
  w.f64(std::nan(""));
  w.f64(-std::numeric_limits<double>::infinity());
  w.f64(2);
  w.end_array();
  EXPECT_EQ(out, "[null,null,2.0]");
}

TEST(JsonWrite, ObjectsInKeyOrderAndPrettyLayout) {
  json::Value v = json::Object{};
  v.set("b", 1);
  v.set("ab", 2);
  v.set("a", 3);
  v.set("b", 4);  // replaces
  EXPECT_EQ(json::compact_text(v), R"({"a":3,"ab":2,"b":4})");

  auto p = json::parse(R"({"enabled":true,"clients":[],"allowed":{"x":[1,{"y":null}]},"e":{}})");
  ASSERT_TRUE(p);
  EXPECT_EQ(json::pretty_text(*p),
            "{\n"
            "  \"allowed\": {\n"
            "    \"x\": [\n"
            "      1,\n"
            "      {\n"
            "        \"y\": null\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"clients\": [],\n"
            "  \"e\": {},\n"
            "  \"enabled\": true\n"
            "}");
  EXPECT_EQ(json::pretty_text(json::Array{}), "[]");
  EXPECT_EQ(json::pretty_text(json::Value(5)), "5");
}

// Pre-written text goes in as it stands wherever a value may, with the separators around it.
TEST(JsonWrite, RawTextWrittenAsItStands) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  w.u64(1);
  w.raw(R"({"k":"v"})");
  w.begin_object();
  w.key("a");
  w.raw("[]");
  w.key("b");
  w.raw("null");
  w.end_object();
  w.end_array();
  EXPECT_EQ(out, R"([1,{"k":"v"},{"a":[],"b":null}])");
}

// A value written beforehand goes out as it stands, in both styles; it is not what its text reads
// as, equals only the same text, and is wiped like a string.
TEST(JsonWrite, WrittenValuesGoOutAsTheyStand) {
  const std::string text = R"([{"b":1,"a":"x\ty"}])";
  json::Value v = json::Object{};
  v.set("list", json::Value::written(text));
  v.set("n", json::Value(2));
  EXPECT_EQ(json::compact_text(v), R"({"list":[{"b":1,"a":"x\ty"}],"n":2})");
  EXPECT_EQ(json::pretty_text(v), "{\n  \"list\": [{\"b\":1,\"a\":\"x\\ty\"}],\n  \"n\": 2\n}");
  const json::Value* list = v.find("list");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->is_written());
  EXPECT_FALSE(list->is_array());
  EXPECT_EQ(*list, json::Value::written(text));
  EXPECT_NE(*list, *json::parse(text));
  char buf[2 + 6 * 3];  // the room it asks for
  EXPECT_EQ(std::string_view(buf, size_t(json::write_escaped(buf, "a\"\x01") - buf)), "\"a\\\"\\u0001\"");
  // Written at a pointer, every byte comes out as the string form writes it.
  std::string bytes;
  for (int c = 0; c < 256; ++c) bytes += char(c);
  std::string want;
  json::write_escaped(want, bytes);
  std::string room(2 + 6 * bytes.size(), '\0');
  EXPECT_EQ(std::string_view(room.data(), size_t(json::write_escaped(room.data(), bytes) - room.data())), want);
  json::wipe_strings(v);
  EXPECT_EQ(*v.find("list")->if_written(), std::string(text.size(), '\0'));
}

TEST(JsonWrite, RoundTripsParsedText) {
  const char* text =
      R"({"a":[1,-2,3.25,"x\u0000y",{"k":false}],"b":null,"c":18446744073709551615,"d":1e-7,"e":"\u00ff"})";
  auto v = json::parse(text);
  ASSERT_TRUE(v);
  auto again = json::parse(json::compact_text(*v));
  ASSERT_TRUE(again);
  EXPECT_EQ(*v, *again);
  EXPECT_EQ(*json::parse(json::pretty_text(*v)), *v);
}

// A writer into a wiping buffer writes exactly what a writer into a string writes, in both styles.
TEST(JsonWrite, IntoAWipingBufferTheSameText) {
  auto v = json::parse(R"({"a":[1,-2,3.25,"x\u0000\"y",{"k":false}],"b":null,"c":{},"d":[]})");
  ASSERT_TRUE(v);
  for (json::Style style : {json::Style::compact, json::Style::pretty}) {
    std::string plain;
    json::Writer(plain, style).value(*v);
    quil::SecretBytes wiped;
    json::Writer(wiped, style).value(*v);
    EXPECT_EQ(wiped.view(), plain);
  }
}
