// The command lines byte for byte, and that the worker's own reader takes each of them.
#include <gtest/gtest.h>

#include "quil/desktop/engine/service_commands.h"
#include "quil/host/commands.h"

namespace quil::desktop {
namespace {

host::Key32 counting_key() {
  host::Key32 k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}

TEST(ServiceCommands, LinesByteForByte) {
  const Tracking t{"c1", 7};
  const std::string k = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  host::Block b;
  b.id = "b-K";
  b.key = "K";
  b.viewer_pk = k;
  b.device = "Laptop";
  b.since = "2026-01-02T03:04:05Z";
  host::TicketKey tk;
  tk.first = {1, 2, 3, 4, 5, 6, 7, 8};
  tk.second.fill(9);
  std::string nines;
  for (int i = 0; i < 32; ++i) nines += i ? ",9" : "9";
  AnswerArgs refusal{"win-g-3", false, {}, std::nullopt, std::nullopt};
  AnswerArgs accept{"win-g-3", true, {"view", "input"}, true, "Ann \"A\"\n"};
  const host::Key32 key = counting_key();

  const std::pair<std::string, std::string> cases[] = {
      {link_cmd_hello(), R"({"t":"hello"})"},
      {link_cmd_hello_shown(), R"({"request_shown_v1":true,"t":"hello"})"},
      {link_cmd_activate(), R"({"t":"activate"})"},
      {link_cmd_set_accept(true), R"({"on":true,"t":"set_accept"})"},
      {link_cmd_set_allow_agents(false), R"({"on":false,"t":"set_allow_agents"})"},
      {link_cmd_set_address_mode("rotating"), R"({"mode":"rotating","t":"set_address_mode"})"},
      {link_cmd_set_blocked({}), R"({"keys":[],"t":"set_blocked"})"},
      {link_cmd_set_blocked(std::span(&key, 1)), R"({"keys":[")" + k + R"("],"t":"set_blocked"})"},
      {link_cmd_set_account_blocks("acct_1", {b}),
       R"({"entries":[{"account":null,"device":"Laptop","id":"b-K","key":"K","reported":false,)"
       R"("since":"2026-01-02T03:04:05Z","viewer_pk":")" + k + R"("}],"expected_account":"acct_1","t":"set_account_blocks"})"},
      {link_cmd_revoke_returning("p-K"), R"({"id":"p-K","t":"revoke_returning"})"},
      {link_cmd_set_ticket_keys(std::span(&tk, 1)), R"({"keys":[[[1,2,3,4,5,6,7,8],[)" + nines + R"(]]],"t":"set_ticket_keys"})"},
      {link_cmd_end_session(), R"({"t":"end_session"})"},
      {link_cmd_end_if_current("inst", 42), R"({"epoch":"42","instance":"inst","t":"end_session_if_current"})"},
      {link_cmd_clear_unattended(t), R"({"command_id":"c1","connection_generation":7,"t":"clear_unattended"})"},
      {link_cmd_device_grants_get(t, "acct"),
       R"({"command_id":"c1","connection_generation":7,"expected_account":"acct","t":"device_grants"})"},
      {link_cmd_set_device_grant(t, "acct", "g-" + k, 3, true, {"view", "files"}),
       R"({"command_id":"c1","connection_generation":7,"enabled":true,"expected_account":"acct","id":"g-)" + k +
           R"(","perms":["view","files"],"revision":3,"t":"set_device_grant"})"},
      {link_cmd_owner_binding(t, "acct", {}), R"({"account_id":"acct","command_id":"c1","connection_generation":7,"t":"owner_binding"})"},
      {link_cmd_owner_binding(t, "acct", {{k, 5}}),
       R"({"access_floors":{")" + k + R"(":5},"account_id":"acct","command_id":"c1","connection_generation":7,"t":"owner_binding"})"},
      {link_cmd_request_shown(t, "win-g-3", "g", 99),
       R"({"command_id":"c1","connection_generation":7,"received_us":99,"req":"win-g-3","t":"request_shown","worker_generation":"g"})"},
      {link_cmd_answer(refusal), R"({"accept":false,"perms":[],"req":"win-g-3","t":"answer"})"},
      {link_cmd_answer_tracked(refusal, t),
       R"({"accept":false,"command_id":"c1","connection_generation":7,"perms":[],"req":"win-g-3","t":"answer"})"},
      {link_cmd_answer(accept),
       R"({"accept":true,"perms":["view","input"],"remember":true,"req":"win-g-3","t":"answer","viewer_name":"Ann \"A\"\n"})"},
  };
  for (const auto& [line, want] : cases) {
    EXPECT_EQ(line, want + "\n");
    // The worker takes every one of them.
    EXPECT_FALSE(std::holds_alternative<host::cmd::Unparsable>(
        host::bridge_parse_command(std::string_view(line).substr(0, line.size() - 1))))
        << line;
  }
}

TEST(ServiceCommands, PasswordLinesStayInWipingBuffersAndEscape) {
  const std::string_view text = "pa\"ss\\word\n12";
  const SecretBytes password(text.data(), text.size());
  const SecretBytes plain = link_cmd_set_unattended(password, std::nullopt);
  EXPECT_EQ(plain.view(), "{\"password\":\"pa\\\"ss\\\\word\\n12\",\"t\":\"set_unattended\"}\n");
  const SecretBytes tracked = link_cmd_set_unattended(password, Tracking{"c9", 2});
  EXPECT_EQ(tracked.view(),
            "{\"command_id\":\"c9\",\"connection_generation\":2,\"password\":\"pa\\\"ss\\\\word\\n12\","
            "\"t\":\"set_unattended\"}\n");
  auto parsed = host::bridge_parse_command(tracked.view().substr(0, tracked.size() - 1));
  auto* set = std::get_if<host::cmd::SetUnattended>(&parsed);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->password, password);
}

TEST(ServiceCommands, CommandIdsHaveTheirForms) {
  const std::string id = link_command_id();
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id, link_command_id());
  const std::string u = link_uuid_v4();
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[8], '-');
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
}

}  // namespace
}  // namespace quil::desktop
