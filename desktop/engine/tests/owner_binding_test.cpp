// The owner-bindings document: its file both ways, the load rules, put and find.
#include <gtest/gtest.h>

#include "quil/desktop/engine/owner_binding.h"

using namespace quil::host;

namespace {

const std::string kHost(64, 'a');
const std::string kSecret(64, '5');

std::string entry(const std::string& account, const std::string& host, const std::string& secret = kSecret,
                  const std::string& extra = "") {
  return R"({"kind":"owner-discovery-v1","account_id":")" + account + R"(","host_key":")" + host +
         R"(","secret":")" + secret + "\"" + extra + "}";
}

std::string doc(const std::string& entries, const std::string& active = "{}") {
  return R"({"version":1,"entries":[)" + entries + R"(],"active_by_host":)" + active + "}";
}

std::string host(int i) {
  char buf[8];
  snprintf(buf, sizeof buf, "%04x", i);
  return std::string(60, 'b') + buf;
}

}  // namespace

TEST(OwnerBindings, GoldenFileAndRoundTrip) {
  Bindings b = owner_binding_empty();
  EXPECT_EQ(*owner_binding_save_json(b), R"({"version":1,"entries":[],"active_by_host":{}})");
  ASSERT_TRUE(owner_binding_put(b, "acc_2", std::string(64, 'B'), std::string(64, 'F')));
  ASSERT_TRUE(owner_binding_put(b, "acc_1", kHost, kSecret));
  const std::string golden =
      R"({"version":1,"entries":[{"kind":"owner-discovery-v1","account_id":"acc_2","host_key":")" +
      std::string(64, 'b') + R"(","secret":")" + std::string(64, 'f') +
      R"("},{"kind":"owner-discovery-v1","account_id":"acc_1","host_key":")" + kHost + R"(","secret":")" + kSecret +
      R"("}],"active_by_host":{")" + kHost + R"(":"acc_1",")" + std::string(64, 'b') + R"(":"acc_2"}})";
  EXPECT_EQ(*owner_binding_save_json(b), golden);
  auto back = owner_binding_load_json("\n " + golden + "\r\n");
  ASSERT_TRUE(back);
  EXPECT_EQ(*owner_binding_save_json(*back), golden);
}

TEST(OwnerBindings, LoadRules) {
  std::string thirty_two, thirty_three;
  for (int i = 0; i < 33; ++i) {
    std::string e = (i ? "," : "") + entry("a", host(i));
    if (i < 32) thirty_two += e;
    thirty_three += e;
  }
  const std::string upper(64, 'A');
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"", false},
      {"  ", false},
      {"[]", false},
      {R"({"version":1,"entries":[]})", true},
      {R"({"version":2,"entries":[]})", false},
      {R"({"entries":[]})", false},
      {R"({"version":1})", false},
      {R"({"version":1,"entries":[],"note":1})", false},
      {doc(entry("a", kHost, kSecret, R"(,"note":1)")), false},
      {doc(R"({"kind":"owner-discovery-v2","account_id":"a","host_key":")" + kHost + R"(","secret":")" + kSecret +
           "\"}"),
       false},
      {doc(R"({"account_id":"a","host_key":")" + kHost + R"(","secret":")" + kSecret + "\"}"), false},
      {doc(thirty_two), true},
      {doc(thirty_three), false},
      {doc(entry("a", kHost) + "," + entry("a", upper)), false},
      {doc(entry("a", kHost) + "," + entry("b", upper), R"({")" + kHost + R"(":"b"})"), true},
      {doc(entry("a", kHost), R"({")" + kHost + R"(":"b"})"), false},
      {doc(entry("a", kHost) + "," + entry("b", kHost), R"({")" + kHost + R"(":"a",")" + upper + R"(":"b"})"), false},
      {doc(entry("a", kHost), R"({")" + std::string(63, 'a') + R"(":"a"})"), false},
      {doc(entry(std::string(128, 'x'), kHost)), true},
      {doc(entry(std::string(129, 'x'), kHost)), false},
      {doc(entry("", kHost)), false},
      {doc(entry("a.b", kHost)), false},
      {doc(entry("a+b", kHost)), false},
      {doc(entry("a b", kHost)), false},
      {doc(entry("a", kHost, std::string(63, '5'))), false},
      {doc(entry("a", std::string(64, 'g'))), false},
      {doc("") + " x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(owner_binding_load_json(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(owner_binding_load_json("[]").error(), kInvalidOwnerBindings);

  // Upper case comes back lower case; a missing map is empty.
  auto b = owner_binding_load_json(doc(entry("Acc", upper, std::string(64, 'E')), R"({")" + upper + R"(":"Acc"})"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->entries[0].host_key, kHost);
  EXPECT_EQ(b->entries[0].secret, std::string(64, 'e'));
  EXPECT_EQ(b->entries[0].account_id, "Acc");
  EXPECT_EQ(b->active_by_host.begin()->first, kHost);
  EXPECT_TRUE(owner_binding_load_json(R"({"version":1,"entries":[]})")->active_by_host.empty());
}

TEST(OwnerBindings, PutAndFind) {
  Bindings b = owner_binding_empty();
  auto first = owner_binding_put(b, "a", kHost, kSecret);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->changed);
  // Again, with another (even malformed) secret: the stored one, nothing changed.
  auto again = owner_binding_put(b, "a", std::string(64, 'A'), "not hex");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(again->entry.secret, kSecret);
  // Another account on the same host becomes active; the first keeps its entry.
  EXPECT_TRUE(owner_binding_put(b, "b", kHost, std::string(64, '6'))->changed);
  EXPECT_EQ(*owner_binding_find(b, std::string(64, 'A')), "b");
  EXPECT_TRUE(owner_binding_put(b, "a", kHost, "")->changed);
  EXPECT_EQ(*owner_binding_find(b, kHost), "a");
  EXPECT_EQ(b.entries.size(), 2u);
  EXPECT_FALSE(owner_binding_find(b, host(1)));

  struct Bad {
    std::string account, host;
  } bad[] = {{"", kHost}, {std::string(129, 'x'), kHost}, {"a.b", kHost}, {"a", std::string(63, 'a')},
             {"a", std::string(64, 'g')}};
  const auto before = *owner_binding_save_json(b);
  for (const auto& c : bad) EXPECT_EQ(owner_binding_put(b, c.account, c.host, kSecret).error(), kInvalidOwnerBinding);
  EXPECT_EQ(owner_binding_put(b, "c", host(1), std::string(63, '5')).error(), kOwnerBindingUnavailable);
  EXPECT_EQ(*owner_binding_save_json(b), before);

  for (int i = 2; i < 32; ++i) ASSERT_TRUE(owner_binding_put(b, "a", host(i), kSecret));
  EXPECT_EQ(owner_binding_put(b, "c", kHost, kSecret).error(), kOwnerBindingUnavailable);
  EXPECT_FALSE(owner_binding_put(b, "b", kHost, kSecret)->entry.host_key.empty());  // existing entries still bind
}
