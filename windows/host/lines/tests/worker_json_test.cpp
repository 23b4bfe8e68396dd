#include "quil/host/worker_json.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "test_lines.h"

namespace quil::host {
namespace {

TEST(WorkerJson, StringEscapesByteForByte) {
  const std::string escaped = json::compact_text(json::Value(std::string("\t\n\x01\"")));
  EXPECT_EQ(escaped, "\"\\t\\n\\u0001\\\"\"");
  EXPECT_EQ(escaped.size(), 14u);
  EXPECT_EQ(json::compact_text(json::Value(std::string("\x7f/\xd0\x96"))), "\"\x7f/\xd0\x96\"");
  EXPECT_EQ(json::compact_text(json::Value(std::string("\x1b\b\f\r\\\x1f", 6))), R"("\u001b\b\f\r\\\u001f")");
  EXPECT_EQ(json::compact_text(json::Value(std::string("a\0b", 3))), R"("a\u0000b")");
}

TEST(WorkerJson, MemberOrderOfValuesAndRecords) {
  json::Value v;
  v.set("since", "s");
  v.set("id", "i");
  v.set("name", "n");
  EXPECT_EQ(json::compact_text(v), R"({"id":"i","name":"n","since":"s"})");
  EXPECT_EQ(json::to_text(Pair{"i", "k", "v", "s", "n", "d", "t"}),
            R"({"id":"i","key":"k","viewer_pk":"v","secret":"s","name":"n","device":"d","since":"t"})");
  Block b{"i", "k", "v", std::nullopt, "d", "s", false};
  EXPECT_EQ(json::to_text(b), R"({"id":"i","key":"k","viewer_pk":"v","account":null,"device":"d","since":"s","reported":false})");
  json::Object empty;
  EXPECT_EQ(json::compact_text(json::Value(empty)), "{}");
  EXPECT_EQ(json::compact_text(json::Value(json::Array{})), "[]");
}

TEST(WorkerJson, NumbersKeysAndNonFiniteFloats) {
  EXPECT_EQ(json::compact_text(json::to_value(std::array<uint8_t, 32>{})), test::numbers(32, 0));
  json::Value v;
  v.set("inf", std::numeric_limits<double>::infinity());
  v.set("nan", std::nan(""));
  v.set("max", UINT64_MAX);
  v.set("neg", int64_t{-5});
  v.set("zero", 0);
  v.set("half", 0.5);
  EXPECT_EQ(json::compact_text(v), R"({"half":0.5,"inf":null,"max":18446744073709551615,"nan":null,"neg":-5,"zero":0})");
}

TEST(WorkerJson, TicketKeysFile) {
  EXPECT_EQ(ticket_keys_write_json({}), "[]");
  TicketKey k;
  for (uint8_t i = 0; i < 8; ++i) k.first[i] = i;
  k.second.fill(255);
  EXPECT_EQ(ticket_keys_write_json({k}), "[[[0,1,2,3,4,5,6,7]," + test::numbers(32, 255) + "]]");
}

TEST(WorkerJson, ReturningViewersShowNoSecrets) {
  PairList pairs{Pair{"p-1", "key", "vpk", "secret", "Ann", "Laptop", "2026-01-02T03:04:05Z"},
                 Pair{"p-2", "key2", "vpk2", "secret2", "", "", ""}};
  EXPECT_EQ(json::compact_text(worker_json_array_from_records(pairs)),
            R"([{"device":"Laptop","id":"p-1","name":"Ann","since":"2026-01-02T03:04:05Z"},)"
            R"({"device":"","id":"p-2","name":"","since":""}])");
  EXPECT_EQ(json::compact_text(worker_json_array_from_records({})), "[]");
}

}  // namespace
}  // namespace quil::host
