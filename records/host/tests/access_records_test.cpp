#include "quil/records/host/access_records.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_lines.h"

namespace quil::host {
namespace {

using test::key_text;
using test::numbers;

json::Value value(const std::string& text) {
  auto v = worker_json_parse_value(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(AccessRecords, BlockEntryForms) {
  struct Case {
    const char* text;
    bool reads;
    bool has_account;
    bool reported;
  };
  const Case cases[] = {
      {R"({"id":"i","key":"k","viewer_pk":"v","device":"d","since":"s","note":{"x":[1]}})", true, false, false},
      {R"({"id":"i","key":"k","viewer_pk":"v","account":null,"device":"d","since":"s"})", true, false, false},
      {R"({"id":"i","key":"k","viewer_pk":"v","account":"a","device":"d","since":"s","reported":true})", true, true,
       true},
      {R"({"id":"i","key":"k","viewer_pk":"v","device":"d","since":"s","reported":0})", false, false, false},
      {R"({"id":"i","key":"k","viewer_pk":"v","device":"d"})", false, false, false},
      {R"(["i","k","v","a","d","s",true])", true, true, true},
      {R"(["i","k","v",null,"d","s"])", true, false, false},
      {R"(["i","k","v"])", false, false, false},
      {R"(["i","k","v",null,"d","s",false,1])", false, false, false},
      {R"("block")", false, false, false},
  };
  for (const Case& c : cases) {
    auto b = block_from_value(value(c.text));
    ASSERT_EQ(bool(b), c.reads) << c.text;
    if (!b) continue;
    EXPECT_EQ(b->account.has_value(), c.has_account) << c.text;
    EXPECT_EQ(b->reported, c.reported) << c.text;
  }
  EXPECT_EQ(block_from_value(value(R"(["i","k","v"])")).error().message(),
            "invalid length 4, expected struct Block with 7 elements");
}

TEST(AccessRecords, TicketKeyShapesAndBytes) {
  struct Case {
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {"[]", true},
      {"[[" + numbers(8, 255) + "," + numbers(32, 0) + "]]", true},
      {"[[" + numbers(7) + "," + numbers(32) + "]]", false},
      {"[[" + numbers(9) + "," + numbers(32) + "]]", false},
      {"[[" + numbers(8) + "," + numbers(31) + "]]", false},
      {"[[" + numbers(8) + "," + numbers(33) + "]]", false},
      {"[[" + numbers(8) + "," + numbers(32) + "," + numbers(1) + "]]", false},
      {"[[" + numbers(8) + "]]", false},
      {"[[" + numbers(8, 256) + "," + numbers(32) + "]]", false},
      {"[[" + numbers(8, -1) + "," + numbers(32) + "]]", false},
      {R"([{"id":)" + numbers(8) + R"(,"key":)" + numbers(32) + "}]", false},
      {R"({"keys":[]})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(bool(ticket_keys_from_json_array(value(c.text))), c.reads) << c.text;

  auto keys = ticket_keys_from_json_array(value("[[[1,2,3,4,5,6,7,8]," + numbers(32, 9) + "]]"));
  ASSERT_TRUE(keys);
  EXPECT_EQ((*keys)[0].first[7], 8);
  EXPECT_EQ((*keys)[0].second[0], 9);
}

TEST(AccessRecords, CountsAndTheirRefusals) {
  const std::string head = R"({"t":"set_device_grant","command_id":"c","connection_generation":1,)"
                           R"("expected_account":"a","id":"g","enabled":true,"perms":[],"revision":)";
  struct Case {
    const char* revision;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {"0", nullptr},
      {"18446744073709551615", nullptr},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"1.0", "invalid type: floating point `1.0`, expected u64"},
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"\"1\"", "invalid type: string \"1\", expected u64"},
  };
  for (const Case& c : cases) {
    auto r = request_set_device_grant_from_value(value(head + c.revision + "}"));
    if (!c.error) {
      EXPECT_TRUE(r) << c.revision;
    } else {
      ASSERT_FALSE(r) << c.revision;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  auto extra = request_set_device_grant_from_value(value(head + R"(0,"note":"x"})"));
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().message(),
            "unknown field `note`, expected one of `t`, `command_id`, `connection_generation`, "
            "`expected_account`, `id`, `revision`, `enabled`, `perms`");
  auto missing = request_set_device_grant_from_value(
      value(R"({"t":"set_device_grant","command_id":"c","connection_generation":1})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `expected_account`");
}

TEST(AccessRecords, OwnerBindingFloors) {
  const std::string head = R"({"t":"owner_binding","command_id":"c","connection_generation":1,"account_id":"a")";
  auto absent = request_owner_binding_from_value(value(head + "}"));
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->access_floors.empty());
  EXPECT_FALSE(request_owner_binding_from_value(value(head + R"(,"access_floors":null})")));
  EXPECT_FALSE(request_owner_binding_from_value(value(head + R"(,"access_floors":{"K":1.0}})")));
  // Names are kept as given; their form is the parser's check.
  auto kept = request_owner_binding_from_value(value(head + R"(,"access_floors":{"Key":1,"key":2}})"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->access_floors.size(), 2u);
}

TEST(AccessRecords, ChecksAfterReading) {
  EXPECT_TRUE(account_id_valid("Az09_-"));
  EXPECT_TRUE(account_id_valid(std::string(128, 'a')));
  for (const std::string& bad : {std::string(), std::string(129, 'a'), std::string("a b"), std::string("ä")})
    EXPECT_FALSE(account_id_valid(bad)) << bad;

  EXPECT_TRUE(grant_id_key("g-" + key_text('0')));
  EXPECT_FALSE(grant_id_key("G-" + key_text('0')));
  EXPECT_FALSE(grant_id_key("g-" + key_text('F')));
  EXPECT_FALSE(grant_id_key("g-" + key_text('0').substr(1)));

  std::vector<TicketKey> keys(32);
  for (size_t i = 0; i < keys.size(); ++i) keys[i].first[0] = static_cast<uint8_t>(i);
  EXPECT_TRUE(ticket_keys_valid(keys));
  keys[5].first = keys[6].first;
  EXPECT_FALSE(ticket_keys_valid(keys));
  keys[5].first[1] = 1;
  keys.emplace_back();
  keys.back().first[2] = 2;
  EXPECT_FALSE(ticket_keys_valid(keys));  // 33 keys
}

TEST(AccessRecords, DeviceGrantSummariesAsValues) {
  std::vector<DeviceGrantSummary> s(2);
  s[0] = {"g-" + key_text('1'), "Ann", "Laptop", "2026-01-02T03:04:05Z", 3, true, Rights{true, false, true}};
  s[1] = {"g-" + key_text('2'), "Bo", "Phone", "", 1, false, Rights{}};
  json::Array out{json::Value("before")};
  device_grant_to_json(std::move(s), out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(json::compact_text(out[1]), R"({"device":"Laptop","enabled":true,"id":"g-)" + key_text('1') +
                                            R"(","name":"Ann","perms":["view","input","clipboard","files"],)"
                                            R"("revision":3,"since":"2026-01-02T03:04:05Z"})");
  EXPECT_EQ(out[2].find("perms")->as_array().size(), 1u);

  EXPECT_EQ(device_rights_names(Rights{false, true, false}), (std::vector<std::string>{"view", "clipboard", "files"}));
}

TEST(AccessRecords, PairViewerKeys) {
  PairList pairs(3);
  pairs[0].viewer_pk = key_text('A');
  pairs[1].viewer_pk = "short";
  pairs[2].viewer_pk = "+f" + key_text('0').substr(2);
  EXPECT_EQ(pair_viewer_key_text(pairs), (std::vector<std::string>{key_text('a'), "0f" + key_text('0').substr(2)}));
}

}  // namespace
}  // namespace quil::host
