#include "quil/host/commands.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_lines.h"

namespace quil::host {
namespace {

using test::key_text;
using test::numbers;
using test::ticket_key;

constexpr size_t kUnparsable = 0;

template <typename C>
constexpr size_t index_of() {
  HostCommand c = C{};
  return c.index();
}

template <typename C>
C parsed(const std::string& line) {
  HostCommand c = bridge_parse_command(line);
  EXPECT_TRUE(std::holds_alternative<C>(c)) << line << " gave alternative " << c.index();
  return std::holds_alternative<C>(c) ? std::move(std::get<C>(c)) : C{};
}

const std::string kReply = R"("command_id":"c1","connection_generation":2)";
const std::string kGrantId = "g-" + key_text('b');

std::string grant_line(const std::string& extra) {
  return R"({"t":"set_device_grant",)" + kReply + R"(,"expected_account":"acc_1","id":")" + kGrantId +
         R"(","revision":0,"enabled":true,)" + extra + "}";
}

std::string floors(size_t n) {
  std::string s = "{";
  for (size_t i = 0; i < n; ++i) {
    char name[65];
    snprintf(name, sizeof name, "%064zx", i);
    s += (i ? ",\"" : "\"") + std::string(name) + "\":" + std::to_string(i);
  }
  return s + "}";
}

std::string block_entry(const std::string& viewer_pk) {
  return R"({"id":"b","key":"k","viewer_pk":")" + viewer_pk + R"(","device":"d","since":"s"})";
}

std::string blocks_line(size_t n, const std::string& viewer_pk = key_text('c')) {
  std::string s = R"({"t":"set_account_blocks","expected_account":"acc","entries":[)";
  for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + block_entry(viewer_pk);
  return s + "]}";
}

std::string keys_line(size_t n) {
  std::string s = R"({"t":"set_ticket_keys","keys":[)";
  for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + ticket_key(static_cast<int>(i));
  return s + "]}";
}

TEST(BridgeParseCommand, WordsAndRecordShapes) {
  struct Case {
    std::string line;
    size_t expect;
  };
  const std::string shown = R"({"t":"request_shown",)" + kReply + R"(,"req":"win-1-2","worker_generation":"ab",)";
  const std::string binding = R"({"t":"owner_binding",)" + kReply + R"(,"account_id":"acc",)";
  const std::vector<Case> cases = {
      // loose commands ignore what they do not read
      {R"({"t":"hello","command_id":"x"})", index_of<cmd::Hello>()},
      {R"({"t":"activate","extra":[1,2]})", index_of<cmd::Activate>()},
      {R"({"t":"end_session"})", index_of<cmd::EndSession>()},
      {R"({"t":"set_accept","on":true})", index_of<cmd::SetAccept>()},
      {R"({"t":"set_accept","on":1})", kUnparsable},
      {R"({"t":"set_accept"})", kUnparsable},
      {R"({"t":"set_allow_agents","on":false})", index_of<cmd::SetAllowAgents>()},
      {R"({"t":"set_address_mode","mode":"Fixed"})", kUnparsable},
      {R"({"t":"set_blocked"})", kUnparsable},
      {R"({"t":"set_blocked","keys":"x"})", kUnparsable},
      {R"({"t":"revoke_returning","id":""})", index_of<cmd::RevokeReturning>()},
      {R"({"t":"revoke_returning","id":null})", kUnparsable},
      {R"({"t":"clear_unattended"})", index_of<cmd::ClearUnattended>()},
      {R"({"t":"set_unattended"})", kUnparsable},
      {R"({"t":"answer","accept":true})", kUnparsable},
      {R"({"t":"answer","req":"r"})", kUnparsable},
      // not a command at all
      {R"({"t":"Hello"})", kUnparsable},
      {R"({"t":" hello"})", kUnparsable},
      {R"({"t":1})", kUnparsable},
      {R"({"on":true})", kUnparsable},
      {R"(["hello"])", kUnparsable},
      {R"("hello")", kUnparsable},
      {R"({"t":"hello"} x)", kUnparsable},
      {R"({"t":"hello")", kUnparsable},
      {"", kUnparsable},
      {R"({"t":"assistance_probe","command_id":"c","connection_generation":1})", kUnparsable},
      {R"({"t":"assistance_heartbeat","command_id":null})", kUnparsable},
      {"{\"t\":\"hello\"} \t\r\n", index_of<cmd::Hello>()},
      // strict records: exact members
      {R"({"t":"device_grants",)" + kReply + R"(,"expected_account":"acc"})", index_of<cmd::DeviceGrants>()},
      {R"({"t":"device_grants",)" + kReply + R"(,"expected_account":"acc","note":1})", kUnparsable},
      {R"({"t":"device_grants","command_id":"c1","expected_account":"acc"})", kUnparsable},
      {R"({"t":"device_grants",)" + kReply + R"(,"expected_account":"a.b"})", kUnparsable},
      {R"({"t":"device_grants",)" + kReply + R"(,"expected_account":")" + std::string(129, 'a') + "\"}",
       kUnparsable},
      {R"({"t":"device_grants",)" + kReply + R"(,"expected_account":")" + std::string(128, 'a') + "\"}",
       index_of<cmd::DeviceGrants>()},
      {R"({"t":"device_grants","command_id":"","connection_generation":2,"expected_account":"a"})", kUnparsable},
      {R"({"t":"device_grants","command_id":"c","connection_generation":0,"expected_account":"a"})", kUnparsable},
      {shown + R"("received_us":5})", index_of<cmd::RequestShown>()},
      {shown + R"("received_us":0})", kUnparsable},
      {shown + R"("received_us":5.0})", kUnparsable},
      {R"({"t":"request_shown",)" + kReply + R"(,"req":")" + std::string(512, 'r') +
           R"(","worker_generation":"ab","received_us":5})",
       index_of<cmd::RequestShown>()},
      {R"({"t":"request_shown",)" + kReply + R"(,"req":")" + std::string(513, 'r') +
           R"(","worker_generation":"ab","received_us":5})",
       kUnparsable},
      {R"({"t":"request_shown",)" + kReply + R"(,"req":"","worker_generation":"ab","received_us":5})",
       kUnparsable},
      {grant_line(R"("perms":["view","view"])"), index_of<cmd::SetDeviceGrant>()},
      {grant_line(R"("perms":[])"), index_of<cmd::SetDeviceGrant>()},
      {grant_line(R"("perms":["view","input","clipboard","files","view"])"), kUnparsable},
      {grant_line(R"("perms":["audio"])"), kUnparsable},
      {grant_line(R"("perms":["Input"])"), kUnparsable},
      {grant_line(R"("perms":"input")"), kUnparsable},
      {grant_line(R"("perms":[],"note":"x")"), kUnparsable},
      {grant_line(R"("perms":[],"revision":18446744073709551615)"), index_of<cmd::SetDeviceGrant>()},
      {grant_line(R"("perms":[],"revision":18446744073709551616)"), kUnparsable},
      {grant_line(R"("perms":[],"revision":-1)"), kUnparsable},
      {grant_line(R"("perms":[],"id":"g-)" + key_text('B') + "\""), kUnparsable},
      {grant_line(R"("perms":[],"id":")" + key_text('b') + "\""), kUnparsable},
      {grant_line(R"("perms":[],"id":"g-+1)" + key_text('b').substr(2) + "\""), kUnparsable},
      {binding + R"("access_floors":{}})", index_of<cmd::OwnerBinding>()},
      {R"({"t":"owner_binding",)" + kReply + R"(,"account_id":"acc"})", index_of<cmd::OwnerBinding>()},
      {binding + R"("access_floors":null})", kUnparsable},
      {binding + R"("access_floors":{")" + key_text('A') + R"(":1}})", kUnparsable},
      {binding + R"("access_floors":{")" + key_text('a') + R"(":-1}})", kUnparsable},
      {binding + R"("access_floors":)" + floors(4096) + "}", index_of<cmd::OwnerBinding>()},
      {binding + R"("access_floors":)" + floors(4097) + "}", kUnparsable},
      {keys_line(0), index_of<cmd::SetTicketKeys>()},
      {keys_line(32), index_of<cmd::SetTicketKeys>()},
      {keys_line(33), kUnparsable},
      {R"({"t":"set_ticket_keys","keys":[)" + ticket_key(4) + "," + ticket_key(4) + "]}", kUnparsable},
      {R"({"t":"set_ticket_keys","command_id":"c","keys":[]})", kUnparsable},
      {R"({"t":"set_ticket_keys","keys":[[)" + numbers(7) + "," + numbers(32) + "]]}", kUnparsable},
      {blocks_line(0), index_of<cmd::SetAccountBlocks>()},
      {blocks_line(1024), index_of<cmd::SetAccountBlocks>()},
      {blocks_line(1025), kUnparsable},
      {blocks_line(1, key_text('z')), kUnparsable},
      {R"({"t":"set_account_blocks","expected_account":"acc","entries":[],)" + kReply + "}", kUnparsable},
  };
  for (const Case& c : cases)
    EXPECT_EQ(bridge_parse_command(c.line).index(), c.expect) << c.line.substr(0, 200);
}

TEST(BridgeParseCommand, LooseMembersAsTheyAreCarried) {
  EXPECT_FALSE(parsed<cmd::Hello>(R"({"t":"hello","request_shown_v1":1})").shows_requests);
  EXPECT_TRUE(parsed<cmd::Hello>(R"({"t":"hello","request_shown_v1":true})").shows_requests);
  EXPECT_FALSE(parsed<cmd::SetAddressMode>(R"({"t":"set_address_mode","mode":"fixed"})").rotating);
  EXPECT_TRUE(parsed<cmd::SetAddressMode>(R"({"t":"set_address_mode","mode":"rotating"})").rotating);
  // A repeated member keeps its last value.
  EXPECT_FALSE(parsed<cmd::SetAccept>(R"({"t":"set_accept","on":true,"on":false})").on);

  EXPECT_TRUE(parsed<cmd::SetBlocked>(R"({"t":"set_blocked","keys":[]})").keys.empty());
  EXPECT_TRUE(parsed<cmd::SetBlocked>(R"({"t":"set_blocked","keys":[1,"zz"]})").keys.empty());
  auto blocked = parsed<cmd::SetBlocked>(R"({"t":"set_blocked","keys":[")" + key_text('A') + R"(",null,")" +
                                         key_text('0').substr(0, 62) + R"(",")" + key_text('1') + "\"]}");
  ASSERT_EQ(blocked.keys.size(), 2u);
  EXPECT_EQ(blocked.keys[0][0], 0xaa);
  EXPECT_EQ(blocked.keys[1][31], 0x11);
}

TEST(BridgeParseCommand, EndSessionIfCurrentEpochs) {
  struct Case {
    std::string epoch;  // the JSON value
    uint64_t expect;    // 0: unparsable
  };
  const Case cases[] = {
      {R"("+12")", 12},  {R"("0012")", 12}, {R"("1")", 1},    {R"("18446744073709551615")", UINT64_MAX},
      {R"("0")", 0},     {R"("")", 0},      {R"("-1")", 0},   {R"("18446744073709551616")", 0},
      {"12", 0},         {R"("+")", 0},     {R"("++1")", 0},  {R"(" 1")", 0},
      {R"("1e3")", 0},   {R"("+0")", 0},    {"null", 0},
  };
  for (const Case& c : cases) {
    const std::string line = R"({"t":"end_session_if_current","instance":"i","epoch":)" + c.epoch + "}";
    HostCommand r = bridge_parse_command(line);
    if (c.expect == 0) {
      EXPECT_TRUE(std::holds_alternative<cmd::Unparsable>(r)) << c.epoch;
    } else {
      ASSERT_TRUE(std::holds_alternative<cmd::EndSessionIfCurrent>(r)) << c.epoch;
      EXPECT_EQ(std::get<cmd::EndSessionIfCurrent>(r).epoch, c.expect);
    }
  }
  const std::string tail = R"(","epoch":"1"})";
  EXPECT_EQ(bridge_parse_command(R"({"t":"end_session_if_current","instance":")" + std::string(128, 'i') + tail)
                .index(),
            index_of<cmd::EndSessionIfCurrent>());
  EXPECT_EQ(bridge_parse_command(R"({"t":"end_session_if_current","instance":")" + std::string(129, 'i') + tail)
                .index(),
            kUnparsable);
  EXPECT_EQ(bridge_parse_command(R"({"t":"end_session_if_current","instance":")" + tail).index(), kUnparsable);
}

TEST(BridgeParseCommand, OptionalReplyAddressHalves) {
  struct Case {
    std::string members;
    bool parses;
    bool has_reply;
  };
  const Case cases[] = {
      {"", true, false},
      {R"(,"command_id":"c","connection_generation":18446744073709551615)", true, true},
      {R"(,"command_id":"c")", false, false},
      {R"(,"connection_generation":1)", false, false},
      {R"(,"command_id":"c","connection_generation":0)", false, false},
      {R"(,"command_id":"c","connection_generation":-1)", false, false},
      {R"(,"command_id":"c","connection_generation":2.0)", false, false},
      {R"(,"command_id":"c","connection_generation":"2")", false, false},
      {R"(,"command_id":"","connection_generation":2)", false, false},
      {R"(,"command_id":7,"connection_generation":2)", false, false},
      {R"(,"command_id":")" + std::string(128, 'c') + R"(","connection_generation":2)", true, true},
      {R"(,"command_id":")" + std::string(129, 'c') + R"(","connection_generation":2)", false, false},
      {R"(,"command_id":null,"connection_generation":null)", false, false},
  };
  for (const char* head : {R"({"t":"answer","req":"r","accept":false)", R"({"t":"set_unattended","password":"p")",
                           R"({"t":"clear_unattended")"}) {
    for (const Case& c : cases) {
      HostCommand r = bridge_parse_command(head + c.members + "}");
      ASSERT_EQ(!std::holds_alternative<cmd::Unparsable>(r), c.parses) << head << c.members;
      if (!c.parses) continue;
      const std::optional<ReplyAddress>* reply = std::visit(
          [](auto& x) -> const std::optional<ReplyAddress>* {
            if constexpr (requires { x.reply; }) {
              if constexpr (std::is_same_v<decltype(x.reply), std::optional<ReplyAddress>>) return &x.reply;
            }
            return nullptr;
          },
          r);
      ASSERT_NE(reply, nullptr);
      EXPECT_EQ(reply->has_value(), c.has_reply) << head << c.members;
    }
  }
}

TEST(BridgeParseCommand, AnswerKeepsWhatItCanUse) {
  auto a = parsed<cmd::Answer>(
      R"({"t":"answer","req":"win-1-2","accept":true,"perms":["files",3,"input"],"remember":"yes","viewer_name":""})");
  EXPECT_EQ(a.req, "win-1-2");
  EXPECT_TRUE(a.accept);
  EXPECT_EQ(a.perms, (std::vector<std::string>{"files", "input"}));
  EXPECT_FALSE(a.remember);
  EXPECT_FALSE(a.viewer_name);
  EXPECT_FALSE(a.reply);

  auto b = parsed<cmd::Answer>(
      R"({"t":"answer","req":"","accept":false,"perms":{"a":1},"remember":false,"viewer_name":"Ann",)" + kReply +
      "}");
  EXPECT_TRUE(b.perms.empty());
  EXPECT_EQ(b.remember, false);
  EXPECT_EQ(b.viewer_name, "Ann");
  EXPECT_EQ(b.reply, (ReplyAddress{"c1", 2}));
}

TEST(BridgeParseCommand, StrictRecordsCarryTheirMembers) {
  auto g = parsed<cmd::SetDeviceGrant>(grant_line(R"("perms":["input","files"],"revision":9)"));
  EXPECT_EQ(g.reply, (ReplyAddress{"c1", 2}));
  EXPECT_EQ(g.expected_account, "acc_1");
  EXPECT_EQ(g.id, kGrantId);
  EXPECT_EQ(g.client_key[0], 0xbb);
  EXPECT_EQ(g.revision, 9u);  // the last "revision" counts
  EXPECT_TRUE(g.enabled);
  EXPECT_EQ(g.perms, (std::vector<std::string>{"input", "files"}));

  auto o = parsed<cmd::OwnerBinding>(R"({"t":"owner_binding",)" + kReply + R"(,"account_id":"acc","access_floors":{")" +
                                     key_text('f') + R"(":18446744073709551615}})");
  ASSERT_EQ(o.access_floors.size(), 1u);
  EXPECT_EQ(o.access_floors.begin()->first[0], 0xff);
  EXPECT_EQ(o.access_floors.begin()->second, UINT64_MAX);

  // A repeated command_id is read with the second value.
  auto d = parsed<cmd::DeviceGrants>(
      R"({"t":"device_grants","command_id":"one","command_id":"two","connection_generation":5,"expected_account":"a"})");
  EXPECT_EQ(d.reply.command_id, "two");

  auto k = parsed<cmd::SetTicketKeys>(keys_line(2));
  ASSERT_EQ(k.keys.size(), 2u);
  EXPECT_EQ(k.keys[1].first[0], 1);
  EXPECT_EQ(k.keys[1].second[31], 7);

  auto b = parsed<cmd::SetAccountBlocks>(blocks_line(2));
  EXPECT_EQ(b.expected_account, "acc");
  ASSERT_EQ(b.entries.size(), 2u);
  EXPECT_EQ(b.entries[0].viewer_pk, key_text('c'));
}

TEST(BridgeParseCommand, PasswordLeavesThroughAWipedBuffer) {
  auto line = worker_json_parse_value(R"({"t":"set_unattended","password":"s3cret"})");
  ASSERT_TRUE(line);
  HostCommand c = bridge_parse_command_value(std::move(*line));
  ASSERT_TRUE(std::holds_alternative<cmd::SetUnattended>(c));
  EXPECT_EQ(std::get<cmd::SetUnattended>(c).password.view(), "s3cret");
}

TEST(BridgeParseCommand, UnparsableLogLine) {
  const std::string line = "{\"t\":\"x\"}!";
  ASSERT_EQ(line.size(), 10u);
  EXPECT_TRUE(std::holds_alternative<cmd::Unparsable>(bridge_parse_command(line)));
  EXPECT_EQ(unparsable_command_log(line.size()), "ignoring an unparsable command (10 bytes)");
}

}  // namespace
}  // namespace quil::host
