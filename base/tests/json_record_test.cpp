// Records, enumerations and tagged unions declared as member tables, read from text and from values.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <variant>

#include "quil/base/json.h"

namespace json = quil::json;

namespace rec {

struct Rights {
  bool input = false;
  bool clipboard = false;
  bool files = false;
};
constexpr auto json_record(json::Tag<Rights>) {
  return json::record<Rights>("Rights", json::Unknown::refuse, json::field<&Rights::input>("input"),
                              json::field<&Rights::clipboard>("clipboard"), json::field<&Rights::files>("files"));
}

struct Block {
  std::string id, key, viewer_pk;
  std::optional<std::string> account;
  std::string device, since;
  bool reported = false;
};
constexpr auto json_record(json::Tag<Block>) {
  return json::record<Block>(
      "Block", json::Unknown::skip, json::field<&Block::id>("id"), json::field<&Block::key>("key"),
      json::field<&Block::viewer_pk>("viewer_pk"), json::field<&Block::account>("account").dflt(),
      json::field<&Block::device>("device"), json::field<&Block::since>("since"),
      json::field<&Block::reported>("reported").dflt());
}

enum class Shot { auto_, always, never };
constexpr auto json_enum(json::Tag<Shot>) { return json::enumeration<Shot>("auto", "always", "never"); }
enum class Path { direct, relay };
constexpr auto json_enum(json::Tag<Path>) { return json::enumeration<Path>("direct", "relay"); }

// One member of every other kind.
struct Kinds {
  uint8_t byte = 0;
  uint32_t count = 0;
  int64_t offset = 0;
  double seconds = 0;
  std::vector<uint8_t> blob;
  std::map<std::string, std::string> labels;
  Shot shot = Shot::auto_;
  std::pair<std::array<uint8_t, 8>, std::array<uint8_t, 32>> ticket_key{};
  json::Value extra;
  std::optional<std::vector<std::string>> names;
  bool flag = true;
};
constexpr auto json_record(json::Tag<Kinds>) {
  return json::record<Kinds>(
      "Kinds", json::Unknown::skip, json::field<&Kinds::byte>("byte").dflt(), json::field<&Kinds::count>("count").dflt(),
      json::field<&Kinds::offset>("offset").dflt(), json::field<&Kinds::seconds>("seconds").dflt(),
      json::field<&Kinds::blob, json::Base64>("blob").dflt(), json::field<&Kinds::labels>("labels").dflt(),
      json::field<&Kinds::shot>("shot").dflt(), json::field<&Kinds::ticket_key>("ticket_key").dflt(),
      json::field<&Kinds::extra>("extra").dflt(), json::field<&Kinds::names>("names").omit_none().dflt(),
      json::field<&Kinds::flag>("totpRequired").alias("totp_required").dflt());
}

// A tagged union of three variants.
struct Zoom {
  std::array<int64_t, 4> region{};
  std::optional<uint32_t> max_side;
};
constexpr auto json_record(json::Tag<Zoom>) {
  return json::record<Zoom>("Action::Zoom", json::Unknown::skip, json::field<&Zoom::region>("region"),
                            json::field<&Zoom::max_side>("max_side"))
      .struct_variant();
}
struct CursorPosition {};
constexpr auto json_record(json::Tag<CursorPosition>) {
  return json::record<CursorPosition>("Action::CursorPosition", json::Unknown::skip).struct_variant();
}
struct Wait {
  double duration = 0;
};
constexpr auto json_record(json::Tag<Wait>) {
  return json::record<Wait>("Action::Wait", json::Unknown::skip, json::field<&Wait::duration>("duration"))
      .struct_variant();
}
using Action = std::variant<Zoom, CursorPosition, Wait>;
// Found through the alternatives' namespace.
constexpr auto json_union(json::Tag<Action>) {
  return json::tagged_union<Action>("action", "Action", "zoom", "cursor_position", "wait");
}

}  // namespace rec

using rec::Block;
using rec::Kinds;
using rec::Rights;

namespace {

template <typename T>
std::string text_error(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r ? "ok" : r.error().message();
}

template <typename T>
std::string value_error(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "parse: " + v.error().message();
  auto r = json::from_value<T>(*v);
  return r ? "ok" : r.error().message();
}

}  // namespace

TEST(JsonRecord, RefusingRecordFromText) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"input":true,"clipboard":false,"files":true})", "ok"},
      {R"( [true, false, true] )", "ok"},
      {R"({"input":true,"view":true})",
       "unknown field `view`, expected one of `input`, `clipboard`, `files` at line 1 column 20"},
      {R"({"input":true,"input":true})", "duplicate field `input` at line 1 column 21"},
      {R"({"input":true,"input":5})", "duplicate field `input` at line 1 column 21"},  // before its value
      {R"({"input":true})", "missing field `clipboard` at line 1 column 14"},
      {R"({"files":true,"input":1})", "invalid type: integer `1`, expected a boolean at line 1 column 23"},
      {R"({"input":null})", "invalid type: null, expected a boolean at line 1 column 13"},
      {"[true,false]", "invalid length 2, expected struct Rights with 3 elements at line 1 column 12"},
      {"[]", "invalid length 0, expected struct Rights with 3 elements at line 1 column 2"},
      {"[true,false,true,true]", "trailing characters at line 1 column 18"},
      {"[true,false,true,]", "trailing comma at line 1 column 18"},
      {R"("x")", "invalid type: string \"x\", expected struct Rights at line 1 column 3"},
      {"5", "invalid type: integer `5`, expected struct Rights at line 1 column 1"},
      {"null", "invalid type: null, expected struct Rights at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"input":true,"clipboard":true,"files":true} x)", "trailing characters at line 1 column 46"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Rights>(c.text), c.error) << c.text;
  auto r = json::from_text<Rights>("[true, false, true]");
  EXPECT_TRUE(r->input && !r->clipboard && r->files);
}

// What an error echoes of its input is cut to a short prefix: an answer never grows with its input.
TEST(JsonRecord, EchoedValuesAreCutToAShortPrefix) {
  const std::string cyr = "д";  // two bytes: the cut never splits a character
  struct Case {
    std::string value, echoed;
  } cases[] = {
      {"", ""},
      {"short", "short"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), std::string(64, 'a') + "\u2026"},
      {std::string(1 << 20, 'a'), std::string(64, 'a') + "\u2026"},
      {[&] { std::string t; for (int i = 0; i < 70; ++i) t += cyr; return t; }(),
       [&] { std::string t; for (int i = 0; i < 64; ++i) t += cyr; return t + "\u2026"; }()},
  };
  for (const auto& c : cases) EXPECT_EQ(json::echo_cut(c.value), c.echoed) << c.value.size();
  // The readers' messages echo through it: a megabyte of field name, variant or string comes back short.
  const std::string huge(1 << 20, 'v');
  for (const std::string& text : {R"({"input":true,")" + huge + R"(":1})", R"(")" + huge + R"(")"})
    EXPECT_LT(text_error<Rights>(text).size(), 200u);
  EXPECT_EQ(json::unknown_variant(huge, {}), "unknown variant `" + std::string(64, 'v') + "\u2026`, there are no variants");
}

TEST(JsonRecord, FromValueWalksKeysInByteOrder) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"input":true,"input":false,"clipboard":true,"files":true})", "ok"},  // the parser kept the last
      {R"({"view":true,"input":1})", "invalid type: integer `1`, expected a boolean"},  // "input" < "view"
      {R"({"zzz":true,"input":true,"clipboard":true,"files":true})",
       "unknown field `zzz`, expected one of `input`, `clipboard`, `files`"},
      {"[true,false,true,true]", "invalid length 4, expected fewer elements in array"},
      {"[true]", "invalid length 1, expected struct Rights with 3 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct Rights"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<Rights>(c.text), c.error) << c.text;
}

TEST(JsonRecord, DefaultsOptionalsAndArrayLengths) {
  auto b = json::from_text<Block>(R"({"id":"1","key":"k","viewer_pk":"v","device":"d","since":"s","note":{}})");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->account);
  EXPECT_FALSE(b->reported);
  b = json::from_text<Block>(R"(["1","k","v",null,"d","s"])");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->reported);

  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"(["1","k","v","a","d","s",true])", "ok"},
      {R"(["1","k","v"])", "invalid length 4, expected struct Block with 7 elements"},
      {R"(["1","k","v",null])", "invalid length 4, expected struct Block with 7 elements"},
      {R"(["1","k","v",null,"d"])", "invalid length 5, expected struct Block with 7 elements"},
      {R"(["1","k"])", "invalid length 2, expected struct Block with 7 elements"},
      {R"(["1","k","v",null,"d","s",false,8])", "invalid length 8, expected fewer elements in array"},
      {R"({"id":"1","key":"k","viewer_pk":"v","device":"d","since":"s","reported":null})",
       "invalid type: null, expected a boolean"},
      {R"({"since":"s"})", "missing field `id`"},
      {R"({"id":"1","key":"k","viewer_pk":"v","account":5,"device":"d","since":"s"})",
       "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<Block>(c.text), c.error) << c.text;

  // Text and value readers differ only where they must.
  const char* twice = R"({"id":"1","key":"k","viewer_pk":"v","device":"a","device":"b","since":"s"})";
  EXPECT_EQ(text_error<Block>(twice), "duplicate field `device` at line 1 column 57");
  auto v = json::from_value<Block>(*json::parse(twice));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->device, "b");
  EXPECT_EQ(text_error<Block>(R"(["1","k","v",null,"d","s",false,8])"), "trailing characters at line 1 column 33");
}

TEST(JsonRecord, UnknownMembersAreSkippedWithoutRecursion) {
  std::string deep = R"({"id":"1","key":"k","viewer_pk":"v","device":"d","since":"s","x":)";
  deep += std::string(100000, '[') + "1" + std::string(100000, ']') + "}";
  auto b = json::from_text<Block>(deep);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->since, "s");

  std::string nested_object = R"({"x":)";
  for (int i = 0; i < 50000; ++i) nested_object += R"({"a":[)";
  for (int i = 0; i < 50000; ++i) nested_object += "]}";
  nested_object += R"(,"id":"1","key":"k","viewer_pk":"v","device":"d","since":"s"})";
  EXPECT_TRUE(json::from_text<Block>(nested_object));

  // A skipped value is still checked for syntax.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"x":[1,]})", "trailing comma at line 1 column 9"},
      {R"({"x":{"a":1,}})", "trailing comma at line 1 column 13"},
      {R"({"x":[[1],{"a":[true ,  ]}]})", "trailing comma at line 1 column 25"},
      {R"({"x":{"a":{"b":2,},"c":3}})", "trailing comma at line 1 column 18"},
      {R"({"x":[1,,2]})", "expected value at line 1 column 9"},
      {R"({"x":{"a":1,,"b":2}})", "key must be a string at line 1 column 13"},
      {R"({"x":{"a":1,]}})", "key must be a string at line 1 column 13"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
      {R"({"x":"\q"})", "invalid escape at line 1 column 8"},
      {R"({"x":01})", "invalid number at line 1 column 7"},
      {R"({"x":1.})", "invalid number at line 1 column 8"},
      {R"({"x":[)", "EOF while parsing a list at line 1 column 6"},
      {R"({"x":[1)", "EOF while parsing a list at line 1 column 7"},
      {R"({"x":tru})", "expected ident at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Block>(c.text), c.error) << c.text;

  // Known members nest under the limit like everything else.
  std::string known = R"({"id":)" + std::string(200, '[');
  EXPECT_EQ(text_error<Block>(known), "invalid type: sequence, expected a string at line 1 column 6");
}

TEST(JsonRecord, IntegerWidthsAndSigns) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"count":4294967295})", "ok"},
      {R"({"count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
      {R"({"count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {R"({"count":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 12"},
      {R"({"count":1e2})", "invalid type: floating point `100.0`, expected u32 at line 1 column 12"},
      {R"({"count":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 29"},
      {R"({"count":"7"})", "invalid type: string \"7\", expected u32 at line 1 column 12"},
      {R"({"count":true})", "invalid type: boolean `true`, expected u32 at line 1 column 13"},
      {R"({"byte":256})", "invalid value: integer `256`, expected u8 at line 1 column 11"},
      {R"({"offset":-9223372036854775808})", "ok"},
      {R"({"offset":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 29"},
      {R"({"seconds":2})", "ok"},
      {R"({"seconds":"2"})", "invalid type: string \"2\", expected f64 at line 1 column 14"},
      {R"({"totpRequired":1})", "invalid type: integer `1`, expected a boolean at line 1 column 17"},
      {R"({"totpRequired":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 22"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Kinds>(c.text), c.error) << c.text;
  EXPECT_EQ(value_error<Kinds>(R"({"count":-1})"), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(value_error<Kinds>(R"({"count":5.0})"), "invalid type: floating point `5.0`, expected u32");
  EXPECT_EQ(json::from_text<Kinds>(R"({"seconds":2})")->seconds, 2.0);
}

TEST(JsonRecord, ByteStringsAndByteArrays) {
  auto k = json::from_text<Kinds>(R"({"blob":"AAAA"})");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->blob, std::vector<uint8_t>(3, 0));
  EXPECT_EQ(json::from_text<Kinds>(R"({"blob":""})")->blob.size(), 0u);

  std::string key32 = "[";
  for (int i = 0; i < 32; ++i) key32 += (i ? "," : "") + std::to_string(i);
  key32 += "]";
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {R"({"blob":"AA"})", "Invalid padding at line 1 column 13"},
      {R"({"blob":"AB=="})", "Invalid last symbol 66, offset 1. at line 1 column 15"},
      {R"({"blob":"A A="})", "Invalid symbol 32, offset 1. at line 1 column 15"},
      {R"({"blob":"-_=="})", "Invalid symbol 45, offset 0. at line 1 column 15"},
      {R"({"blob":[0]})", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"ticket_key":[[1,2,3,4,5,6,7,8],)" + key32 + "]}", "ok"},
      {R"({"ticket_key":[[1,2,3,4,5,6,7,8],[1]]})",
       "invalid length 1, expected an array of length 32 at line 1 column 36"},
      {R"({"ticket_key":[[1,2,3,4,5,6,7,8,9],[]]})", "trailing characters at line 1 column 33"},
      {R"({"ticket_key":[[1,2,3,4,5,6,7,256],[]]})", "invalid value: integer `256`, expected u8 at line 1 column 33"},
      {R"({"ticket_key":[[1,2,3,4,5,6,7,1.5],[]]})",
       "invalid type: floating point `1.5`, expected u8 at line 1 column 33"},
      {R"({"ticket_key":["x"]})", "invalid type: string \"x\", expected an array of length 8 at line 1 column 18"},
      {R"({"ticket_key":[]})", "invalid length 0, expected a tuple of size 2 at line 1 column 16"},
      {R"({"ticket_key":{}})", "invalid type: map, expected a tuple of size 2 at line 1 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Kinds>(c.text), c.error) << c.text;
  EXPECT_EQ(value_error<Kinds>(R"({"ticket_key":[[1,2,3,4,5,6,7,8,9],[]]})"),
            "invalid length 9, expected fewer elements in array");
  EXPECT_EQ(value_error<Kinds>(R"({"blob":"AA"})"), "Invalid padding");

  Kinds w;
  w.blob = {0xfb, 0xff};
  w.ticket_key.first[0] = 9;
  const std::string text = json::to_text(w);
  EXPECT_NE(text.find(R"("blob":"+/8=")"), std::string::npos);
  EXPECT_NE(text.find(R"("ticket_key":[[9,0,0,0,0,0,0,0],[0,0,)"), std::string::npos);
  auto back = json::from_text<Kinds>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->blob, w.blob);
  EXPECT_EQ(back->ticket_key, w.ticket_key);
}

TEST(JsonRecord, EnumerationsAsTextOrOneKeyMap) {
  EXPECT_EQ(json::from_text<Kinds>(R"({"shot":"always"})")->shot, rec::Shot::always);
  EXPECT_EQ(json::from_text<Kinds>(R"({"shot":{"never":null}})")->shot, rec::Shot::never);
  EXPECT_EQ(json::from_value<Kinds>(*json::parse(R"({"shot":{"never":null}})"))->shot, rec::Shot::never);
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"shot":"Always"})", "unknown variant `Always`, expected one of `auto`, `always`, `never` at line 1 column 16"},
      {R"({"shot":{"always":1}})", "invalid type: integer `1`, expected unit at line 1 column 19"},
      {R"({"shot":{"always":null,"never":null}})", "expected value at line 1 column 22"},
      {R"({"shot":{}})", "expected value at line 1 column 10"},
      {R"({"shot":5})", "expected value at line 1 column 9"},
      {R"({"shot":null})", "expected value at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Kinds>(c.text), c.error) << c.text;
  struct Case2 {
    const char* text;
    const char* error;
  } value_cases[] = {
      {R"({"shot":null})", "invalid type: null, expected string or map"},
      {R"({"shot":{}})", "invalid value: map, expected map with a single key"},
      {R"({"shot":{"always":null,"never":null}})", "invalid value: map, expected map with a single key"},
      {R"({"shot":{"always":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"shot":"x"})", "unknown variant `x`, expected one of `auto`, `always`, `never`"},
  };
  for (const auto& c : value_cases) EXPECT_EQ(value_error<Kinds>(c.text), c.error) << c.text;
  EXPECT_EQ(text_error<rec::Path>(R"("x")"), "unknown variant `x`, expected `direct` or `relay` at line 1 column 3");
  EXPECT_EQ(json::to_text(rec::Path::relay), R"("relay")");
}

TEST(JsonRecord, NullNamedUnitValueOnRequest) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"shot":null})", "invalid type: unit value, expected string or map"},
      {R"({"shot":{"always":null}})", "ok"},
      {R"({"totpRequired":null})", "invalid type: unit value, expected a boolean"},
      {R"({"count":null})", "invalid type: unit value, expected u32"},
      {R"({"ticket_key":[[null,2,3,4,5,6,7,8],[]]})", "invalid type: unit value, expected u8"},
      {"null", "invalid type: unit value, expected struct Kinds"},
      {R"({"count":1.5})", "invalid type: floating point `1.5`, expected u32"},
  };
  for (const auto& c : cases) {
    auto r = json::from_value<Kinds>(*json::parse(c.text), json::NullName::unit_value);
    EXPECT_EQ(r ? "ok" : r.error().message(), c.error) << c.text;
  }
  EXPECT_EQ(json::from_value<rec::Action>(nullptr, json::NullName::unit_value).error().message(),
            "invalid type: unit value, expected internally tagged enum Action");
  // The default is unchanged.
  EXPECT_EQ(value_error<Kinds>(R"({"count":null})"), "invalid type: null, expected u32");
}

TEST(JsonRecord, AliasesMapsAndFreeValues) {
  auto k = json::from_text<Kinds>(R"({"totp_required":false,"labels":{"b":"1","a":"2","b":"3"},"extra":{"z":[1]}})");
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_FALSE(k->flag);
  EXPECT_EQ(k->labels, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
  EXPECT_EQ(json::compact_text(k->extra), R"({"z":[1]})");
  EXPECT_EQ(text_error<Kinds>(R"({"totpRequired":true,"totp_required":true})"),
            "duplicate field `totpRequired` at line 1 column 36");
  EXPECT_EQ(value_error<Kinds>(R"({"totpRequired":true,"totp_required":true})"), "duplicate field `totpRequired`");
  EXPECT_EQ(text_error<Kinds>(R"({"labels":{"a":1}})"), "invalid type: integer `1`, expected a string at line 1 column 16");
  EXPECT_EQ(text_error<Kinds>(R"({"labels":[]})"), "invalid type: sequence, expected a map at line 1 column 10");
}

TEST(JsonRecord, WritingDirectlyAndAsValue) {
  Block b{"1", "k", "v", std::nullopt, "d\n", "s", false};
  EXPECT_EQ(json::to_text(b), R"({"id":"1","key":"k","viewer_pk":"v","account":null,"device":"d\n","since":"s","reported":false})");
  EXPECT_EQ(json::compact_text(json::to_value(b)),
            R"({"account":null,"device":"d\n","id":"1","key":"k","reported":false,"since":"s","viewer_pk":"v"})");
  EXPECT_EQ(json::to_text(std::vector<Block>{}), "[]");

  Kinds k;
  std::string text = json::to_text(k);
  EXPECT_EQ(text.find("names"), std::string::npos);  // left out when none
  k.names = std::vector<std::string>{};
  EXPECT_NE(json::to_text(k, json::Style::pretty).find("  \"names\": [],\n"), std::string::npos);
  EXPECT_NE(json::to_text(k).find(R"("totpRequired":true)"), std::string::npos);
}

TEST(JsonRecord, TaggedUnion) {
  using rec::Action;
  auto read = [](std::string_view text) -> std::string {
    auto v = json::parse(text);
    auto a = json::from_value<Action>(*v);
    if (!a) return a.error().message();
    return json::to_text(*a);
  };
  struct Case {
    const char* text;
    const char* result;
  } cases[] = {
      {R"({"region":[0,0,10,10],"action":"zoom","text":"x"})", R"({"action":"zoom","region":[0,0,10,10],"max_side":null})"},
      {R"(["zoom",[0,0,10,10],7])", R"({"action":"zoom","region":[0,0,10,10],"max_side":7})"},
      {R"(["cursor_position"])", R"({"action":"cursor_position"})"},
      {R"({"action":"cursor_position","x":1})", R"({"action":"cursor_position"})"},
      {R"({"action":"wait","duration":2})", R"({"action":"wait","duration":2.0})"},
      {R"(["zoom",[0,0,10,10]])", "invalid length 1, expected struct variant Action::Zoom with 2 elements"},
      {R"(["wait",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["zoom",[0,0,1,1],null,3])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"action":"zoom"})", "missing field `region`"},
      {"[]", "missing field `action`"},
      {"{}", "missing field `action`"},
      {R"("zoom")", "invalid type: string \"zoom\", expected internally tagged enum Action"},
      {R"({"action":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"action":"Zoom"})", "unknown variant `Zoom`, expected one of `zoom`, `cursor_position`, `wait`"},
      {R"({"action":"zoom","region":[0,0,1.0,1]})", "invalid type: floating point `1.0`, expected i64"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.result) << c.text;
  EXPECT_EQ(json::compact_text(json::to_value(Action{rec::Wait{1.5}})), R"({"action":"wait","duration":1.5})");
  auto t = json::from_text<Action>(R"( {"action":"zoom"} )");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "missing field `region` at line 1 column 18");
}
