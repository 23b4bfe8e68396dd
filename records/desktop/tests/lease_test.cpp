#include "quil/records/desktop/lease.h"

#include <string>

#include <gtest/gtest.h>

namespace quil::records {
namespace {

Lease sample() {
  Lease l;
  l.worker_boot = "0123456789abcdef0123456789abcdef";
  l.lease_id = "c-1";
  for (uint8_t i = 0; i < 32; ++i) l.authority_nonce[i] = i;
  l.pipe_generation = 18446744073709551615ull;
  l.client_pid = 4294967295u;
  l.console_session = 1;
  l.host_key[31] = 255;
  l.name = "PC \"one\"";
  l.platform = "windows";
  return l;
}

std::string numbers(const std::array<uint8_t, 32>& a) {
  std::string s = "[";
  for (size_t i = 0; i < a.size(); ++i) s += (i ? "," : "") + std::to_string(a[i]);
  return s + "]";
}

TEST(Lease, WrittenWithMembersInByteOrderAndReadBack) {
  const Lease l = sample();
  const std::string text = json::compact_text(lease_to_json(l));
  EXPECT_EQ(text, "{\"authority_nonce\":" + numbers(l.authority_nonce) +
                      ",\"client_pid\":4294967295,\"console_session\":1,\"host_key\":" + numbers(l.host_key) +
                      ",\"lease_id\":\"c-1\",\"name\":\"PC \\\"one\\\"\",\"pipe_generation\":18446744073709551615,"
                      "\"platform\":\"windows\",\"worker_boot\":\"0123456789abcdef0123456789abcdef\"}");
  auto back = lease_from_json(*json::parse(text));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, l);
}

TEST(Lease, ArrayFormTakesExactlyNineValues) {
  const Lease l = sample();
  const json::Value object = lease_to_json(l);
  json::Array nine;
  for (const char* key : {"worker_boot", "lease_id", "authority_nonce", "pipe_generation", "client_pid",
                          "console_session", "host_key", "name", "platform"})
    nine.push_back(*object.find(key));
  auto read = lease_from_json(nine);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, l);

  json::Array eight(nine.begin(), nine.end() - 1);
  EXPECT_EQ(lease_from_json(eight).error().message(), "invalid length 8, expected struct Lease with 9 elements");
  json::Array ten = nine;
  ten.push_back(nine.front());
  EXPECT_FALSE(lease_from_json(ten));
}

TEST(Lease, RefusesWhatThePeerCannotHaveWritten) {
  const json::Value good = lease_to_json(sample());
  struct Case {
    const char* what;
    const char* member;
    std::string value;  // JSON text; empty: leave the member out
    const char* error;  // nullptr: any refusal
  };
  auto repeat = [](const char* n, size_t count) {
    std::string s = "[";
    for (size_t i = 0; i < count; ++i) s += (i ? "," : "") + std::string(n);
    return s + "]";
  };
  const Case cases[] = {
      {"extra member", "note", "\"x\"",
       "unknown field `note`, expected one of `worker_boot`, `lease_id`, `authority_nonce`, `pipe_generation`, "
       "`client_pid`, `console_session`, `host_key`, `name`, `platform`"},
      {"missing platform", "platform", "", "missing field `platform`"},
      {"pid over u32", "client_pid", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"negative session", "console_session", "-1", "invalid value: integer `-1`, expected u32"},
      {"generation 1.0", "pipe_generation", "1.0", "invalid type: floating point `1.0`, expected u64"},
      {"key as hex text", "host_key", "\"" + std::string(64, 'a') + "\"", nullptr},
      {"key as base64 text", "authority_nonce", "\"AAAA\"", nullptr},
      {"nonce of 31", "authority_nonce", repeat("0", 31), "invalid length 31, expected an array of length 32"},
      {"nonce of 33", "authority_nonce", repeat("0", 33), nullptr},
      {"nonce with 256", "authority_nonce", repeat("256", 32), "invalid value: integer `256`, expected u8"},
  };
  for (const Case& c : cases) {
    json::Value v = good;
    if (c.value.empty())
      v.as_object().erase(c.member);
    else
      v.set(c.member, *json::parse(c.value));
    auto r = lease_from_json(v);
    ASSERT_FALSE(r) << c.what;
    if (c.error) {
      EXPECT_EQ(r.error().message(), c.error) << c.what;
    }
  }
  EXPECT_FALSE(lease_from_json(json::Value("lease")));
}

}  // namespace
}  // namespace quil::records
