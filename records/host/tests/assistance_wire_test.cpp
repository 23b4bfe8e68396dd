#include "quil/records/host/assistance_wire.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_lines.h"

namespace quil::host {
namespace {

using test::lease_text;
using test::numbers;
using test::ticket_key;

const std::string kReply = R"("command_id":"c1","connection_generation":2)";

std::string op(const std::string& t, const std::string& members, const std::string& reply = kReply) {
  std::string s = R"({"t":")" + t + "\"";
  if (!reply.empty()) s += "," + reply;
  if (!members.empty()) s += "," + members;
  return s + "}";
}

std::string claim_text(const std::string& host_key = numbers(32), const std::string& viewer_key = numbers(32)) {
  return R"({"id":"a-1","claim_id":"cl","authority_nonce":)" + numbers(32) + R"(,"host_key":)" + host_key +
         R"(,"viewer_key":)" + viewer_key +
         R"(,"helper_account":"h","helper_auth_session":"s","helper_jkt":"j","helper_email":"e@x","helper_device_name":"d"})";
}

const std::string kLease = R"("lease":)" + lease_text();
const std::string kAnswer = kLease + R"(,"req":"win-1-2","accept":true,"perms":[])";
const std::string kReceipt = R"({"message":[1,2],"signature":)" + numbers(64) + R"(,"key_id":)" + numbers(8) + "}";

// The nine values of the test lease in declaration order.
std::string lease_array(size_t n) {
  const std::vector<std::string> v = {R"("0123456789abcdef0123456789abcdef")", R"("c-1")", numbers(32), "3", "77", "1",
                                      numbers(32, 0), R"("PC")", R"("windows")", R"("more")"};
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + v[i];
  return s + "]";
}

std::string with_lease_member(const std::string& name, const std::string& value) {
  json::Value l = *worker_json_parse_value(lease_text());
  l.set(name, *worker_json_parse_value(value));
  return json::compact_text(l);
}

TEST(AssistanceWire, WhichLinesAreOperations) {
  struct Case {
    std::string line;
    int expect;  // the Operation alternative, or -1: not an operation
  };
  const std::vector<Case> cases = {
      {op("assistance_prepare", R"("authority_nonce":)" + numbers(32) + R"(,"indicator_hwnd":4242)"), 0},
      {op("assistance_sign", kLease + R"(,"message":[])"), 1},
      {op("assistance_start", kLease + R"(,"id":"a-1","discovery_secret":)" + numbers(32) +
                                  R"(,"expires_at":18446744073709551615,"keys":[])"),
       2},
      {op("assistance_start", kLease + R"(,"id":"a-1","discovery_secret":)" + numbers(32) +
                                  R"(,"expires_at":1,"keys":[)" + ticket_key(1) + "]"),
       2},
      {op("assistance_start", kLease + R"(,"id":"a-1","discovery_secret":)" + numbers(32) +
                                  R"(,"expires_at":1,"keys":[[)" + numbers(7) + "," + numbers(32) + "]]"),
       -1},
      {op("assistance_install_claim", kLease + R"(,"claim":)" + claim_text()), 3},
      {op("assistance_answer", kAnswer), 4},
      {op("assistance_answer", kAnswer + R"(,"receipt":null)"), 4},
      {op("assistance_answer", kAnswer + R"(,"receipt":)" + kReceipt), 4},
      {op("assistance_answer", kAnswer + R"(,"receipt":{})"), -1},
      {op("assistance_answer", kLease + R"(,"req":"r","accept":1,"perms":[])"), -1},
      {op("assistance_answer", kLease + R"(,"req":"r","accept":true)"), -1},
      {op("assistance_end", kLease), 5},
      {op("assistance_end", kLease + R"(,"note":null)"), -1},
      {op("assistance_end", ""), -1},
      {op("assistance_heartbeat", kLease + R"(,"indicator_hwnd":0)", ""), 6},
      {op("assistance_heartbeat", kLease + R"(,"indicator_hwnd":0)"), -1},
      {op("assistance_heartbeat", kLease + R"(,"indicator_hwnd":0)", R"("command_id":null)"), -1},
      {op("assistance_heartbeat", kLease + R"(,"indicator_hwnd":0)", R"("connection_generation":null)"), -1},
      {op("assistance_recover", R"("prepare_id":"p","authority_nonce":)" + numbers(32)), 7},
      {op("assistance_probe", ""), 8},
      {op("assistance_probe", R"("lease":5,"anything":[{}])"), 8},
      {op("assistance_probe", "", ""), -1},
      // reply identifiers
      {op("assistance_probe", "", R"("command_id":")" + std::string(128, 'c') + R"(","connection_generation":1)"), 8},
      {op("assistance_probe", "", R"("command_id":")" + std::string(129, 'c') + R"(","connection_generation":1)"),
       -1},
      {op("assistance_probe", "", R"("command_id":"","connection_generation":1)"), -1},
      {op("assistance_probe", "", R"("command_id":5,"connection_generation":1)"), -1},
      {op("assistance_probe", "", R"("command_id":"c")"), -1},
      {op("assistance_probe", "", R"("command_id":"c","connection_generation":18446744073709551615)"), 8},
      {op("assistance_probe", "", R"("command_id":"c","connection_generation":0)"), -1},
      {op("assistance_probe", "", R"("command_id":"c","connection_generation":-1)"), -1},
      {op("assistance_probe", "", R"("command_id":"c","connection_generation":1.0)"), -1},
      {op("assistance_probe", "", R"("command_id":"c","connection_generation":1e3)"), -1},
      {op("assistance_probe", "", R"("command_id":"c","connection_generation":"1")"), -1},
      {op("assistance_probe", "", R"("command_id":"c","connection_generation":-0)"), -1},
      // nonces and words
      {op("assistance_prepare", R"("authority_nonce":)" + numbers(31) + R"(,"indicator_hwnd":1)"), -1},
      {op("assistance_prepare", R"("authority_nonce":)" + numbers(33) + R"(,"indicator_hwnd":1)"), -1},
      {op("assistance_prepare", R"("authority_nonce":)" + numbers(32, 256) + R"(,"indicator_hwnd":1)"), -1},
      {op("assistance_prepare", R"("authority_nonce":)" + numbers(32) + R"(,"indicator_hwnd":-0)"), -1},
      {op("Assistance_probe", ""), -1},
      {op("assistance_PROBE", ""), -1},
      {op("hello", ""), -1},
      {R"(["assistance_probe"])", -1},
      {R"({"command_id":"c","connection_generation":1})", -1},
      {op("assistance_probe", "") + "  \r", 8},
      {op("assistance_probe", "") + "\t\n", 8},
      {op("assistance_probe", "") + " x", -1},
      {op("assistance_probe", "") + op("assistance_probe", ""), -1},
  };
  for (const Case& c : cases) {
    auto r = assistance_wire_parse_command(c.line);
    EXPECT_EQ(r ? static_cast<int>(r->operation.index()) : -1, c.expect) << c.line.substr(0, 300);
  }
}

TEST(AssistanceWire, ReplyIdentifiersTravelWithTheOperation) {
  auto end = assistance_wire_parse_command(op("assistance_end", kLease));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->command_id, "c1");
  EXPECT_EQ(end->connection_generation, 2u);
  auto beat = assistance_wire_parse_command(op("assistance_heartbeat", kLease + R"(,"indicator_hwnd":9)", ""));
  ASSERT_TRUE(beat);
  EXPECT_FALSE(beat->command_id);
  EXPECT_EQ(std::get<AssistanceHeartbeat>(beat->operation).indicator_hwnd, 9u);
  // A repeated member counts with its last value, the reply identifiers included.
  auto twice = assistance_wire_parse_command(
      R"({"t":"assistance_probe","command_id":"a","command_id":"b","connection_generation":0,"connection_generation":4})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->command_id, "b");
  EXPECT_EQ(twice->connection_generation, 4u);
}

TEST(AssistanceWire, ReceiptAbsentNullOrGiven) {
  for (const std::string& extra : {std::string(), std::string(R"(,"receipt":null)")}) {
    auto r = assistance_wire_parse_command(op("assistance_answer", kAnswer + extra));
    ASSERT_TRUE(r) << extra;
    EXPECT_FALSE(std::get<AssistanceAnswer>(r->operation).receipt) << extra;
  }
  auto given = assistance_wire_parse_command(op("assistance_answer", kAnswer + R"(,"receipt":)" + kReceipt));
  ASSERT_TRUE(given);
  const auto& receipt = std::get<AssistanceAnswer>(given->operation).receipt;
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->message, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(receipt->signature.size(), 64u);
}

TEST(AssistanceWire, RecordForms) {
  struct Case {
    const char* what;
    bool (*read)(const json::Value&);
    std::string text;
    bool reads;
  };
  auto lease = [](const json::Value& v) -> bool { return lease_from_json(v).has_value(); };
  auto claim = [](const json::Value& v) -> bool { return claim_from_json(v).has_value(); };
  auto receipt = [](const json::Value& v) -> bool { return receipt_from_json(v).has_value(); };
  const std::string lease_extra = lease_text().substr(0, lease_text().size() - 1) + R"(,"x":1})";
  const std::vector<Case> cases = {
      {"lease object", lease, lease_text(), true},
      {"lease with a tenth member", lease, lease_extra, false},
      {"lease of 9", lease, lease_array(9), true},
      {"lease of 8", lease, lease_array(8), false},
      {"lease of 10", lease, lease_array(10), false},
      {"lease as text", lease, R"("lease")", false},
      {"lease null", lease, "null", false},
      {"pipe generation max", lease, with_lease_member("pipe_generation", "18446744073709551615"), true},
      {"pipe generation over", lease, with_lease_member("pipe_generation", "18446744073709551616"), false},
      {"pipe generation 1.0", lease, with_lease_member("pipe_generation", "1.0"), false},
      {"client pid max", lease, with_lease_member("client_pid", "4294967295"), true},
      {"client pid over", lease, with_lease_member("client_pid", "4294967296"), false},
      {"host key as hex", lease, with_lease_member("host_key", "\"" + std::string(64, '0') + "\""), false},
      {"claim", claim, claim_text(), true},
      {"claim host key 31", claim, claim_text(numbers(31)), false},
      {"claim host key 33", claim, claim_text(numbers(33)), false},
      {"claim viewer key 256", claim, claim_text(numbers(32), numbers(32, 256)), false},
      {"claim viewer key -1", claim, claim_text(numbers(32), numbers(32, -1)), false},
      {"claim viewer key 2.0", claim, claim_text(numbers(32), "[2.0" + numbers(31).replace(0, 1, ",")), false},
      {"receipt", receipt, kReceipt, true},
      {"receipt with empty message", receipt, R"({"message":[],"signature":[],"key_id":)" + numbers(8) + "}", true},
      {"receipt as array", receipt, "[[1],[2]," + numbers(8) + "]", true},
      {"receipt message as text", receipt, R"({"message":"0a0b","signature":[],"key_id":)" + numbers(8) + "}", false},
      {"receipt key id 7", receipt, R"({"message":[],"signature":[],"key_id":)" + numbers(7) + "}", false},
      {"receipt empty", receipt, "{}", false},
  };
  for (const Case& c : cases) {
    auto v = worker_json_parse_value(c.text);
    ASSERT_TRUE(v) << c.what << ": " << c.text;
    EXPECT_EQ(c.read(*v), c.reads) << c.what << ": " << c.text;
  }
}

TEST(AssistanceWire, WrittenLeaseComesBackInAnyOrder) {
  Lease l;
  l.worker_boot = "0123456789abcdef0123456789abcdef";
  l.lease_id = "c-7";
  l.authority_nonce.fill(9);
  l.pipe_generation = 4;
  l.client_pid = 1234;
  l.console_session = 2;
  l.host_key[0] = 200;
  l.name = "Desk";
  l.platform = "windows";
  // The app hands the lease back with its members reordered (declaration order here).
  const std::string sent = op("assistance_end", R"("lease":)" + json::to_text(l));
  ASSERT_NE(sent, op("assistance_end", R"("lease":)" + json::compact_text(lease_to_json(l))));
  auto r = assistance_wire_parse_command(sent);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<AssistanceEnd>(r->operation).lease, l);
}

TEST(AssistanceWire, ValueIsLeftForTheCommandParser) {
  auto v = worker_json_parse_value(R"({"t":"answer","req":"r","accept":true,"command_id":"c","connection_generation":3})");
  ASSERT_TRUE(v);
  const json::Value before = *v;
  EXPECT_FALSE(assistance_wire_parse_value(*v));
  EXPECT_EQ(*v, before);
  auto probe = worker_json_parse_value(op("assistance_probe", ""));
  const json::Value probe_before = *probe;
  EXPECT_TRUE(assistance_wire_parse_value(*probe));
  EXPECT_EQ(*probe, probe_before);
}

}  // namespace
}  // namespace quil::host
