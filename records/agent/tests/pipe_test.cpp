// The agent pipe's lines: written, read back, sorted by their keys, and refused.
#include <gtest/gtest.h>

#include "quil/records/agent/pipe.h"

namespace json = quil::json;
using namespace quil::agent;

namespace {

template <typename T>
std::string error_of(std::string_view text) {
  auto r = json::from_value<T>(*json::parse(text));
  return r ? "ok" : r.error().message();
}

}  // namespace

TEST(AgentPipe, Writing) {
  EXPECT_EQ(json::to_text(Hello{1, "0.1.0"}), R"({"quilmar":1,"version":"0.1.0"})");
  CallLine call{7, "act", *json::parse(R"({"b":1,"a":"x\ny"})"), {"claude", "1.2", std::nullopt}, std::nullopt};
  EXPECT_EQ(json::to_text(call),
            R"({"id":7,"call":"act","args":{"a":"x\ny","b":1},"client":{"name":"claude","version":"1.2"},"progress":null})");
  call.client.cwd = "/home/u";
  call.progress = json::Value("tok");
  EXPECT_EQ(json::to_text(call), R"({"id":7,"call":"act","args":{"a":"x\ny","b":1},)"
                                 R"("client":{"name":"claude","version":"1.2","cwd":"/home/u"},"progress":"tok"})");
  EXPECT_EQ(json::to_text(ProgressLine{json::Value(5), 2, std::nullopt, "step"}),
            R"({"progress":5,"done":2,"total":null,"message":"step"})");
  EXPECT_EQ(json::to_text(ResultLine{7, nullptr}), R"({"id":7,"result":null})");
  EXPECT_EQ(cancel_line_text(18446744073709551615u), R"({"cancel":18446744073709551615})");
  EXPECT_EQ(error_line_text(), R"({"error":"not a call"})");
}

TEST(AgentPipe, BridgeSortsTheDesktopsLines) {
  auto hello = reply_line_read(R"({"version":"9","quilmar":4294967295,"x":[1]})");
  ASSERT_TRUE(hello);
  EXPECT_EQ(std::get<Hello>(*hello), (Hello{4294967295u, "9"}));
  EXPECT_FALSE(reply_line_read(R"({"quilmar":4294967296,"version":"9"})"));
  EXPECT_FALSE(reply_line_read(R"({"quilmar":null,"id":1,"result":2})"));  // a Hello by its keys, unreadable

  auto progress = reply_line_read(R"({"progress":{"t":[1]},"done":3,"message":"m"})");
  ASSERT_TRUE(progress);
  EXPECT_EQ(std::get<ProgressLine>(*progress), (ProgressLine{*json::parse(R"({"t":[1]})"), 3, std::nullopt, "m"}));
  EXPECT_FALSE(reply_line_read(R"({"progress":1,"done":3})"));  // no message

  auto result = reply_line_read(R"([7,{"content":[]}])");
  ASSERT_TRUE(result);
  EXPECT_EQ(std::get<ResultLine>(*result).id, 7u);
  EXPECT_TRUE(reply_line_read(R"({"id":1,"result":null})"));
  EXPECT_FALSE(reply_line_read(R"({"id":1})"));
  EXPECT_FALSE(reply_line_read("not json"));
  EXPECT_FALSE(reply_line_read(R"(["quilmar",1])"));  // an array is always a ResultLine

  // Whatever the desktop writes is sorted back to what it was.
  const ProgressLine p{json::Value("tok"), 1, 10, "m"};
  EXPECT_EQ(std::get<ProgressLine>(*reply_line_read(json::to_text(p))), p);
  const ResultLine r{3, *json::parse(R"({"isError":false})")};
  EXPECT_EQ(std::get<ResultLine>(*reply_line_read(json::to_text(r))), r);
  const Hello h{1, "v"};
  EXPECT_EQ(std::get<Hello>(*reply_line_read(json::to_text(h))), h);
}

TEST(AgentPipe, DesktopSortsTheBridgesLines) {
  auto cancel = call_line_deserialize(R"({"cancel":7,"id":"junk"})");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(std::get<CancelLine>(*cancel).id, 7u);
  EXPECT_FALSE(call_line_deserialize(R"({"cancel":-1})"));  // not a cancel, and no call either

  auto call = call_line_deserialize(R"({"ID":3,"id":0,"call":"act","args":null,"client":{"name":"n","version":"v","x":1}})");
  ASSERT_TRUE(call);
  const CallLine& c = std::get<CallLine>(*call);
  EXPECT_EQ(c.id, 0u);
  EXPECT_TRUE(c.args.is_null());
  EXPECT_EQ(c.client, (ClientLine{"n", "v", std::nullopt}));
  EXPECT_FALSE(c.progress);

  auto arr = call_line_deserialize(R"([18446744073709551615,"act",{},["n","v"],"tok"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(std::get<CallLine>(*arr).id, 18446744073709551615u);
  EXPECT_EQ(*std::get<CallLine>(*arr).progress, json::Value("tok"));

  const CallLine written{9, "close_session", *json::parse(R"({"session":"s"})"), {"n", "v", "/w"}, json::Value(3)};
  EXPECT_EQ(std::get<CallLine>(*call_line_deserialize(json::to_text(written))), written);
  EXPECT_FALSE(call_line_deserialize("{"));
}

TEST(AgentPipe, ReadingRefusals) {
  const std::string client = R"("client":{"name":"n","version":"v"})";
  struct Case {
    std::string text;
    const char* error;
  } calls[] = {
      {R"({"id":1,"call":"act","args":{},)" + client + "}", "ok"},
      {R"({"id":1,"call":"act","args":{},"progress":null,)" + client + "}", "ok"},
      {R"({"id":1,"call":"act",)" + client + "}", "missing field `args`"},
      {R"({"args":{},)" + client + "}", "missing field `id`"},
      {R"({"id":1,"call":"act","args":{}})", "missing field `client`"},
      {R"({"id":-1,"call":"act","args":{},)" + client + "}", "invalid value: integer `-1`, expected u64"},
      {R"({"id":1.5,"call":"act","args":{},)" + client + "}", "invalid type: floating point `1.5`, expected u64"},
      {R"({"id":2.0,"call":"act","args":{},)" + client + "}", "invalid type: floating point `2.0`, expected u64"},
      {R"({"id":18446744073709551616,"call":"act","args":{},)" + client + "}",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"id":1,"call":5,"args":{},)" + client + "}", "invalid type: integer `5`, expected a string"},
      {R"([1,"act",{},["n","v"]])", "invalid length 4, expected struct CallLine with 5 elements"},
      {R"([1,"act",{},["n","v"],null,6])", "invalid length 6, expected fewer elements in array"},
      {R"("x")", R"(invalid type: string "x", expected struct CallLine)"},
      {R"({"id":1,"call":"a","args":{},"client":["n","v","c",4]})", "invalid length 4, expected fewer elements in array"},
      {R"({"id":1,"call":"a","args":{},"client":["n"]})", "invalid length 1, expected struct ClientLine with 3 elements"},
      {R"({"id":1,"call":"a","args":{},"client":{"name":"n","version":"v","cwd":5}})",
       "invalid type: integer `5`, expected a string"},
      {R"({"id":1,"call":"a","args":{},"client":5})", "invalid type: integer `5`, expected struct ClientLine"},
  };
  for (const auto& c : calls) EXPECT_EQ(error_of<CallLine>(c.text), c.error) << c.text;

  EXPECT_EQ(error_of<Hello>("[1]"), "invalid length 1, expected struct Hello with 2 elements");
  EXPECT_EQ(error_of<Hello>("true"), "invalid type: boolean `true`, expected struct Hello");
  EXPECT_EQ(error_of<ProgressLine>(R"(["t",1,null])"), "invalid length 3, expected struct ProgressLine with 4 elements");
  EXPECT_EQ(error_of<ProgressLine>(R"({"progress":"t","done":1,"total":null})"), "missing field `message`");
  EXPECT_EQ(error_of<ResultLine>("[1]"), "invalid length 1, expected struct ResultLine with 2 elements");
  EXPECT_EQ(error_of<ResultLine>(R"({"id":1})"), "missing field `result`");
}
