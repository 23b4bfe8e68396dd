// The host worker's answers: read from their lines, and handed only to the command that waits.
#include <gtest/gtest.h>

#include <string>

#include "quil/records/desktop/host_pipe.h"
#include "read_helpers.h"

using namespace quil::records;
using namespace quil::records::testing;

namespace {

std::string nonce_text(int n, int first = 0) { return number_array(n, first); }

Nonce nonce(uint8_t fill) {
  Nonce n{};
  n.fill(fill);
  return n;
}

}  // namespace

TEST(HostReplies, ReadOrRefusedWithExactTexts) {
  const struct {
    const char* record;
    std::string text;
    std::string outcome;
  } cases[] = {
      // PasswordReply refuses unknown keys, `t` among them.
      {"password", R"({"command_id":"c","connection_generation":1,"enabled":true})", "ok"},
      {"password", R"({"command_id":"c","connection_generation":1,"enabled":true,"error":null})", "ok"},
      {"password", R"({"t":"password_result","command_id":"c","connection_generation":1,"enabled":true})",
       "unknown field `t`, expected one of `command_id`, `connection_generation`, `enabled`, `error`"},
      {"password", R"({"command_id":"c","connection_generation":1,"error":"admin-required"})",
       "missing field `enabled`"},
      {"password", R"({"command_id":"c","connection_generation":1,"enabled":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"password", R"(["c",1,false,null])", "ok"},
      {"password", R"(["c",1,false])", "invalid length 3, expected struct PasswordReply with 4 elements"},
      {"password", R"({"command_id":"c","connection_generation":18446744073709551615,"enabled":true})", "ok"},
      {"password", R"({"command_id":"c","connection_generation":18446744073709551616,"enabled":true})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"password", R"({"command_id":5,"connection_generation":1,"enabled":true})",
       "invalid type: integer `5`, expected a string"},
      {"password", "7", "invalid type: integer `7`, expected struct PasswordReply"},
      // AssistanceReply ignores them, and reads its nonce as 32 numbers.
      {"assistance", R"({"t":"assistance_result","command_id":"c","connection_generation":1,"operation":"probe"})",
       "ok"},
      {"assistance", R"({"command_id":"c","connection_generation":1,"operation":"sign","authority_nonce":)" +
                         nonce_text(32, 255) + "}",
       "ok"},
      {"assistance", R"({"command_id":"c","connection_generation":1,"operation":"sign","authority_nonce":)" +
                         nonce_text(31) + "}",
       "invalid length 31, expected an array of length 32"},
      {"assistance", R"({"command_id":"c","connection_generation":1,"operation":"sign","authority_nonce":)" +
                         nonce_text(33) + "}",
       "invalid length 33, expected fewer elements in array"},
      {"assistance", R"({"command_id":"c","connection_generation":1,"operation":"sign","authority_nonce":)" +
                         nonce_text(32, 256) + "}",
       "invalid value: integer `256`, expected u8"},
      {"assistance", R"({"command_id":"c","connection_generation":1,"operation":"sign","authority_nonce":)" +
                         nonce_text(32, -1) + "}",
       "invalid value: integer `-1`, expected u8"},
      {"assistance",
       R"({"command_id":"c","connection_generation":1,"operation":"sign","authority_nonce":[1.5]})",
       "invalid type: floating point `1.5`, expected u8"},
      {"assistance", R"({"command_id":"c","connection_generation":1,"operation":"sign","authority_nonce":"AAAA"})",
       R"(invalid type: string "AAAA", expected an array of length 32)"},
      {"assistance", R"(["c",1,"probe",null,null])",
       "invalid length 5, expected struct AssistanceReply with 6 elements"},
      {"assistance", R"({"command_id":"c","operation":"probe"})", "missing field `connection_generation`"},
      // DeviceGrantsReply and OwnerBindingReply ignore unknown keys too.
      {"grants", R"({"t":"x","command_id":"c","connection_generation":1,"account_id":"a","operation":"set",)"
                 R"("snapshot":{"available":true},"error":"busy"})",
       "ok"},
      {"grants", R"(["c",1,"a","get",null,null,7])", "invalid length 7, expected fewer elements in array"},
      {"binding", R"({"t":"x","command_id":"c","connection_generation":1,"account_id":"a","binding":null})", "ok"},
      {"binding", R"({"command_id":"c","connection_generation":1,"account_id":"a","binding":{"account_id":"a"}})",
       "missing field `host_key`"},
      {"binding", R"(["c",1,"a",null])", "invalid length 4, expected struct OwnerBindingReply with 5 elements"},
      // RequestShownReply refuses them, and reports its first missing member in declaration order.
      {"shown", R"({"command_id":"c","connection_generation":1,"worker_generation":"w","req":"r","received_us":5})",
       "ok"},
      {"shown", R"({"connection_generation":1,"worker_generation":"w","received_us":5})", "missing field `command_id`"},
      {"shown", R"({"command_id":"c","connection_generation":1,"received_us":5})",
       "missing field `worker_generation`"},
      {"shown", R"({"command_id":"c","connection_generation":1,"worker_generation":"w","req":"r","received_us":5,)"
                R"("deadline_at":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {"shown", R"({"command_id":"c","connection_generation":1,"worker_generation":"w","req":"r","received_us":5,)"
                R"("deadline_at":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"shown", R"({"command_id":"c","connection_generation":1,"worker_generation":"w","req":"r","received_us":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"shown", R"(["c",1,"w","r",5,null,null,null])", "invalid length 8, expected fewer elements in array"},
      {"shown", R"(["c",1,"w","r",5,null])", "invalid length 6, expected struct RequestShownReply with 7 elements"},
  };
  for (const auto& c : cases) {
    const std::string_view r = c.record;
    const std::string got = r == "password"     ? value_outcome<PasswordReply>(c.text)
                            : r == "assistance" ? value_outcome<AssistanceReply>(c.text)
                            : r == "grants"     ? value_outcome<DeviceGrantsReply>(c.text)
                            : r == "binding"    ? value_outcome<OwnerBindingReply>(c.text)
                                                : value_outcome<RequestShownReply>(c.text);
    EXPECT_EQ(got, c.outcome) << c.text;
  }
}

TEST(HostReplies, OptionalMembersAndFreeFormData) {
  auto a = value_read<AssistanceReply>(
      R"({"command_id":"c","connection_generation":1,"operation":"end","data":null,"error":null})");
  EXPECT_EQ(a.data, std::nullopt);
  EXPECT_EQ(a.authority_nonce, std::nullopt);
  for (const char* data : {"false", "0", R"("")", "{}"}) {
    a = value_read<AssistanceReply>(
        std::string(R"({"command_id":"c","connection_generation":1,"operation":"end","data":)") + data + "}");
    ASSERT_TRUE(a.data) << data;
    EXPECT_EQ(*a.data, *json::parse(data));
  }
  const auto g = value_read<DeviceGrantsReply>(
      R"({"command_id":"c","connection_generation":2,"account_id":"a","operation":"set","snapshot":{"clients":[]},"error":"busy"})");
  EXPECT_EQ(json::compact_text(*g.snapshot), R"({"clients":[]})");
  EXPECT_EQ(g.error, "busy");
  const auto s = value_read<RequestShownReply>(
      R"({"command_id":"c","connection_generation":1,"worker_generation":"w","req":"r","received_us":5,"deadline_at":null})");
  EXPECT_EQ(s.deadline_at, std::nullopt);
}

TEST(HostReplies, LinesSortedByTheirKind) {
  // The strict two lose their `t` before reading; the lenient three keep it.
  auto ev = host_pipe_reply_parse(R"({"t":"password_result","command_id":"c","connection_generation":3,"enabled":true})");
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::get<PasswordReply>(std::get<HostReply>(*ev)), (PasswordReply{"c", 3, true, std::nullopt}));
  ev = host_pipe_reply_parse(
      R"({"t":"request_shown_result","command_id":"c","connection_generation":3,"worker_generation":"w","req":"r",)"
      R"("received_us":9,"deadline_at":1700000000000,"error":null})");
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::get<RequestShownReply>(std::get<HostReply>(*ev)).deadline_at, 1700000000000u);
  ev = host_pipe_reply_parse(
      R"({"t":"owner_binding_result","command_id":"c","connection_generation":3,"account_id":"a","binding":null})");
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::get<HostReply>(*ev).index(), static_cast<size_t>(ReplyKind::owner_binding));

  const std::string key(64, 'e');
  ev = host_pipe_reply_parse(R"({"t":"access_policy","account_id":"a","host_key":")" + key + R"(","revision":4})");
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::get<AccessPolicy>(*ev), (AccessPolicy{"a", key, 4}));

  for (const std::string& line : {
           std::string(R"({"t":"password_result","command_id":"c","connection_generation":3,"enabled":true,"x":1})"),
           std::string(R"({"t":"access_policy","account_id":"a","host_key":"E","revision":4})"),
           std::string(R"({"t":"access_policy","account_id":"a","host_key":")") + key + R"(","revision":0})",
           std::string(R"({"t":"status","command_id":"c","connection_generation":3,"enabled":true})"),
           std::string(R"({"command_id":"c","connection_generation":3,"enabled":true})"),
           std::string(R"(["password_result","c",3,true,null])"),
           std::string(R"({"t":"password_result")"),
       })
    EXPECT_FALSE(host_pipe_reply_parse(line)) << line;
  // The same extra member is ignored where the record skips unknown keys.
  EXPECT_TRUE(host_pipe_reply_parse(
      R"({"t":"assistance_result","command_id":"c","connection_generation":3,"operation":"probe","x":1})"));
}

TEST(WaitingCommands, HandsAReplyOnlyToItsOwnCommand) {
  WaitingCommands<int> waiting;
  ASSERT_TRUE(waiting.add("a1", 5, AssistanceWait{"sign", nonce(7)}, 1));
  ASSERT_TRUE(waiting.add("a2", 5, AssistanceWait{"probe", std::nullopt}, 2));
  ASSERT_TRUE(waiting.add("g1", 5, DeviceGrantsWait{"acc", "set"}, 3));
  ASSERT_TRUE(waiting.add("o1", 5, OwnerBindingWait{"acc"}, 4));
  ASSERT_TRUE(waiting.add("r1", 5, RequestShownWait{"w1", "req", 1000}, 5));
  ASSERT_TRUE(waiting.add("p1", 4, PasswordWait{}, 6));  // sent on the connection before
  EXPECT_FALSE(waiting.add("a1", 5, AssistanceWait{"end", std::nullopt}, 9));

  const struct {
    const char* what;
    HostReply reply;
    uint64_t line_generation;
  } dropped[] = {
      {"a stale generation", AssistanceReply{"a1", 4, "sign", nonce(7)}, 4},
      {"the line came on another connection", AssistanceReply{"a1", 5, "sign", nonce(7)}, 6},
      {"another operation", AssistanceReply{"a1", 5, "end", nonce(7)}, 5},
      {"other nonce bytes", AssistanceReply{"a1", 5, "sign", nonce(8)}, 5},
      {"no nonce where the command had one", AssistanceReply{"a1", 5, "sign", std::nullopt}, 5},
      {"a nonce where the command had none", AssistanceReply{"a2", 5, "probe", nonce(7)}, 5},
      {"another kind under the same id", OwnerBindingReply{"a1", 5, "acc"}, 5},
      {"no such command", AssistanceReply{"zz", 5, "sign", nonce(7)}, 5},
      {"another account", DeviceGrantsReply{"g1", 5, "other", "set"}, 5},
      {"another grants operation", DeviceGrantsReply{"g1", 5, "acc", "get"}, 5},
      {"another binding account", OwnerBindingReply{"o1", 5, "other"}, 5},
      {"another received_us", RequestShownReply{"r1", 5, "w1", "req", 1001}, 5},
      {"another worker generation", RequestShownReply{"r1", 5, "w2", "req", 1000}, 5},
      {"another request", RequestShownReply{"r1", 5, "w1", "req2", 1000}, 5},
      {"the command was sent on an earlier connection", PasswordReply{"p1", 5, true}, 5},
  };
  for (const auto& d : dropped) EXPECT_EQ(waiting.take(d.reply, d.line_generation), std::nullopt) << d.what;
  EXPECT_EQ(waiting.waiting(ReplyKind::assistance), 2u);
  EXPECT_EQ(waiting.waiting(ReplyKind::request_shown), 1u);

  // A match is delivered once, and the command no longer waits.
  const HostReply match = AssistanceReply{"a1", 5, "sign", nonce(7), json::Value(1), std::nullopt};
  EXPECT_EQ(waiting.take(match, 5), 1);
  EXPECT_EQ(waiting.take(match, 5), std::nullopt);
  EXPECT_EQ(waiting.take(AssistanceReply{"a2", 5, "probe", std::nullopt}, 5), 2);
  EXPECT_EQ(waiting.take(DeviceGrantsReply{"g1", 5, "acc", "set"}, 5), 3);
  EXPECT_EQ(waiting.take(OwnerBindingReply{"o1", 5, "acc"}, 5), 4);
  EXPECT_EQ(waiting.take(RequestShownReply{"r1", 5, "w1", "req", 1000}, 5), 5);
  EXPECT_EQ(waiting.take(PasswordReply{"p1", 4, false}, 4), 6);
  for (size_t k = 0; k < kReplyKinds; ++k) EXPECT_EQ(waiting.waiting(static_cast<ReplyKind>(k)), 0u);

  ASSERT_TRUE(waiting.add("p2", 7, PasswordWait{}, 8));
  EXPECT_EQ(waiting.remove(ReplyKind::password, "p2"), 8);
  EXPECT_EQ(waiting.take(PasswordReply{"p2", 7, true}, 7), std::nullopt);
}
