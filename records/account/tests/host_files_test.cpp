// The host files as the desktop reads them, their lookups, the agent policy and the request-line keys.
#include <gtest/gtest.h>

#include "quil/records/account/host_files.h"
#include "reading.h"

namespace json = quil::json;
using namespace quil::account;
using quil::host::Entry;
using quil::host::Pair;
using records_test::Case;
using records_test::outcome;

TEST(HostFiles, WholeFileReaders) {
  auto settings = [](const quil::host::Settings& s) {
    return std::string(s.accept_requests ? "accept" : "-") + " " + std::to_string(s.known_viewers.size()) + " " +
           s.address_mode.value_or("none") + (s.allow_agents ? " agents" : " -");
  };
  const Case cases[] = {
      {R"({"accept_requests":false})", "ok: - 0 none agents"},
      {"[false]", "ok: - 0 none agents"},
      {R"({"accept_requests":true,"address_mode":"Fixed","x":{"y":[]}})", "ok: accept 0 Fixed agents"},
      {"{}", "missing field `accept_requests` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct Settings with 4 elements at line 1 column 2"},
      {R"({"accept_requests":true,"accept_requests":true})", "duplicate field `accept_requests` at line 1 column 41"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(host_settings_from_json(c.body), settings), c.result) << c.body;

  auto blocks = [](const std::vector<quil::host::Block>& b) { return std::to_string(b.size()); };
  const std::string block = R"({"id":"b","key":"k","viewer_pk":"v","device":"d","since":"s"})";
  const Case files[] = {
      {"[]", "ok: 0"},
      {"[" + block + "," + block + "]  \n", "ok: 2"},
      {block, "invalid type: map, expected a sequence at line 1 column 0"},
      {"[" + block + "][]", "trailing characters at line 1 column 64"},
      {"[" + block + R"(,{"id":"b","key":"k","viewer_pk":"v","device":"d"}])", "missing field `since` at line 1 column 112"},
      {R"([["b","k","v"]])", "invalid length 4, expected struct Block with 7 elements at line 1 column 14"},
  };
  for (const auto& c : files) EXPECT_EQ(outcome(blocks_from_json(c.body), blocks), c.result) << c.body;
}

TEST(HostFiles, Lookups) {
  const std::string pk(64, 'a');
  std::vector<Pair> pairs{{"p1", "k1", "00" + std::string(62, 'b'), "s", "n", "d", "t"},
                          {"p2", "k2", pk, "s", "n", "d", "t"},
                          {"p3", "k3", std::string(64, 'A'), "s", "n", "d", "t"}};
  EXPECT_EQ(pair_take_by_viewer_key(pairs, std::string(64, 'A'))->id, "p2");
  EXPECT_EQ(pair_take_by_viewer_key(pairs, "00" + std::string(62, 'B'))->id, "p1");
  EXPECT_FALSE(pair_take_by_viewer_key(pairs, std::string(63, 'a')));
  EXPECT_FALSE(pair_take_by_viewer_key(pairs, std::string(65, 'a')));
  EXPECT_FALSE(pair_take_by_viewer_key({}, pk));

  using quil::host::OwnerDiscoveryKind;
  const std::vector<Entry> entries{{OwnerDiscoveryKind::v1, "Acct", "ABcd", "s1"},
                                   {OwnerDiscoveryKind::v1, "acct", "abcd", "s2"},
                                   {OwnerDiscoveryKind::v1, "acct", "abce", "s3"},
                                   {OwnerDiscoveryKind::v1, "acct", "abcd", "s4"}};
  const auto mine = owner_entries_for_host(entries, "abCD");
  ASSERT_EQ(mine.size(), 3u);
  EXPECT_EQ(mine[0].secret, "s1");
  EXPECT_EQ(mine[2].secret, "s4");
  EXPECT_TRUE(owner_entries_for_host(entries, "abc").empty());
  EXPECT_EQ(owner_discovery_take_matching(mine, "acct")->secret, "s2");
  EXPECT_EQ(owner_discovery_take_matching(mine, "Acct")->secret, "s1");
  EXPECT_FALSE(owner_discovery_take_matching(mine, "ACCT"));
  EXPECT_FALSE(owner_discovery_take_matching(mine, "acc"));
}

TEST(HostFiles, AgentPolicy) {
  auto line = [](const Policy& p) {
    std::string s = p.enabled ? "on" : "off";
    for (const auto& c : p.clients) s += " client=" + c.name + "@" + c.path + "@" + c.at;
    s += " allowed=" + std::to_string(p.allowed.size()) + " roots=" + std::to_string(p.upload_roots.size());
    s += " dir=" + p.download_dir.value_or("none") + (p.full_log ? " full" : " masked");
    return s;
  };
  const Case cases[] = {
      {"{}", "ok: off allowed=0 roots=0 dir=none masked"},
      {"[]", "ok: off allowed=0 roots=0 dir=none masked"},
      {"[true]", "ok: on allowed=0 roots=0 dir=none masked"},
      {R"({"download_dir":null,"other":{"x":[1,null]}})", "ok: off allowed=0 roots=0 dir=none masked"},
      {R"({"enabled":true,"clients":[{"name":"c","path":"/a","at":"t"},["c","/b","t2"]],"allowed":["pc"],)"
       R"("upload_roots":["/r"],"download_dir":"/d","full_log":true})",
       "ok: on client=c@/a@t client=c@/b@t2 allowed=1 roots=1 dir=/d full"},
      {R"([false,[],[],[],null,false,1])", "trailing characters at line 1 column 28"},
      {R"({"clients":[{"name":"c","path":"/a"}]})", "missing field `at` at line 1 column 36"},
      {R"({"clients":[["c","/a"]]})", "invalid length 2, expected struct ClientRecord with 3 elements at line 1 column 22"},
      {R"({"enabled":true,"enabled":true})", "duplicate field `enabled` at line 1 column 25"},
      {R"({"enabled":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 17"},
      {R"({"allowed":null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {R"({"download_dir":5})", "invalid type: integer `5`, expected a string at line 1 column 17"},
      {"null", "invalid type: null, expected struct Policy at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(agent_policy_from_json(c.body), line), c.result) << c.body;

  const Policy p{true, {{"c", "/a", "2026-12-14 17.05.09"}}, {"pc"}, {}, std::nullopt, false};
  EXPECT_EQ(agent_policy_to_json(p), R"({
  "enabled": true,
  "clients": [
    {
      "name": "c",
      "path": "/a",
      "at": "2026-12-14 17.05.09"
    }
  ],
  "allowed": [
    "pc"
  ],
  "upload_roots": [],
  "download_dir": null,
  "full_log": false
})");
  EXPECT_EQ(agent_policy_from_json(agent_policy_to_json(p)).value(), p);
}

TEST(HostFiles, CallLineKeys) {
  const struct {
    const char* key;
    std::optional<CallLineField> field;
  } cases[] = {{"id", CallLineField::id},         {"call", CallLineField::call},
               {"args", CallLineField::args},     {"client", CallLineField::client},
               {"progress", CallLineField::progress}, {"Call", std::nullopt},
               {"ID", std::nullopt},              {"", std::nullopt},
               {"progress ", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(call_line_field_from_str(c.key), c.field) << c.key;
}
