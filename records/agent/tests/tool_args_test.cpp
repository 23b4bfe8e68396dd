// Tool arguments: each value either reads into its record or gives the exact refusal text.
#include <gtest/gtest.h>

#include "quil/records/agent/tool_args.h"

namespace json = quil::json;
using namespace quil::agent;

namespace {

json::Value parse(std::string_view text) { return *json::parse(text); }

// The refusal's message, or "ok"; checks the refusal result's shape on the way.
template <typename T>
std::string refusal(tl::expected<T, json::Value> (*parse_fn)(const json::Value&), std::string_view text) {
  const json::Value args = parse(text);
  auto r = parse_fn(args);
  if (r) return "ok";
  const json::Value& res = r.error();
  EXPECT_TRUE(res.find("isError")->as_bool());
  const std::string& message = res.find("structuredContent")->find("message")->as_string();
  EXPECT_EQ(res.find("structuredContent")->find("error")->as_string(), "bad_request");
  EXPECT_EQ(res.find("content")->as_array()[0].find("text")->as_string(), "bad_request: " + message);
  return message;
}

struct Case {
  const char* args;
  const char* result;
};

}  // namespace

TEST(ToolArgs, Act) {
  const Case cases[] = {
      {"{}", "missing field `session`"},
      {R"({"session":"s"})", "missing field `actions`"},
      {R"({"session":5})", "invalid type: integer `5`, expected a string"},
      {R"({"session":null,"actions":[]})", "invalid type: unit value, expected a string"},
      {R"({"actions":7,"screenshot":"x"})", "invalid type: integer `7`, expected a sequence"},
      {R"({"session":"s","actions":[],"screenshot":"Always"})",
       "unknown variant `Always`, expected one of `auto`, `always`, `never`"},
      {R"({"session":"s","actions":[],"screenshot":null})", "invalid type: unit value, expected string or map"},
      {R"({"session":"s","actions":[],"screenshot":{"never":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"session":"s","actions":[],"screenshot":{"never":{}}})", "invalid type: map, expected unit"},
      {R"({"session":"s","actions":[],"screenshot":{"always":null,"never":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"session":"s","actions":[],"screenshot":{}})", "invalid value: map, expected map with a single key"},
      {R"({"session":"s","actions":[{"action":"zoom"}]})", "missing field `region`"},
      {R"({"session":"s","actions":["screenshot"]})",
       R"(invalid type: string "screenshot", expected internally tagged enum Action)"},
      {R"(["s1"])", "invalid length 1, expected struct ActArgs with 3 elements"},
      {R"(["s1",[],"never",4])", "invalid length 4, expected fewer elements in array"},
      {R"("s1")", R"(invalid type: string "s1", expected struct ActArgs)"},
      {"null", "invalid type: unit value, expected struct ActArgs"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(act_args_parse, c.args), c.result) << c.args;

  EXPECT_EQ(act_args_parse(parse(R"(["s1",[]])")).value(), (ActArgs{"s1", {}, ShotMode::auto_}));
  EXPECT_EQ(act_args_parse(parse(R"(["s1",[],"never"])"))->screenshot, ShotMode::never);
  EXPECT_EQ(act_args_parse(parse(R"({"session":"s","actions":[],"screenshot":{"never":null}})"))->screenshot,
            ShotMode::never);
  auto full = act_args_parse(parse(R"({"timeout":5,"session":"s","actions":[{"action":"left_click","ref":3},)"
                                   R"(["wait",1.5]],"screenshot":"always"})"));
  ASSERT_TRUE(full);
  ASSERT_EQ(full->actions.size(), 2u);
  EXPECT_EQ(std::get<LeftClick>(full->actions[0]).ref, 3u);
  EXPECT_EQ(std::get<Wait>(full->actions[1]).duration, 1.5);
  EXPECT_EQ(full->screenshot, ShotMode::always);
  EXPECT_EQ(shot_mode_deserialize(json::Value("never")).value(), ShotMode::never);
}

TEST(ToolArgs, OpenAndClose) {
  const Case open[] = {
      {R"({"computer":"c"})", "ok"},
      {R"({"relay":null,"computer":"c"})", "invalid type: unit value, expected a boolean"},
      {R"({"computer":"c","relay":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"computer":"c","relay":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"relay":true})", "missing field `computer`"},
      {"[]", "invalid length 0, expected struct OpenArgs with 2 elements"},
      {R"(["c",true,1])", "invalid length 3, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct OpenArgs"},
  };
  for (const auto& c : open) EXPECT_EQ(refusal(open_args_parse, c.args), c.result) << c.args;
  EXPECT_EQ(open_args_parse(parse(R"({"computer":"c"})")).value(), (OpenArgs{"c", false}));
  EXPECT_EQ(open_args_parse(parse(R"(["Office PC",true])")).value(), (OpenArgs{"Office PC", true}));

  const Case close[] = {
      {R"({"session":"s","x":{"y":[1,{}]}})", "ok"},
      {R"({"Session":"s"})", "missing field `session`"},
      {R"("s")", R"(invalid type: string "s", expected struct SessionArg)"},
      {R"(["s","t"])", "invalid length 2, expected fewer elements in array"},
      {"[]", "invalid length 0, expected struct SessionArg with 1 element"},
  };
  for (const auto& c : close) EXPECT_EQ(refusal(session_arg_parse, c.args), c.result) << c.args;
  EXPECT_EQ(session_arg_parse(parse(R"(["s"])"))->session, "s");
}

TEST(ToolArgs, Files) {
  const Case upload[] = {
      {R"({"session":"s","drop_at":[10,20.5]})", "invalid type: floating point `20.5`, expected i64"},
      {R"({"session":"s","drop_at":[10.0,4]})", "invalid type: floating point `10.0`, expected i64"},
      {R"({"session":"s","drop_at":[10]})", "invalid length 1, expected an array of length 2"},
      {R"({"session":"s","drop_at":[1,2,3]})", "invalid length 3, expected fewer elements in array"},
      {R"({"session":"s","drop_at":"1,2"})", R"(invalid type: string "1,2", expected an array of length 2)"},
      {R"({"session":"s","drop_at":[1,9223372036854775808]})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"session":"s","paths":["a",5]})", "invalid type: integer `5`, expected a string"},
      {R"({"session":"s","paths":"a"})", R"(invalid type: string "a", expected a sequence)"},
      {R"({"session":"s","cancel":null})", "invalid type: unit value, expected a boolean"},
      {R"(["s",null,null])", "invalid length 3, expected struct UploadArgs with 5 elements"},
      {R"(["s",null,null,null,false,1])", "invalid length 6, expected fewer elements in array"},
  };
  for (const auto& c : upload) EXPECT_EQ(refusal(upload_args_parse, c.args), c.result) << c.args;
  const UploadArgs bare{"s", std::nullopt, std::nullopt, std::nullopt, false};
  EXPECT_EQ(upload_args_parse(parse(R"({"session":"s"})")).value(), bare);
  EXPECT_EQ(upload_args_parse(parse(R"({"session":"s","paths":null,"drop_at":null,"transfer":null})")).value(), bare);
  EXPECT_EQ(upload_args_parse(parse(R"(["s",null,null,null])")).value(), bare);
  EXPECT_EQ(upload_args_parse(parse(R"({"session":"s","paths":[],"drop_at":[-5,3],"transfer":"t","cancel":true})"))
                .value(),
            (UploadArgs{"s", std::vector<std::string>{}, Point{-5, 3}, "t", true}));

  const Case download[] = {
      {R"({"session":"s","cancel":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"session":"s","to":5})", "invalid type: integer `5`, expected a string"},
      {R"(["s","folder"])", "invalid length 2, expected struct DownloadArgs with 4 elements"},
  };
  for (const auto& c : download) EXPECT_EQ(refusal(download_args_parse, c.args), c.result) << c.args;
  EXPECT_EQ(download_args_parse(parse(R"({"session":"s","to":null})")).value(),
            (DownloadArgs{"s", std::nullopt, std::nullopt, false}));
  EXPECT_EQ(download_args_parse(parse(R"(["s","folder",null])")).value(),
            (DownloadArgs{"s", "folder", std::nullopt, false}));
}

TEST(ToolArgs, CatalogEntries) {
  auto two = catalog_entries_read(parse(R"([{"id":"1","name":"A","os":"windows","x":1},["2","B","macos"]])"));
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::vector<CatalogEntry>{{"1", "A", "windows"}, {"2", "B", "macos"}}));
  EXPECT_EQ(catalog_entries_read(parse(R"([{"id":1,"name":"A","os":"w"}])")).error().message(),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(catalog_entries_read(parse(R"([{"id":"1","name":"A"}])")).error().message(), "missing field `os`");
  EXPECT_EQ(catalog_entries_read(parse(R"({"id":"1"})")).error().message(), "invalid type: map, expected a sequence");
}
