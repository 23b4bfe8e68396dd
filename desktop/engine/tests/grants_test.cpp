// The device-grants document: its file both ways, the grant rules, the policy revision and the
// access facts built from it.
#include <gtest/gtest.h>

#include "quil/desktop/engine/grants.h"

using namespace quil::host;

namespace {

const std::string kHost(64, 'a');
const std::string kClient(64, 'c');
const std::string kRights = R"({"input":true,"clipboard":false,"files":false})";

std::string grant_text(const std::string& owner, const std::string& host, const std::string& client, int revision,
                       const std::string& extra = "") {
  return R"({"owner":")" + owner + R"(","host_key":")" + host + R"(","client_key":")" + client +
         R"(","rights":)" + kRights + R"(,"revision":)" + std::to_string(revision) + R"(,"enabled":true)" + extra +
         "}";
}

std::string doc(const std::string& entries, const std::string& extra = "") {
  return R"({"version":1,"entries":[)" + entries + "]" + extra + "}";
}

std::string client(int i) {
  char buf[8];
  snprintf(buf, sizeof buf, "%04x", i);
  return std::string(60, 'c') + buf;
}

}  // namespace

TEST(Grants, GoldenFileAndRoundTrip) {
  Grants g = grants_empty();
  EXPECT_EQ(*grants_save_json(g), R"({"version":1,"entries":[]})");
  ASSERT_EQ(*grants_set_grant(g, "acc_1", kHost, kClient, 0, true, Rights{true, true, true}), 1u);
  grants_set_labels(g, "acc_1", kHost, kClient, "Ann \"laptop\"", "Windows 11", "2026-01-02T03:04:05Z");
  ASSERT_EQ(*grants_bump_policy_revision(g, 0, "2026-12-14T10:00:00Z"), 1u);
  const std::string golden =
      R"({"version":1,"entries":[{"owner":"acc_1","host_key":")" + kHost + R"(","client_key":")" + kClient +
      R"(","rights":{"input":true,"clipboard":true,"files":true},"revision":1,"enabled":true,)"
      R"("name":"Ann \"laptop\"","device":"Windows 11","since":"2026-01-02T03:04:05Z"}],)"
      R"("policy_revision":1,"policy_updated_at":"2026-12-14T10:00:00Z"})";
  EXPECT_EQ(*grants_save_json(g), golden);
  auto back = grants_load_json(" \n" + golden + " \t\r\n");
  ASSERT_TRUE(back);
  EXPECT_EQ(*grants_save_json(*back), golden);
  // The array forms of the three records read too.
  auto arrays = grants_load_json(R"([1,[["o",")" + kHost + R"(",")" + kClient + R"(",[true,false,true],4,false]]])");
  ASSERT_TRUE(arrays);
  EXPECT_EQ(arrays->entries.at(0).revision, 4u);
  EXPECT_TRUE(arrays->entries[0].rights.files);
}

TEST(Grants, DocumentRules) {
  std::string eighty, eighty_one;
  for (int i = 0; i < 81; ++i) {
    std::string e = (i ? "," : "") + grant_text("o", kHost, client(i), 1);
    if (i < 80) eighty += e;
    eighty_one += e;
  }
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {doc(grant_text("o", kHost, kClient, 1)), true},
      {doc(eighty), true},
      {doc(eighty_one), false},
      {R"({"version":2,"entries":[]})", false},
      {R"({"entries":[]})", false},
      {doc(grant_text("o", kHost, kClient, 0)), false},
      {doc(grant_text("o", std::string(63, 'a') + "A", kClient, 1)), false},
      {doc(grant_text("o", kHost, std::string(63, 'c'), 1)), false},
      {doc(grant_text("", kHost, kClient, 1)), false},
      {doc(grant_text("o.k", kHost, kClient, 1)), false},
      {doc(grant_text(std::string(128, 'o'), kHost, kClient, 1)), true},
      {doc(grant_text(std::string(129, 'o'), kHost, kClient, 1)), false},
      {doc(grant_text("o", kHost, kClient, 1) + "," + grant_text("o", kHost, kClient, 2)), false},
      {doc(grant_text("o", kHost, kClient, 1) + "," + grant_text("p", kHost, kClient, 2)), true},
      {doc(grant_text("o", kHost, kClient, 1, R"(,"note":1)")), false},
      {doc("", R"(,"note":1)"), false},
      {doc("") + "x", false},
      {R"({"version":1,"version":1,"entries":[]})", false},
      {"", false},
      {"[]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(grants_load_json(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(grants_load_json("{}").error(), kInvalidDeviceGrants);

  // Policy members are lenient: anything that is not a count or a text reads as absent or empty.
  for (const char* extra : {R"(,"policy_revision":-1)", R"(,"policy_revision":null)", R"(,"policy_revision":1.5)",
                            R"(,"policy_revision":"7")"})
    EXPECT_FALSE(grants_load_json(doc("", extra))->policy_revision) << extra;
  EXPECT_EQ(grants_load_json(doc("", R"(,"policy_updated_at":5)"))->policy_updated_at, "");
  EXPECT_EQ(*grants_load_json(doc("", R"(,"policy_revision":18446744073709551615)"))->policy_revision,
            18446744073709551615u);
}

TEST(Grants, SetGrantRevisionsAndCapacity) {
  Grants g = grants_empty();
  const Rights r{true, false, false};
  EXPECT_EQ(*grants_set_grant(g, "o", kHost, kClient, 0, true, r), 1u);
  EXPECT_EQ(grants_set_grant(g, "o", kHost, kClient, 0, true, r).error(), kDeviceGrantStale);
  grants_set_labels(g, "o", kHost, kClient, "n", "d", "s");
  EXPECT_EQ(*grants_set_grant(g, "o", kHost, kClient, 1, false, Rights{}), 2u);
  EXPECT_EQ(g.entries[0].name, "n");  // labels survive a change
  EXPECT_EQ(g.entries[0].since, "s");
  EXPECT_EQ(grants_set_grant(g, "o", kHost, client(1), 5, true, r).error(), kDeviceGrantStale);

  // Disabled: the revision is there, the rights are not.
  EXPECT_EQ(grants_entry_revision(g, "o", kHost, kClient), 2u);
  EXPECT_FALSE(grants_enabled_rights(g, "o", kHost, kClient));
  EXPECT_EQ(grants_entry_revision(g, "O", kHost, kClient), 0u);

  struct Bad {
    std::string owner, host, client;
  } bad[] = {{"", kHost, kClient},
             {std::string(129, 'o'), kHost, kClient},
             {"o", kHost, std::string(63, 'c') + "C"},
             {"o", kHost, std::string(63, 'c')},
             {"o", std::string(63, 'a'), kClient}};
  for (const auto& b : bad)
    EXPECT_EQ(grants_set_grant(g, b.owner, b.host, b.client, 0, true, r).error(), kInvalidDeviceGrant) << b.client;

  for (int i = 1; i < 80; ++i) ASSERT_TRUE(grants_set_grant(g, "o", kHost, client(i), 0, true, r));
  const auto before = *grants_save_json(g);
  EXPECT_EQ(grants_set_grant(g, "o", kHost, client(80), 0, true, r).error(), kDeviceGrantCapacity);
  EXPECT_EQ(*grants_save_json(g), before);
  EXPECT_EQ(*grants_set_grant(g, "o", kHost, kClient, 2, true, r), 3u);  // a change still goes in
  EXPECT_EQ(g.entries[0].client_key, kClient);

  g.entries[0].revision = UINT64_MAX;
  EXPECT_EQ(grants_set_grant(g, "o", kHost, kClient, UINT64_MAX, true, r).error(), kDeviceGrantRevision);
}

TEST(Grants, LabelsCutByCharacters) {
  Grants g = grants_empty();
  ASSERT_TRUE(grants_set_grant(g, "o", kHost, kClient, 0, true, Rights{}));
  std::string long_name;
  for (int i = 0; i < 300; ++i) long_name += "\xc3\xa9";  // é, two bytes
  grants_set_labels(g, "o", kHost, kClient, long_name, std::string(300, 'd'), std::string(70, 's'));
  EXPECT_EQ(g.entries[0].name, long_name.substr(0, 512));
  EXPECT_EQ(g.entries[0].device.size(), 256u);
  EXPECT_EQ(g.entries[0].since.size(), 64u);
  grants_set_labels(g, "p", kHost, kClient, "x", "x", "x");  // no such grant: nothing
  EXPECT_EQ(g.entries[0].device.size(), 256u);
}

TEST(Grants, UtcStamps) {
  struct Case {
    const char* stamp;
    bool ok;
  } cases[] = {
      {"2024-02-29T12:00:00Z", true},           {"2023-02-29T12:00:00Z", false},
      {"2024-01-01T00:00:00.Z", false},         {"2024-04-31T00:00:00Z", false},
      {"0000-01-01T00:00:00Z", false},          {"2024-01-01T24:00:00Z", false},
      {"2024-01-01T00:00:00.123456789Z", true}, {"2024-01-01T00:00:00.1234567890Z", false},
      {"1900-02-29T00:00:00Z", false},          {"2000-02-29T00:00:00Z", true},
      {"2024-01-01 00:00:00Z", false},          {"2024-13-01T00:00:00Z", false},
  };
  for (const auto& c : cases) EXPECT_EQ(grants_valid_utc_stamp(c.stamp), c.ok) << c.stamp;
}

TEST(Grants, PolicyRevisions) {
  const char* stamp = "2026-12-14T10:00:00Z";
  Grants g = grants_empty();
  EXPECT_EQ(*grants_bump_policy_revision(g, 0, stamp), 1u);
  g.policy_revision = 41;
  EXPECT_EQ(*grants_bump_policy_revision(g, 0, stamp), 42u);
  g.policy_revision = 41;
  EXPECT_EQ(*grants_bump_policy_revision(g, 100, stamp), 101u);
  EXPECT_EQ(grants_bump_policy_revision(g, 0, "2026-12-14").error(), kDevicePolicyStamp);
  EXPECT_EQ(*g.policy_revision, 101u);  // unchanged by a refusal
  g.policy_revision = kPolicyRevisionLimit - 1;
  EXPECT_EQ(grants_bump_policy_revision(g, 0, stamp).error(), kDevicePolicyRevision);
  g.policy_revision = kPolicyRevisionLimit;
  EXPECT_EQ(grants_bump_policy_revision(g, 0, "bad").error(), kDevicePolicyRevision);  // revision checked first
  g.policy_revision = 3;
  EXPECT_EQ(grants_bump_policy_revision(g, kPolicyRevisionLimit, stamp).error(), kDevicePolicyRevision);

  g.policy_revision = 9;
  g.policy_updated_at = stamp;
  EXPECT_EQ(*grants_accept_policy_revision(g, 5, "2027-01-01T00:00:00Z"), false);
  EXPECT_EQ(*g.policy_revision, 9u);
  EXPECT_EQ(*grants_accept_policy_revision(g, 9, "2027-01-01T00:00:00Z"), false);
  EXPECT_EQ(*grants_accept_policy_revision(g, 10, "2027-01-01T00:00:00Z"), true);
  EXPECT_EQ(*g.policy_revision, 11u);
  g.policy_revision = 9;
  g.policy_updated_at.clear();
  EXPECT_EQ(*grants_accept_policy_revision(g, 5, stamp), true);
  EXPECT_EQ(*g.policy_revision, 10u);
  EXPECT_EQ(g.policy_updated_at, stamp);
  EXPECT_EQ(grants_accept_policy_revision(g, kPolicyRevisionLimit, stamp).error(), kDevicePolicyRevision);
}

TEST(Grants, AccessFactsOfOneOwnerAndHost) {
  Grants g = grants_empty();
  const std::string other_client(64, 'd');
  ASSERT_TRUE(grants_set_grant(g, "o", kHost, kClient, 0, true, Rights{true, false, true}));
  ASSERT_TRUE(grants_set_grant(g, "o", kHost, other_client, 0, false, Rights{}));
  ASSERT_TRUE(grants_set_grant(g, "p", kHost, std::string(64, 'e'), 0, true, Rights{}));
  const std::set<std::string, std::less<>> paired{kClient, std::string(64, 'f')};
  EXPECT_FALSE(grants_build_access_facts(g, "o", kHost, true, paired));  // no policy revision yet
  ASSERT_TRUE(grants_bump_policy_revision(g, 6, "2026-12-14T10:00:00Z"));

  auto f = grants_build_access_facts(g, "o", kHost, true, paired);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->v, 1u);
  EXPECT_EQ(f->revision, 7u);
  EXPECT_EQ(f->updated_at, "2026-12-14T10:00:00Z");
  EXPECT_TRUE(f->common_password);
  ASSERT_EQ(f->grants.size(), 2u);
  EXPECT_EQ(f->grants.at(kClient), (quil::records::AccessGrantFacts{1, true, {"view", "input", "clipboard", "files"}, true}));
  EXPECT_EQ(f->grants.at(other_client), (quil::records::AccessGrantFacts{1, false, {"view"}, false}));
  EXPECT_TRUE(grants_build_access_facts(g, "q", kHost, false, {})->grants.empty());

  EXPECT_FALSE(grants_build_access_facts(g, "o", std::string(64, 'A'), false, {}));
  EXPECT_FALSE(grants_build_access_facts(g, "o k", kHost, false, {}));
  g.entries[0].revision = kPolicyRevisionLimit;  // beyond what the facts may carry
  EXPECT_FALSE(grants_build_access_facts(g, "o", kHost, false, {}));
  EXPECT_TRUE(grants_build_access_facts(g, "p", kHost, false, {}));  // another owner's grants are not looked at
}
