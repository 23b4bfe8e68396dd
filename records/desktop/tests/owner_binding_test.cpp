// Owner bindings with their three states of access facts, access-policy notices, and their writers.
#include <gtest/gtest.h>

#include <string>

#include "quil/records/desktop/owner_binding.h"
#include "read_helpers.h"

using namespace quil::records;
using namespace quil::records::testing;
using State = AccessFactsSlot::State;

namespace {

const std::string kKey(64, 'a');
const std::string kKey2 = std::string(63, '0') + "f";

std::string grant(std::string_view perms = R"(["view","input"])", std::string_view revision = "2") {
  return std::string(R"({"revision":)") + std::string(revision) + R"(,"enabled":true,"perms":)" + std::string(perms) +
         R"(,"has_pair":false})";
}

std::string facts(std::string_view v = "1", std::string_view revision = "7",
                  std::string_view updated_at = "2025-03-01T10:00:00Z", std::string grants = "") {
  if (grants.empty()) grants = "{\"" + kKey + "\":" + grant() + "}";
  return std::string(R"({"v":)") + std::string(v) + R"(,"revision":)" + std::string(revision) + R"(,"updated_at":")" +
         std::string(updated_at) + R"(","common_password":true,"grants":)" + grants + "}";
}

std::string binding_with(std::string_view access_facts) {
  return std::string(R"({"account_id":"acc","host_key":")") + kKey +
         R"(","secret":"s3cr3t","name":"Desk","platform":"windows","access_facts":)" + std::string(access_facts) + "}";
}

std::string many_grants(size_t n) {
  std::string g = "{";
  for (size_t i = 0; i < n; ++i) {
    char key[65];
    std::snprintf(key, sizeof key, "%064zx", i);
    g += (i ? ",\"" : "\"") + std::string(key) + "\":" + grant();
  }
  return g + "}";
}

}  // namespace

TEST(OwnerBinding, ReadsItsMembersAndRefusesOthers) {
  const auto b = value_read<OwnerBinding>(
      R"({"account_id":"acc","host_key":"HK","secret":"s3cr3t","name":"Desk","platform":"windows"})");
  EXPECT_EQ(b.account_id, "acc");
  EXPECT_EQ(b.host_key, "HK");  // stored as received
  EXPECT_EQ(b.secret.view(), "s3cr3t");
  EXPECT_EQ(b.incoming_mode, std::nullopt);
  EXPECT_EQ(b.access_facts.state, State::absent);
  EXPECT_EQ(value_read<OwnerBinding>(R"(["a","h","s","n","p"])").access_facts.state, State::absent);
  EXPECT_EQ(value_read<OwnerBinding>(R"(["a","h","s","n","p",null,null])").access_facts.state, State::unusable);
  EXPECT_EQ(value_read<OwnerBinding>(R"(["a","h","s","n","p","unattended"])").incoming_mode, "unattended");

  const struct {
    const char* text;
    const char* outcome;
  } cases[] = {
      {R"({"account_id":"a","host_key":"h","secret":"s","name":"n","platform":"p","incoming_mode":null})", "ok"},
      {R"({"account_id":"a","host_key":"h","secret":"s","name":"n","platform":"p","incoming_mode":5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"account_id":"a","host_key":"h","secret":"s","name":"n","platform":"p","t":"owner"})",
       "unknown field `t`, expected one of `account_id`, `host_key`, `secret`, `name`, `platform`, `incoming_mode`, "
       "`access_facts`"},
      {R"({"account_id":"a","host_key":"h","name":"n","platform":"p"})", "missing field `secret`"},
      {R"({"account_id":"a","host_key":"h","secret":7,"name":"n","platform":"p"})",
       "invalid type: integer `7`, expected a string"},
      {R"(["a","h","s","n"])", "invalid length 4, expected struct OwnerBinding with 7 elements"},
      {R"(["a","h","s","n","p",null,null,null])", "invalid length 8, expected fewer elements in array"},
      {R"("binding")", R"(invalid type: string "binding", expected struct OwnerBinding)"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_outcome<OwnerBinding>(c.text), c.outcome) << c.text;
}

// Whatever stands in access_facts, the binding reads; only the facts' state tells.
TEST(OwnerBinding, AccessFactsAreAbsentUnusableOrPresent) {
  const struct {
    std::string facts;
    State state;
  } cases[] = {
      {facts(), State::present},
      {"null", State::unusable},
      {"5", State::unusable},
      {facts("2"), State::unusable},
      {facts("1", "0"), State::unusable},
      {facts("1", "9007199254740991"), State::present},
      {facts("1", "9007199254740992"), State::unusable},
      {facts("1", "7", "2025-02-30T10:00:00Z"), State::unusable},
      {facts("1", "7", "2024-02-29T10:00:00Z"), State::present},
      {facts("1", "7", "2023-02-29T10:00:00Z"), State::unusable},
      {facts("1", "7", "1900-02-29T10:00:00Z"), State::unusable},
      {facts("1", "7", "2000-02-29T23:59:59Z"), State::present},
      {facts("1", "7", "2025-03-01T10:00:00.123456789Z"), State::present},
      {facts("1", "7", "2025-03-01T10:00:00.1234567890Z"), State::unusable},
      {facts("1", "7", "2025-03-01T10:00:00.Z"), State::unusable},
      {facts("1", "7", "2025-03-01 10:00:00Z"), State::unusable},
      {facts("1", "7", "0000-01-01T00:00:00Z"), State::unusable},
      {facts("1", "7", "2025-03-01T24:00:00Z"), State::unusable},
      {facts("1", "7", "2025-03-01T10:60:00Z"), State::unusable},
      {facts("1", "7", "2025-03-01T10:00:00"), State::unusable},
      {facts("1", "7", "2025-13-01T10:00:00Z"), State::unusable},
      {facts("1", "7", "2025-03-01T10:00:00z"), State::unusable},
      {facts("1", "7", "2025-03-01T10:00:00Z", "{}"), State::present},
      {facts("1", "7", "2025-03-01T10:00:00Z", "[]"), State::unusable},
      {facts("1", "7", "2025-03-01T10:00:00Z", many_grants(80)), State::present},
      {facts("1", "7", "2025-03-01T10:00:00Z", many_grants(81)), State::unusable},
      {facts("1", "7", "2025-03-01T10:00:00Z", "{\"" + std::string(64, 'A') + "\":" + grant() + "}"), State::unusable},
      {facts("1", "7", "2025-03-01T10:00:00Z", "{\"" + std::string(63, 'a') + "\":" + grant() + "}"), State::unusable},
      {facts("1", "7", "2025-03-01T10:00:00Z", "{\"" + kKey + "\":" + grant(R"(["input"])") + "}"), State::unusable},
      {facts("1", "7", "2025-03-01T10:00:00Z", "{\"" + kKey + "\":" + grant(R"(["view","view"])") + "}"),
       State::unusable},
      {facts("1", "7", "2025-03-01T10:00:00Z", "{\"" + kKey + "\":" + grant("[]") + "}"), State::unusable},
      {facts("1", "7", "2025-03-01T10:00:00Z",
             "{\"" + kKey + "\":" + grant(R"(["view","input","clipboard","files","view"])") + "}"),
       State::unusable},
      {facts("1", "7", "2025-03-01T10:00:00Z",
             "{\"" + kKey + "\":" + grant(R"(["files","clipboard","input","view"])") + "}"),
       State::present},
      {facts("1", "7", "2025-03-01T10:00:00Z", "{\"" + kKey + "\":" + grant(R"(["view","sound"])") + "}"),
       State::unusable},
      {facts("1", "7", "2025-03-01T10:00:00Z", "{\"" + kKey + "\":" + grant(R"(["view"])", "0") + "}"),
       State::unusable},
      {R"([1,3,"2025-03-01T10:00:00Z",false,{}])", State::present},
      {R"({"v":1,"revision":3,"updated_at":"2025-03-01T10:00:00Z","common_password":false,"grants":{},"x":1})",
       State::unusable},
      {R"({"v":1,"revision":3,"updated_at":"2025-03-01T10:00:00Z","grants":{}})", State::unusable},
  };
  for (const auto& c : cases) {
    const std::string text = binding_with(c.facts);
    auto b = json::from_value<OwnerBinding>(*json::parse(text));
    ASSERT_TRUE(b) << text;
    EXPECT_EQ(b->access_facts.state, c.state) << c.facts;
    if (c.state != State::present) {
      EXPECT_EQ(b->access_facts.facts, AccessFacts{});
    }
  }
  const auto b = value_read<OwnerBinding>(binding_with(facts()));
  EXPECT_EQ(b.access_facts.facts.revision, 7u);
  EXPECT_EQ(b.access_facts.facts.grants.at(kKey).perms, (std::vector<std::string>{"view", "input"}));
}

// The shapes alone; the access-facts check comes on top (above), and these texts never leave it.
TEST(OwnerBinding, AccessFactsReadersKeepTheirShapes) {
  const struct {
    const char* record;
    const char* text;
    const char* outcome;
  } cases[] = {
      {"facts", R"({"v":9,"revision":0,"updated_at":"x","common_password":false,"grants":{}})", "ok"},
      {"facts", R"({"v":1,"revision":1,"updated_at":"x","common_password":false,"grants":{},"t":1})",
       "unknown field `t`, expected one of `v`, `revision`, `updated_at`, `common_password`, `grants`"},
      {"facts", R"({"v":1,"revision":1,"updated_at":"x","common_password":false,"grants":[]})",
       "invalid type: sequence, expected a map"},
      {"facts", R"({"v":4294967296,"revision":1,"updated_at":"x","common_password":false,"grants":{}})",
       "invalid value: integer `4294967296`, expected u32"},
      {"facts", R"([1,1,"x",false])", "invalid length 4, expected struct AccessFacts with 5 elements"},
      {"facts", R"({"v":1,"revision":1,"updated_at":"x","grants":{}})", "missing field `common_password`"},
      {"grant", R"({"revision":1,"enabled":true,"perms":["anything"],"has_pair":true})", "ok"},
      {"grant", R"({"revision":1,"enabled":true,"perms":["view"],"has_pair":true,"view":true})",
       "unknown field `view`, expected one of `revision`, `enabled`, `perms`, `has_pair`"},
      {"grant", R"({"revision":1,"enabled":true,"perms":"view","has_pair":true})",
       R"(invalid type: string "view", expected a sequence)"},
      {"grant", R"([1,true,["view"]])", "invalid length 3, expected struct AccessGrantFacts with 4 elements"},
  };
  for (const auto& c : cases) {
    const std::string got = std::string_view(c.record) == "facts" ? value_outcome<AccessFacts>(c.text)
                                                                  : value_outcome<AccessGrantFacts>(c.text);
    EXPECT_EQ(got, c.outcome) << c.text;
  }
}

TEST(OwnerBinding, AccessFactsAreWrittenInKeyOrder) {
  AccessFactsSlot slot;
  EXPECT_EQ(json::compact_text(access_facts_to_value(slot)), "null");
  slot.state = State::unusable;
  EXPECT_EQ(json::compact_text(access_facts_to_value(slot)), "null");

  slot = value_read<OwnerBinding>(binding_with(
             facts("1", "7", "2025-03-01T10:00:00Z",
                   "{\"" + kKey2 + "\":" + grant() + ",\"" + kKey + "\":" + grant(R"(["view"])", "3") + "}")))
             .access_facts;
  ASSERT_EQ(slot.state, State::present);
  EXPECT_EQ(json::compact_text(access_facts_to_value(slot)),
            R"({"common_password":true,"grants":{")" + kKey2 +
                R"(":{"enabled":true,"has_pair":false,"perms":["view","input"],"revision":2},")" + kKey +
                R"(":{"enabled":true,"has_pair":false,"perms":["view"],"revision":3}},)"
                R"("revision":7,"updated_at":"2025-03-01T10:00:00Z","v":1})");
}

TEST(AccessPolicy, ReadsStrictlyAndPassesTheEventRules) {
  const struct {
    const char* text;
    const char* outcome;
  } cases[] = {
      {R"({"account_id":"a","host_key":"k","revision":3})", "ok"},
      {R"(["a","k",3])", "ok"},
      {R"({"t":"access_policy","account_id":"a","host_key":"k","revision":3})",
       "unknown field `t`, expected one of `account_id`, `host_key`, `revision`"},
      {R"({"account_id":"a","host_key":"k","revision":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"account_id":"a","host_key":"k","revision":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"account_id":"a","host_key":"k","revision":"3"})", R"(invalid type: string "3", expected u64)"},
      {R"({"account_id":"a","revision":3})", "missing field `host_key`"},
      {R"(["a","k"])", "invalid length 2, expected struct AccessPolicy with 3 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_outcome<AccessPolicy>(c.text), c.outcome) << c.text;

  const struct {
    AccessPolicy policy;
    bool usable;
  } rules[] = {
      {{"a", kKey, 1}, true},
      {{std::string(128, 'x'), kKey, kMaxRevision}, true},
      {{"", kKey, 1}, false},
      {{std::string(129, 'x'), kKey, 1}, false},
      {{"a", std::string(64, 'A'), 1}, false},
      {{"a", kKey + "0", 1}, false},
      {{"a", kKey, 0}, false},
      {{"a", kKey, kMaxRevision + 1}, false},
  };
  for (const auto& r : rules) EXPECT_EQ(access_policy_usable(r.policy), r.usable) << r.policy.account_id.size();
}

TEST(AccessPolicy, WrittenInDeclarationOrder) {
  EXPECT_EQ(access_policy_text({"acc", kKey, 9007199254740991u}),
            R"({"account_id":"acc","host_key":")" + kKey + R"(","revision":9007199254740991})");
  // The owner-discovery entry is written the same way, by the store's own record.
  EXPECT_EQ(json::to_text(Entry{quil::host::OwnerDiscoveryKind::v1, "acc", "hk", "sec"}),
            R"({"kind":"owner-discovery-v1","account_id":"acc","host_key":"hk","secret":"sec"})");
}
