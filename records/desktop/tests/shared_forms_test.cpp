// The connection path, AI-client status, set-up steps and the agent access policy file.
#include <gtest/gtest.h>

#include "quil/records/desktop/shared_forms.h"
#include "read_helpers.h"

using namespace quil::records;
using namespace quil::records::testing;

TEST(SharedForms, EnumerationsAndStatus) {
  EXPECT_EQ(json::to_text(ConnPath::relay), R"("relay")");
  EXPECT_EQ(value_read<ConnPath>(R"({"direct":null})"), ConnPath::direct);
  EXPECT_EQ(value_outcome<ConnPath>(R"("lan")"), "unknown variant `lan`, expected `direct` or `relay`");
  EXPECT_EQ(json::to_text(AiClientStatus{Client::claude_desktop, true, false}),
            R"({"client":"claude-desktop","found":true,"connected":false})");
}

TEST(SharedForms, SetupStepsTaggedByKind) {
  const std::vector<SetupStep> steps{setup_step::File{"/home/u/.cfg.json", "{\n  \"a\": 1\n}"},
                                     setup_step::Command{"codex", {"mcp", "add"}}, setup_step::Skill{"/s"}};
  const std::string text = json::to_text(steps);
  EXPECT_EQ(text, R"([{"kind":"file","path":"/home/u/.cfg.json","after":"{\n  \"a\": 1\n}"},)"
                  R"({"kind":"command","program":"codex","args":["mcp","add"]},{"kind":"skill","to":"/s"}])");
  EXPECT_EQ(json::compact_text(json::to_value(steps[1])), R"({"args":["mcp","add"],"kind":"command","program":"codex"})");
  EXPECT_EQ(*json::from_value<std::vector<SetupStep>>(*json::parse(text)), steps);
  EXPECT_EQ(value_outcome<SetupStep>(R"({"kind":"script","to":"/s"})"),
            "unknown variant `script`, expected one of `file`, `command`, `skill`");
}

TEST(SharedForms, PolicyFileIsPretty) {
  Policy p;
  EXPECT_EQ(policy_to_text(p), "{\n  \"enabled\": false,\n  \"clients\": [],\n  \"allowed\": [],\n"
                               "  \"upload_roots\": [],\n  \"download_dir\": null,\n  \"full_log\": false\n}");
  p.enabled = true;
  p.clients = {{"claude", "/usr/bin/claude", "2025-01-02 12.34.56"}};
  p.allowed = {"c1"};
  p.download_dir = "/home/u/Downloads";
  EXPECT_EQ(policy_to_text(p),
            "{\n  \"enabled\": true,\n  \"clients\": [\n    {\n      \"name\": \"claude\",\n"
            "      \"path\": \"/usr/bin/claude\",\n      \"at\": \"2025-01-02 12.34.56\"\n    }\n  ],\n"
            "  \"allowed\": [\n    \"c1\"\n  ],\n  \"upload_roots\": [],\n"
            "  \"download_dir\": \"/home/u/Downloads\",\n  \"full_log\": false\n}");
  EXPECT_EQ(*policy_from_text(policy_to_text(p)), p);
  EXPECT_EQ(*policy_from_text("{}"), Policy{});
  EXPECT_EQ(policy_from_text(R"({"clients":[{"name":"a","path":"b"}]})").error().message(),
            "missing field `at` at line 1 column 35");
  EXPECT_EQ(policy_from_text(R"({"enabled":true,"enabled":false})").error().message(),
            "duplicate field `enabled` at line 1 column 25");
}
