#include <gtest/gtest.h>

#include "service_fixture.h"

namespace quil::agent {
namespace {

TEST(AgentPolicy, WrittenPrettyInDeclarationOrder) {
  testing::ServiceFixture f;
  auto& s = f.make();
  s.set_access("c1", true);
  EXPECT_EQ(f.policy_text(),
            "{\n"
            "  \"enabled\": false,\n"
            "  \"clients\": [],\n"
            "  \"allowed\": [\n"
            "    \"c1\"\n"
            "  ],\n"
            "  \"upload_roots\": [],\n"
            "  \"download_dir\": null,\n"
            "  \"full_log\": false\n"
            "}");
  f.write_policy(R"({"full_log":true,"download_dir":"/d","enabled":true,"upload_roots":["/u"],"allowed":[],
                     "clients":[{"at":"2026-03-07 09.05.41","path":"/bin/x","name":"codex"}]})");
  auto& s2 = f.make();
  s2.save_policy();
  EXPECT_EQ(f.policy_text(),
            "{\n"
            "  \"enabled\": true,\n"
            "  \"clients\": [\n"
            "    {\n"
            "      \"name\": \"codex\",\n"
            "      \"path\": \"/bin/x\",\n"
            "      \"at\": \"2026-03-07 09.05.41\"\n"
            "    }\n"
            "  ],\n"
            "  \"allowed\": [],\n"
            "  \"upload_roots\": [\n"
            "    \"/u\"\n"
            "  ],\n"
            "  \"download_dir\": \"/d\",\n"
            "  \"full_log\": true\n"
            "}");
}

TEST(AgentPolicy, DamagedFilesGiveDefaultsAreLoggedAndKeptAside) {
  const struct {
    const char* text;
    bool damaged;
  } cases[] = {
      {"not json", true},
      {R"({"enabled":"yes"})", true},
      {R"({"enabled":true,"enabled":false})", true},
      {R"({"enabled":true,"clients":[{"name":"a","path":"/p"}]})", true},
      {R"({"enabled":true,"allowed":["c1"],"future":1})", false},
      {R"({"enabled":true,"download_dir":null})", false},
  };
  for (const auto& c : cases) {
    testing::ServiceFixture f;
    f.write_policy(c.text);
    auto& s = f.make();
    if (c.damaged) {
      EXPECT_EQ(s.policy(), Policy{}) << c.text;
      ASSERT_EQ(f.log.size(), 1u) << c.text;
      EXPECT_TRUE(f.log[0].starts_with("mcp: policy.json is damaged")) << f.log[0];
      s.set_full_log(true);
      std::ifstream aside(f.dir.path / "data" / "mcp" / "policy.json.damaged");
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), c.text);
    } else {
      EXPECT_TRUE(s.policy().enabled) << c.text;
      EXPECT_TRUE(f.log.empty()) << c.text;
    }
  }
  testing::ServiceFixture none;
  EXPECT_EQ(none.make().policy(), Policy{});
  EXPECT_TRUE(none.log.empty());
}

TEST(AgentPolicy, SettersSaveAndNotifyEvenWithoutChange) {
  testing::ServiceFixture f;
  auto& s = f.make();
  s.set_access("c1", true);
  s.set_access("c2", true);
  auto st = s.set_access("c1", true);  // moves to the end
  EXPECT_EQ(json::compact_text(*st.find("allowed")), R"(["c2","c1"])");
  s.set_access("zz", false);
  s.revoke_client("nobody", "/x");
  EXPECT_EQ(f.ui->status_count(), 5);
  EXPECT_EQ(s.policy().allowed, (std::vector<std::string>{"c2", "c1"}));
}

TEST(AgentPolicy, StatusShowsTheEffectiveDownloadFolder) {
  testing::ServiceFixture f;
  auto& s = f.make();
  auto st = s.status_json();
  EXPECT_EQ(st.find("download_dir")->as_string(), (f.dir.path / "home" / "Downloads" / "Quilmar").string());
  EXPECT_TRUE(st.find("supported")->as_bool());
  st = s.set_folders({"/b", "/a"}, "/dl");
  EXPECT_EQ(json::compact_text(st), R"({"allowed":[],"clients":[],"download_dir":"/dl","enabled":false,)"
                                    R"("full_log":false,"supported":true,"upload_roots":["/b","/a"]})");
}

TEST(AgentPolicy, AlwaysKeepsTheFirstApprovalTime) {
  testing::ServiceFixture f;
  f.write_policy(R"({"enabled":true,"clients":[{"name":"codex","path":"/bin/sh","at":"2020-01-01 00.00.00"}]})");
  auto& s = f.make();
  CallerInfo c{"codex", "1", "/bin/sh", std::nullopt, 9, false};
  ASSERT_TRUE(s.approved(c));
  c.path = "/bin/other";  // same name, another program: not approved by the other's record
  EXPECT_FALSE(s.approved(c));
  f.ui->auto_answer = Answer::always;
  c.path = "/bin/sh";
  c.name = "codex";
  std::thread t([&] { s.ask_approval(c); });
  t.join();
  ASSERT_EQ(s.policy().clients.size(), 1u);
  EXPECT_EQ(s.policy().clients[0].at, "2020-01-01 00.00.00");
}

}  // namespace
}  // namespace quil::agent
