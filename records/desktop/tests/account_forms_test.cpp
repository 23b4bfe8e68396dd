// Front-end forms of account records, the assistance request bodies, and the located host's pair.
#include <gtest/gtest.h>

#include "quil/records/desktop/account_forms.h"
#include "read_helpers.h"

using namespace quil::records;
using namespace quil::records::testing;

TEST(AccountForms, WrittenForTheFrontEnd) {
  json::Value setup = json::to_value(quil::records::Setup{"p-1", "JBSWY3DP", "otpauth://totp/x?secret=JBSWY3DP"});
  setup.set("ok", true);
  EXPECT_EQ(json::compact_text(setup),
            R"({"ok":true,"pending":"p-1","secret":"JBSWY3DP","uri":"otpauth://totp/x?secret=JBSWY3DP"})");
  EXPECT_EQ(json::compact_text(json::to_value(Notification{"n1", "device_added", "2025-01-02T00:00:00Z", ""})),
            R"({"at":"2025-01-02T00:00:00Z","device":"","id":"n1","kind":"device_added"})");

  const ServerDevice d{"d1", "Laptop", "windows", "pending", std::vector<uint8_t>(32, 9), "c", "l", true};
  const DeviceInfo info = device_info_for_front_end(d);
  EXPECT_EQ(json::compact_text(json::to_value(info)),
            R"({"code":"212 658","created_at":"c","current":true,"id":"d1","last_seen_at":"l","name":"Laptop",)"
                R"("platform":"windows","status":"pending"})");
}

TEST(AccountForms, RequestBodiesInDeclarationOrder) {
  EXPECT_EQ(json::to_text(AssistanceInspectBody{"123 456", "vk"}), R"({"code":"123 456","viewer_key":"vk"})");
  EXPECT_EQ(json::to_text(AssistanceClaimBody{"123 456", "pv", "vk", {0xfb, 0xff}}),
            R"({"code":"123 456","preview":"pv","viewer_key":"vk","proof":"+/8="})");
  EXPECT_EQ(json::to_text(AssistanceClaimBody{"c", "p", "v", {}}),
            R"({"code":"c","preview":"p","viewer_key":"v","proof":""})");
}

TEST(AccountForms, PairWireReadFromText) {
  auto p = pair_wire_from_text(R"( {"host_key":"hk","extra":[1,{"a":[null]}],"secret":"s\u0041"} )");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->secret.view(), "sA");
  EXPECT_EQ(p->host_key, "hk");
  p = pair_wire_from_text(R"(["s","hk"])");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->secret.view(), "s");

  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"secret":"a","secret":"b","host_key":"hk"})", "duplicate field `secret` at line 1 column 22"},
      {R"({"host_key":"hk"})", "missing field `secret` at line 1 column 17"},
      {R"({"secret":"s"})", "missing field `host_key` at line 1 column 14"},
      {R"(["s"])", "invalid length 1, expected struct PairWire with 2 elements at line 1 column 5"},
      {R"(["s","hk","x"])", "trailing characters at line 1 column 11"},
      {R"({"secret":5,"host_key":"hk"})", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"("s")", R"(invalid type: string "s", expected struct PairWire at line 1 column 3)"},
      {R"({"secret":"unterminated)", "EOF while parsing a string at line 1 column 23"},
      {R"({"secret":"s","host_key":"hk"} x)", "trailing characters at line 1 column 32"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_outcome<PairWire>(c.text), c.error) << c.text;
}
