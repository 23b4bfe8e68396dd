// The assistance lease: read from a value in both forms, written as a value, compared member by member.
#include <gtest/gtest.h>

#include <string>

#include "quil/records/desktop/lease.h"
#include "read_helpers.h"

using namespace quil::records;
using namespace quil::records::testing;

namespace {

std::string numbers(int n, int first = 1) { return number_array(n, first); }

// The object with one member's value replaced, or with one more member.
std::string lease_text(std::string_view key = "", std::string_view value = "") {
  const std::pair<std::string, std::string> members[] = {
      {"worker_boot", R"("boot-1")"}, {"lease_id", R"("c-9")"},     {"authority_nonce", numbers(32)},
      {"pipe_generation", "3"},       {"client_pid", "4242"},       {"console_session", "1"},
      {"host_key", numbers(32, 0)},   {"name", R"("Front desk")"}, {"platform", R"("windows")"},
  };
  std::string s = "{";
  bool known = false;
  for (const auto& [k, v] : members) {
    known = known || k == key;
    if (k == key && value.empty()) continue;  // left out
    s += (s.size() > 1 ? ",\"" : "\"") + k + "\":" + (k == key ? std::string(value) : v);
  }
  if (!key.empty() && !known) s += ",\"" + std::string(key) + "\":" + std::string(value);
  return s + "}";
}

}  // namespace

TEST(Lease, ReadOrRefusedWithExactTexts) {
  const struct {
    std::string text;
    std::string outcome;
  } cases[] = {
      {lease_text(), "ok"},
      {lease_text("pipe_generation", "18446744073709551615"), "ok"},
      {lease_text("platform"), "missing field `platform`"},
      {lease_text("t", "1"),
       "unknown field `t`, expected one of `worker_boot`, `lease_id`, `authority_nonce`, `pipe_generation`, "
       "`client_pid`, `console_session`, `host_key`, `name`, `platform`"},
      {lease_text("client_pid", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {lease_text("client_pid", "-1"), "invalid value: integer `-1`, expected u32"},
      {lease_text("client_pid", R"("4242")"), R"(invalid type: string "4242", expected u32)"},
      {lease_text("console_session", "1.0"), "invalid type: floating point `1.0`, expected u32"},
      {lease_text("host_key", '"' + std::string(64, 'a') + '"'),
       R"(invalid type: string ")" + std::string(64, 'a') + R"(", expected an array of length 32)"},
      {lease_text("host_key", R"("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=")"),
       R"(invalid type: string "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", expected an array of length 32)"},
      {lease_text("host_key", numbers(31)), "invalid length 31, expected an array of length 32"},
      {lease_text("host_key", numbers(33)), "invalid length 33, expected fewer elements in array"},
      {lease_text("authority_nonce", numbers(32, 256)), "invalid value: integer `256`, expected u8"},
      {R"(["boot","id"])", "invalid length 2, expected struct Lease with 9 elements"},
      {"[\"b\",\"i\"," + numbers(32) + ",1,2,3," + numbers(32) + ",\"n\",\"windows\"]", "ok"},
      {"[\"b\",\"i\"," + numbers(32) + ",1,2,3," + numbers(32) + ",\"n\",\"windows\",null]",
       "invalid length 10, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct Lease"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_outcome<Lease>(c.text), c.outcome) << c.text;
}

TEST(Lease, WrittenAsAValueAndReadBackEqual) {
  const Lease l = *lease_from_json(*json::parse(lease_text()));
  EXPECT_EQ(l.worker_boot, "boot-1");
  EXPECT_EQ(l.authority_nonce[0], 1);
  EXPECT_EQ(l.authority_nonce[31], 31);
  EXPECT_EQ(l.client_pid, 4242u);
  EXPECT_EQ(json::compact_text(lease_to_json(l)),
            R"({"authority_nonce":)" + numbers(32) + R"(,"client_pid":4242,"console_session":1,"host_key":)" +
                numbers(32, 0) +
                R"(,"lease_id":"c-9","name":"Front desk","pipe_generation":3,"platform":"windows",)"
                R"("worker_boot":"boot-1"})");
  EXPECT_EQ(*lease_from_json(lease_to_json(l)), l);

  // One member apart is another lease, whichever member it is.
  const auto differs = [&](auto change) {
    Lease other = l;
    change(other);
    return !(other == l);
  };
  EXPECT_TRUE(differs([](Lease& o) { o.worker_boot += "x"; }));
  EXPECT_TRUE(differs([](Lease& o) { o.lease_id += "x"; }));
  EXPECT_TRUE(differs([](Lease& o) { o.authority_nonce[31] ^= 1; }));
  EXPECT_TRUE(differs([](Lease& o) { ++o.pipe_generation; }));
  EXPECT_TRUE(differs([](Lease& o) { ++o.client_pid; }));
  EXPECT_TRUE(differs([](Lease& o) { ++o.console_session; }));
  EXPECT_TRUE(differs([](Lease& o) { o.host_key[0] ^= 1; }));
  EXPECT_TRUE(differs([](Lease& o) { o.name += "x"; }));
  EXPECT_TRUE(differs([](Lease& o) { o.platform = "linux"; }));
}
