#include <gtest/gtest.h>

#include "quil/records/host/store_records.h"

using namespace quil::host;

namespace {

template <typename R>
std::string error_of(const R& r) {
  return r ? "ok" : r.error().message();
}

const char* kPair = R"({"id":"1","key":"k","viewer_pk":"v","secret":"s","name":"n","device":"d","since":"t"})";
const char* kRights = R"({"input":true,"clipboard":false,"files":true})";

std::string grant(std::string_view extra = "") {
  return std::string(R"({"owner":"o","host_key":"h","client_key":"c","rights":)") + kRights +
         R"(,"revision":3,"enabled":true)" + std::string(extra) + "}";
}

}  // namespace

TEST(StoreSettings, DefaultsAndNulls) {
  auto s = settings_from_json_text(R"({"accept_requests": true})");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->accept_requests);
  EXPECT_TRUE(s->known_viewers.empty());
  EXPECT_FALSE(s->address_mode);
  EXPECT_TRUE(s->allow_agents);

  s = settings_from_json_text("[false]");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->accept_requests);
  EXPECT_TRUE(s->allow_agents);

  s = settings_from_json_text(R"({"accept_requests":true,"address_mode":null,"extra":{"a":[{"b":[[[]]]}]}})");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->address_mode);

  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"accept_requests":true,"allow_agents":null})",
       "invalid type: null, expected a boolean at line 1 column 43"},
      {R"({"accept_requests":true,"known_viewers":null})",
       "invalid type: null, expected a sequence at line 1 column 44"},
      {R"({"known_viewers":[]})", "missing field `accept_requests` at line 1 column 20"},
      {"[]", "invalid length 0, expected struct Settings with 4 elements at line 1 column 2"},
      {R"([true,[],null,true,1])", "trailing characters at line 1 column 20"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{\"accept_requests\":true}", "expected value at line 1 column 1"},
      {"{\"accept_requests\":true}\n \r\n", "ok"},
      {"{\"accept_requests\":true}\nx", "trailing characters at line 2 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(settings_from_json_text(c.text)), c.error) << c.text;
}

TEST(StoreSettings, WrittenWithoutAnAbsentMode) {
  Settings s;
  s.accept_requests = true;
  EXPECT_EQ(settings_to_json_text(s), R"({"accept_requests":true,"known_viewers":[],"allow_agents":true})");
  s.address_mode = "fixed";
  s.allow_agents = false;
  EXPECT_EQ(settings_to_json_text(s),
            R"({"accept_requests":true,"known_viewers":[],"address_mode":"fixed","allow_agents":false})");
  auto back = settings_from_json_text(settings_to_json_text(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->address_mode, "fixed");
}

TEST(StorePairs, RequiredTextsAndForms) {
  auto pairs = pair_records_from_json_text(std::string("[") + kPair + "]");
  ASSERT_TRUE(pairs);
  EXPECT_EQ(pairs->at(0).since, "t");
  pairs = pair_records_from_json_text(R"([{"id":"1","key":"k","viewer_pk":"v","secret":"s","name":"n","device":"d","since":"t","note":5}])");
  ASSERT_TRUE(pairs);
  EXPECT_EQ(pairs->size(), 1u);

  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"[]", "ok"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([{"id":"1","key":"k","viewer_pk":"v","secret":"s","name":"n","device":"d"}])",
       "missing field `since` at line 1 column 74"},
      {R"([["1","k","v","s","n","d","t","x"]])", "trailing characters at line 1 column 31"},
      {R"([["1","k","v","s","n","d"]])", "invalid length 6, expected struct Pair with 7 elements at line 1 column 26"},
      {R"([{"id":"1","id":"1"}])", "duplicate field `id` at line 1 column 15"},
      {R"([5])", "invalid type: integer `5`, expected struct Pair at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(pair_records_from_json_text(c.text)), c.error) << c.text;
}

TEST(StoreBlocks, OptionalAccountAndReported) {
  auto b = block_records_from_json_text(R"([["1","k","v",null,"d","s"],{"id":"2","key":"k","viewer_pk":"v","device":"d","since":"s","x":[]}])");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->at(0).account);
  EXPECT_FALSE(b->at(1).reported);
  EXPECT_EQ(error_of(block_records_from_json_text(R"([["1","k","v"]])")),
            "invalid length 4, expected struct Block with 7 elements at line 1 column 14");
  EXPECT_EQ(json::to_text(b->at(0)),
            R"({"id":"1","key":"k","viewer_pk":"v","account":null,"device":"d","since":"s","reported":false})");
}

TEST(StoreGrants, RefusedMembersAndLenientPolicy) {
  auto g = grants_from_json_text(R"({"version":1,"entries":[)" + grant() + "]}");
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->entries.at(0).revision, 3u);
  EXPECT_TRUE(g->entries.at(0).name.empty());
  EXPECT_FALSE(g->policy_revision);

  auto arr = grants_from_json_text(R"({"version":1,"entries":[["o","h","c",[true,true,false],4,false]]})");
  ASSERT_TRUE(arr) << arr.error().message();
  EXPECT_EQ(arr->entries.at(0).since, "");
  EXPECT_FALSE(arr->entries.at(0).rights.files);

  struct Lenient {
    const char* member;
    std::optional<uint64_t> revision;
    const char* updated_at;
  } lenient[] = {
      {R"("policy_revision":"7")", std::nullopt, ""},
      {R"("policy_revision":7)", 7, ""},
      {R"("policy_revision":-7)", std::nullopt, ""},
      {R"("policy_revision":7.0)", std::nullopt, ""},
      {R"("policy_revision":{"a":[null]})", std::nullopt, ""},
      {R"("policy_updated_at":5)", std::nullopt, ""},
      {R"("policy_updated_at":"2026-01-01T00:00:00Z")", std::nullopt, "2026-01-01T00:00:00Z"},
  };
  for (const auto& c : lenient) {
    auto r = grants_from_json_text(std::string(R"({"version":1,"entries":[],)") + c.member + "}");
    ASSERT_TRUE(r) << c.member << r.error().message();
    EXPECT_EQ(r->policy_revision, c.revision) << c.member;
    EXPECT_EQ(r->policy_updated_at, c.updated_at) << c.member;
  }

  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {R"({"version":1,"entries":[],"policy_revision":[1,})", "expected value at line 1 column 48"},
      {R"({"version":4294967296,"entries":[]})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"version":1,"entries":[],"extra":1})",
       "unknown field `extra`, expected one of `version`, `entries`, `policy_revision`, `policy_updated_at` at line 1 column 33"},
      {R"({"version":1,"entries":[)" + grant(R"(,"revision":1.0)") + "]}",
       "duplicate field `revision` at line 1 column 162"},
      {R"({"version":1,"entries":[["o","h","c",[true,true,false],1.0,true]]})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 58"},
      {R"({"version":1,"entries":[["o","h","c",[true,true,false],-1,true]]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 57"},
      {R"({"version":1,"entries":[["o","h","c",{"input":true,"view":true},1,true]]})",
       "unknown field `view`, expected one of `input`, `clipboard`, `files` at line 1 column 57"},
      {R"({"version":1,"entries":[["o","h","c",[true,true],1,true]]})",
       "invalid length 2, expected struct Rights with 3 elements at line 1 column 48"},
      {R"({"version":1,"entries":[["o","h","c",[true,true,true],1,true,null]]})",
       "invalid type: null, expected a string at line 1 column 65"},
      {R"({"version":1,"entries":[["o","h","c",[true,true,true],1]]})",
       "invalid length 5, expected struct Grant with 9 elements at line 1 column 56"},
      {R"({"version":1})", "missing field `entries` at line 1 column 13"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(grants_from_json_text(c.text)), c.error) << c.text;
}

TEST(StoreBindings, KindTagAndMap) {
  const char* ok = R"({"version":1,"entries":[{"kind":"owner-discovery-v1","account_id":"a","host_key":"h","secret":"s"},)"
                   R"({"kind":{"owner-discovery-v1":null},"account_id":"b","host_key":"h","secret":"s"}],)"
                   R"("active_by_host":{"h":"a","h":"b"}})";
  auto b = bindings_from_json_text(ok);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->entries.size(), 2u);
  EXPECT_EQ(b->active_by_host.at("h"), "b");

  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"version":1,"entries":[{"kind":"owner-discovery-v2"}]})",
       "unknown variant `owner-discovery-v2`, expected `owner-discovery-v1` at line 1 column 52"},
      {R"({"version":1,"entries":[{"kind":{"owner-discovery-v1":1}}]})",
       "invalid type: integer `1`, expected unit at line 1 column 55"},
      {R"({"version":1,"entries":[{"kind":{"owner-discovery-v1":null,"x":1}}]})", "expected value at line 1 column 58"},
      {R"({"version":1,"entries":[{"kind":5}]})", "expected value at line 1 column 33"},
      {R"({"version":1,"entries":[{"kind":"owner-discovery-v1","extra":1}]})",
       "unknown field `extra`, expected one of `kind`, `account_id`, `host_key`, `secret` at line 1 column 60"},
      {R"({"version":1,"entries":[],"active_by_host":{"h":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 49"},
      {R"({"version":4294967296,"entries":[]})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"([1])", "invalid length 1, expected struct Bindings with 3 elements at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(bindings_from_json_text(c.text)), c.error) << c.text;
}

TEST(StoreTicketKeys, ArraysOfTwoArrays) {
  std::vector<TicketKey> keys(1);
  keys[0].first = {1, 2, 3, 4, 5, 6, 7, 8};
  keys[0].second[31] = 255;
  const std::string text = ticket_keys_write_json(keys);
  std::string expected = "[[[1,2,3,4,5,6,7,8],[";
  for (int i = 0; i < 31; ++i) expected += "0,";
  EXPECT_EQ(text, expected + "255]]]");
  auto back = ticket_keys_from_json_text(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, keys);
  EXPECT_EQ(ticket_keys_write_json({}), "[]");

  std::string short_key = "[[[1,2,3,4,5,6,7,8],[";
  for (int i = 0; i < 31; ++i) short_key += (i ? "," : "") + std::string("0");
  short_key += "]]]";
  EXPECT_EQ(error_of(ticket_keys_from_json_text(short_key)),
            "invalid length 31, expected an array of length 32 at line 1 column 83");
  EXPECT_EQ(error_of(ticket_keys_from_json_text("[[[1,2,3,4,5,6,7,256],[]]]")),
            "invalid value: integer `256`, expected u8 at line 1 column 20");
  EXPECT_EQ(error_of(ticket_keys_from_json_text("[[[1,2,3,4,5,6,7,8]]]")),
            "invalid length 1, expected a tuple of size 2 at line 1 column 20");
  EXPECT_EQ(error_of(ticket_keys_from_json_text("[{}]")), "invalid type: map, expected a tuple of size 2 at line 1 column 1");
}

TEST(StorePipeLine, GenericValue) {
  auto v = worker_json_parse_value(R"({"t":"hello","n":1,"t":"set_accept"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("t")->as_string(), "set_accept");
  EXPECT_TRUE(worker_json_parse_value(std::string(127, '[') + std::string(127, ']')));
  EXPECT_EQ(error_of(worker_json_parse_value(std::string(128, '[') + std::string(128, ']'))),
            "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(error_of(worker_json_parse_value(std::string(R"({"a":1} )") + "\n")), "ok");
}
