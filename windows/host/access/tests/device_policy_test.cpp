// The device policy view, the viewer check in its order, the automatic admission, the ticket key
// cache and the account's device-blocks file.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include <sodium.h>

#include "quil/account_server/host_ticket_issuer.h"
#include "quil/desktop/engine/blocked.h"
#include "quil/host/access/device_policy.h"
#include "temp_folder.h"

using namespace quil::host;
using quil::account_server::HostTicketOrder;
using quil::account_server::host_ticket_issue;
using quil::account_server::test_ticket_signer;

namespace {

const std::string kHost(64, 'a');
const std::string kOwner = "acc";
constexpr uint64_t kNow = 1'800'000'000;
constexpr uint64_t kHostId = 123456789;

Key32 key_of(uint8_t fill) {
  Key32 k;
  k.fill(fill);
  return k;
}

RequestInfo request(uint8_t viewer = 0xcc, uint8_t ticket_flags = 2, std::string name = "Ann") {
  RequestInfo r{};
  std::memset(r.viewer_key, viewer, sizeof r.viewer_key);
  std::memcpy(r.fingerprint, "fp-1", 5);
  std::memcpy(r.code, "12345678", 8);
  HostTicketOrder o;
  o.host_id = kHostId;
  o.viewer_pk = key_of(viewer);
  o.flags = ticket_flags;
  o.account_age_days = 9;
  o.name = std::move(name);
  o.not_before = kNow - 10;
  o.not_after = kNow + 600;
  const auto t = host_ticket_issue(o, test_ticket_signer());
  std::memcpy(r.extra_data, t.data(), t.size());
  r.extra_len = static_cast<uint32_t>(t.size());
  return r;
}

Block block(const std::string& key, std::optional<std::string> account, uint8_t viewer) {
  return Block{"b-" + key, key, quil::hex_encode(key_of(viewer)), std::move(account), "d", "s", false};
}

std::string decision(const ViewerDecision& d) {
  if (std::holds_alternative<ViewerUndecided>(d)) return "undecided";
  if (std::holds_alternative<ViewerBlocked>(d)) return "blocked";
  const auto& g = std::get<ViewerGranted>(d);
  return "granted " + g.account + " " + std::to_string(g.account_age_days) + (g.rights.input ? " input" : "");
}

}  // namespace

TEST(DevicePolicy, View) {
  Grants g = grants_empty();
  ASSERT_TRUE(grants_set_grant(g, kOwner, kHost, std::string(64, 'c'), 0, false, Rights{}));
  ASSERT_TRUE(grants_set_grant(g, "other", kHost, std::string(64, 'e'), 0, true, Rights{true, true, true}));
  const PairList pairs{
      Pair{"p1", "k1", std::string(64, 'C'), std::string(64, '5'), "Ann", "Laptop", "s1"},  // the grant's client
      Pair{"p2", "k2", std::string(64, 'E'), std::string(64, '5'), "Eve", "Phone", "s2"},   // another owner's grant
      Pair{"p3", "k3", "not a key", std::string(64, '5'), "X", "Y", "Z"},
  };
  CurrentRequest cur;
  std::memset(cur.info.viewer_key, 0xdd, 32);
  std::memcpy(cur.info.viewer_name, "DESKTOP-9", 10);
  cur.viewer_name = "Dan";
  cur.since = "now";

  const std::string owner = kOwner, host = kHost;
  EXPECT_EQ(json::compact_text(device_policy_evaluate(true, &owner, &host, nullptr, pairs, &cur)),
            R"({"available":false,"clients":[]})");
  EXPECT_EQ(json::compact_text(device_policy_evaluate(false, &owner, &host, &g, pairs, &cur)),
            R"({"available":false,"clients":[]})");
  const std::string c(64, 'c'), d(64, 'd'), e(64, 'e');
  EXPECT_EQ(json::compact_text(device_policy_evaluate(true, &owner, &host, &g, pairs, &cur)),
            R"({"available":true,"clients":[)"
            R"({"device":"","enabled":false,"id":"g-)" + c + R"(","name":"","perms":["view"],"revision":1,"since":""},)"
            R"({"device":"Phone","enabled":false,"id":"g-)" + e + R"(","name":"Eve","perms":["view","input","clipboard","files"],"revision":0,"since":"s2"},)"
            R"({"device":"DESKTOP-9","enabled":false,"id":"g-)" + d + R"(","name":"Dan","perms":["view","input","clipboard","files"],"revision":0,"since":"now"}],)"
            R"("linked_perms":[["clipboard","files"]]})");
}

TEST(DevicePolicy, ViewerCheckInOrder) {
  Grants g = grants_empty();
  ASSERT_TRUE(grants_set_grant(g, kOwner, kHost, std::string(64, 'c'), 0, true, Rights{true, false, false}));
  ASSERT_TRUE(grants_set_grant(g, kOwner, kHost, std::string(64, 'd'), 0, false, Rights{true, false, false}));
  const std::vector<TicketKey> keys{test_ticket_signer().ticket_key()};
  const AccountBlocks unrelated_blocks = account_blocks_of({block("fp-9", "Mallory", 0x99)});
  const std::vector<Key32> blocked{key_of(0xbb)};
  const std::string owner = kOwner, host = kHost;

  auto base = [&] {
    ViewerCheckState s;
    s.activated = true;
    s.owner = &owner;
    s.host_key = &host;
    s.grants = &g;
    s.ticket_keys = keys;
    s.account_blocks = &unrelated_blocks;
    s.blocked_keys = blocked;
    s.permanent_id = "+123456789";
    s.now = kNow;
    return s;
  };
  const AccountBlocks by_account = account_blocks_of({block("fp-2", "aNN", 0x98)});
  const AccountBlocks by_key = account_blocks_of({block("fp-1", std::nullopt, 0x98)});
  const AccountBlocks by_viewer = account_blocks_of({block("fp-3", std::nullopt, 0xcc)});
  struct Case {
    const char* what;
    std::function<void(ViewerCheckState&, RequestInfo&)> change;
    std::string want;
  } cases[] = {
      {"granted", [](auto&, auto&) {}, "granted Ann 9 input"},
      {"blocked key beats a grant", [](auto&, RequestInfo& r) { r = request(0xbb); }, "blocked"},
      {"host id from the rendezvous notice", [](auto& s, RequestInfo& r) { s.permanent_id = "x"; r.dialed = kHostId; },
       "granted Ann 9 input"},
      {"another host id", [](auto& s, auto&) { s.permanent_id = "123456788"; }, "undecided"},
      {"permanent id unreadable", [](auto& s, auto&) { s.permanent_id = "12a"; }, "undecided"},
      {"no device blocks", [](auto& s, auto&) { s.account_blocks = nullptr; }, "undecided"},
      {"blocked account, other case", [&](auto& s, auto&) { s.account_blocks = &by_account; }, "blocked"},
      {"blocked key text", [&](auto& s, auto&) { s.account_blocks = &by_key; }, "blocked"},
      {"blocked viewer key", [&](auto& s, auto&) { s.account_blocks = &by_viewer; }, "blocked"},
      {"blocks checked before activation", [&](auto& s, auto&) { s.activated = false; s.account_blocks = &by_viewer; },
       "blocked"},
      {"not activated", [](auto& s, auto&) { s.activated = false; }, "undecided"},
      {"password login", [](auto&, RequestInfo& r) { r.password_login = 1; }, "undecided"},
      {"no ticket", [](auto&, RequestInfo& r) { r.extra_len = 0; }, "undecided"},
      {"ticket length beyond the data", [](auto&, RequestInfo& r) { r.extra_len = 100000; }, "undecided"},
      {"key not in the cache", [](auto& s, auto&) { s.ticket_keys = {}; }, "undecided"},
      {"agent", [](auto&, RequestInfo& r) { r = request(0xcc, 3); }, "undecided"},
      {"no owner", [](auto& s, auto&) { s.owner = nullptr; }, "undecided"},
      {"grants unavailable", [](auto& s, auto&) { s.grants = nullptr; }, "undecided"},
      {"disabled grant", [](auto&, RequestInfo& r) { r = request(0xdd); }, "undecided"},
      {"no grant", [](auto&, RequestInfo& r) { r = request(0xee); }, "undecided"},
  };
  for (const auto& c : cases) {
    ViewerCheckState s = base();
    RequestInfo r = request();
    c.change(s, r);
    EXPECT_EQ(decision(device_policy_check_viewer(s, r)), c.want) << c.what;
  }
  EXPECT_EQ(device_policy_host_id("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(device_policy_host_id("18446744073709551616"));
  EXPECT_FALSE(device_policy_host_id("+"));
  EXPECT_FALSE(device_policy_host_id("-1"));
}

TEST(DevicePolicy, AdmissionGoesOnlyToItsRequest) {
  const RequestInfo r = request();
  std::optional<AutoAdmission> slot = AutoAdmission{{"view", "input"}, r, "Ann"};
  auto taken = device_policy_take_admission(slot, &r);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->rights, (std::vector<std::string>{"view", "input"}));
  EXPECT_EQ(taken->account, "Ann");
  EXPECT_FALSE(slot);

  RequestInfo other = r;
  other.code[7] = '9';
  slot = AutoAdmission{{"view"}, r, "Ann"};
  EXPECT_FALSE(device_policy_take_admission(slot, &other));
  EXPECT_FALSE(slot);  // dropped all the same
  slot = AutoAdmission{{"view"}, r, "Ann"};
  EXPECT_FALSE(device_policy_take_admission(slot, nullptr));
  EXPECT_FALSE(slot);
  // Request data beyond 256 bytes counts as 256.
  RequestInfo long_a = r, long_b = r;
  long_a.extra_len = 256;
  long_b.extra_len = 9999;
  slot = AutoAdmission{{"view"}, long_a, "Ann"};
  EXPECT_TRUE(device_policy_take_admission(slot, &long_b));
}

TEST(DevicePolicy, TicketKeyCacheFile) {
  TempFolder dir;
  EXPECT_TRUE(device_policy_ticket_keys_load(dir.path).empty());
  std::vector<TicketKey> keys;
  for (uint8_t i = 0; i < 32; ++i) keys.push_back({{i, 0, 0, 0, 0, 0, 0, 1}, key_of(i)});
  ASSERT_TRUE(device_policy_ticket_keys_store(dir.path, keys));
  EXPECT_EQ(device_policy_ticket_keys_load(dir.path), keys);

  auto with = [&](std::vector<TicketKey> k) { dir.write("ticket-keys.json", ticket_keys_write_json(k)); };
  auto thirty_three = keys;
  thirty_three.push_back({{99}, key_of(1)});
  with(thirty_three);
  EXPECT_TRUE(device_policy_ticket_keys_load(dir.path).empty());
  with({keys[0], {keys[0].first, key_of(7)}});
  EXPECT_TRUE(device_policy_ticket_keys_load(dir.path).empty());
  const std::string k8 = "[1,2,3,4,5,6,7,8]", k32 = "[" + std::string(31 * 2, ' ') + "]";
  std::string key32 = "[0";
  for (int i = 1; i < 32; ++i) key32 += ",0";
  for (const std::string& bad : {"[[" + k8 + "," + key32 + "]," + "[" + k8 + "," + key32 + "," + k8 + "]]",
                                 "[[" + k8 + "," + key32.substr(0, key32.size() - 2) + "]]]",
                                 "[[[256,2,3,4,5,6,7,8]," + key32 + "]]]"}) {
    dir.write("ticket-keys.json", bad);
    EXPECT_TRUE(device_policy_ticket_keys_load(dir.path).empty()) << bad;
    EXPECT_EQ(dir.read("ticket-keys.json.damaged"), bad);
  }
  dir.write("ticket-keys.json", "[\"\xff\"]");
  EXPECT_TRUE(device_policy_ticket_keys_load(dir.path).empty());
  EXPECT_EQ(dir.read("ticket-keys.json.damaged"), "[\"\xff\"]");
  dir.write("ticket-keys.json", "[[" + k8 + "," + key32 + "]]]");
  EXPECT_EQ(device_policy_ticket_keys_load(dir.path).size(), 1u);
  ASSERT_TRUE(device_policy_ticket_keys_store(dir.path, {}));
  EXPECT_EQ(dir.read("ticket-keys.json"), "[]");
}

TEST(DevicePolicy, DeviceBlocksFile) {
  uint8_t digest[32];
  crypto_hash_sha256(digest, reinterpret_cast<const uint8_t*>("a"), 1);
  EXPECT_EQ(*device_policy_blocks_file_name("a"), "device-blocks-" + quil::hex_encode(digest, 32) + ".json");
  EXPECT_EQ(*device_policy_blocks_file_name("a"),
            "device-blocks-ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb.json");
  for (const std::string& bad : {std::string(), std::string(129, 'a'), std::string("a.b"), std::string("a b")})
    EXPECT_EQ(device_policy_blocks_file_name(bad).error(), kInvalidDeviceGrant) << bad;

  TempFolder dir;
  EXPECT_FALSE(device_policy_load_account_blocks(dir.path, "acc"));
  const std::string name = *device_policy_blocks_file_name("acc");
  std::vector<Block> list;
  for (int i = 0; i < 1025; ++i) list.push_back(block("k" + std::to_string(i), std::nullopt, 0x11));
  dir.write(name, blocked_list_to_json(list));
  EXPECT_FALSE(device_policy_load_account_blocks(dir.path, "acc"));
  EXPECT_EQ(dir.read(name + ".damaged"), blocked_list_to_json(list));
  list.pop_back();
  dir.write(name, blocked_list_to_json(list));
  EXPECT_EQ(device_policy_load_account_blocks(dir.path, "acc")->size(), 1024u);

  std::vector<Block> two{block("x", "first", 0x11), block("y", std::nullopt, 0x22), block("x", "later", 0x33)};
  two[1].viewer_pk = quil::hex_encode(key_of(0xAB));
  for (char& ch : two[1].viewer_pk) ch = static_cast<char>(toupper(ch));  // upper case reads
  dir.write(name, blocked_list_to_json(two));
  auto read = device_policy_load_account_blocks(dir.path, "acc");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[1].account, "later");
  two[0].viewer_pk.pop_back();
  dir.write(name, blocked_list_to_json(two));
  EXPECT_FALSE(device_policy_load_account_blocks(dir.path, "acc"));
  dir.write(name, blocked_list_to_json({}) + " x");
  EXPECT_FALSE(device_policy_load_account_blocks(dir.path, "acc"));

  // set_account_blocks: bad viewer keys are dropped, the rest written under the account's name.
  auto stored = device_policy_store_account_blocks(dir.path, "acc", {block("z", std::nullopt, 0x44), two[0]});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 1u);
  EXPECT_EQ(device_policy_load_account_blocks(dir.path, "acc")->size(), 1u);
  EXPECT_FALSE(device_policy_store_account_blocks(dir.path, "a.b", {}));
}
