// No copy of a pair's or a binding's secret is left in memory given back to the heap, whether its
// record reads or fails part-way (freed_watch.h searches every block given back). Its own test
// program, so that no other test runs under the watch's allocation functions.
#include <gtest/gtest.h>

#include <string>

#include "quil/base/testing/freed_watch.h"
#include "quil/records/desktop/account_forms.h"
#include "quil/records/desktop/front_end.h"
#include "quil/records/desktop/host_pipe.h"

namespace {

// 64 hex digits, as the pair and owner-discovery secrets travel; the watch is its first half.
const std::string kSecret = "5ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7";
const std::string_view kWatch = std::string_view(kSecret).substr(0, 32);

}  // namespace

namespace json = quil::json;
using namespace quil::records;
using quil::testing::freed_blocks_holding;

TEST(FreedSecrets, TheSearchSeesWhatIsFreedUnwiped) {
  EXPECT_EQ(freed_blocks_holding(kWatch, [&] { std::string copy = kSecret; }), 1);
}

TEST(FreedSecrets, PairWireFromText) {
  const std::string ok = R"({"host_key":"hk","secret":")" + kSecret + R"("})";
  const std::string escaped = R"({"secret":")" + kSecret + R"(\u0041","host_key":"hk"})";
  const std::string twice = R"({"secret":")" + kSecret + R"(","secret":")" + kSecret + R"(","host_key":"hk"})";
  const std::string no_key = R"({"secret":")" + kSecret + R"("})";
  const std::string cut = R"({"secret":")" + kSecret;
  const std::string bad_key = R"([")" + kSecret + R"(",5])";
  for (const std::string* text : {&ok, &escaped, &twice, &no_key, &cut, &bad_key}) {
    bool read = false;
    EXPECT_EQ(freed_blocks_holding(kWatch, [&] { read = pair_wire_from_text(*text).has_value(); }), 0) << *text;
    EXPECT_EQ(read, text == &ok || text == &escaped) << *text;
  }
}

TEST(FreedSecrets, SecretsReadFromParsedValues) {
  // The parsed line is the caller's; only what the readers make of it is watched.
  const auto pair = *json::parse(R"({"secret":")" + kSecret + R"(","host_key":"hk"})");
  const auto binding = *json::parse(R"({"t":"owner_binding_result","command_id":"c","connection_generation":1,)"
                                    R"("account_id":"a","binding":{"account_id":"a","host_key":"h","secret":")" +
                                    kSecret + R"(","name":"n","platform":"windows","access_facts":null}})");
  const auto bad_binding = *json::parse(R"({"account_id":"a","host_key":"h","secret":")" + kSecret +
                                        R"(","name":"n","platform":7})");
  EXPECT_EQ(freed_blocks_holding(kWatch, [&] { EXPECT_TRUE(json::from_value<PairArg>(pair)); }), 0);
  EXPECT_EQ(freed_blocks_holding(kWatch, [&] { EXPECT_TRUE(host_pipe_reply_from_value(binding)); }), 0);
  const std::string line = json::compact_text(binding);  // the line's own text is the caller's to wipe
  EXPECT_EQ(freed_blocks_holding(kWatch, [&] { EXPECT_TRUE(host_pipe_reply_parse(line)); }), 0);
  EXPECT_EQ(freed_blocks_holding(kWatch, [&] { EXPECT_FALSE(json::from_value<OwnerBinding>(bad_binding)); }), 0);
}
