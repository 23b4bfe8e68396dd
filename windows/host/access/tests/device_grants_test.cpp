// The worker's device grants: its file, the set_device_grant steps and the policy change.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include <sys/stat.h>

#include "quil/host/access/device_grants.h"
#include "temp_folder.h"

using namespace quil::host;

namespace {

const std::string kHost(64, 'a');
const std::string kClient(64, 'c');
const std::string kId = "g-" + kClient;
const std::string kStamp = "2026-12-14T10:00:00Z";

Pair pair_of(const std::string& viewer_pk) { return Pair{"p1", "key1", viewer_pk, std::string(64, '5'), "Ann", "Laptop", "2026-01-01"}; }

CurrentRequest request_of(uint8_t fill) {
  CurrentRequest r;
  std::memset(r.info.viewer_key, fill, sizeof r.info.viewer_key);
  std::memcpy(r.info.viewer_name, "DESKTOP-1", 10);
  r.viewer_name = "Bob";
  r.since = "2026-12-14 10.00";
  return r;
}

}  // namespace

TEST(WorkerGrants, FileLoadAndStore) {
  TempFolder dir;
  auto empty = device_grants_load(dir.path);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->version, 1u);
  EXPECT_FALSE(empty->policy_revision);

  // A file that does not read is refused, stays in place, and a copy is kept before any save.
  for (const char* bad : {"", "not json", R"({"version":2,"entries":[]})", "\xff\xfe"}) {
    dir.write("device-grants.json", bad);
    EXPECT_FALSE(device_grants_load(dir.path)) << bad;
    EXPECT_EQ(dir.read("device-grants.json"), bad);
    EXPECT_EQ(dir.read("device-grants.json.damaged"), bad);
  }
  Grants g = grants_empty();
  ASSERT_TRUE(grants_set_grant(g, "acc", kHost, kClient, 0, true, Rights{}));
  ASSERT_TRUE(device_grants_store(dir.path, g));
  EXPECT_EQ(*grants_save_json(*device_grants_load(dir.path)), *grants_save_json(g));

  // A folder that cannot be written: the old file stays.
  const std::string before = dir.read("device-grants.json");
  ASSERT_EQ(chmod(dir.path.c_str(), 0500), 0);
  if (geteuid() != 0) {
    Grants more = g;
    ASSERT_TRUE(grants_set_grant(more, "acc", kHost, std::string(64, 'd'), 0, true, Rights{}));
    EXPECT_EQ(device_grants_store(dir.path, more).error(), kDeviceGrantsSaveFailed);
  }
  chmod(dir.path.c_str(), 0700);
  EXPECT_EQ(dir.read("device-grants.json"), before);
}

TEST(WorkerGrants, SaveThenApply) {
  TempFolder dir;
  Grants g = grants_empty();
  ASSERT_TRUE(grants_set_grant(g, "acc", kHost, kClient, 0, true, Rights{}));
  std::optional<Grants> applied;
  EXPECT_TRUE(device_grants_save_apply(dir.path, g, [&](Grants n) { applied = std::move(n); return true; }));
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->entries.size(), 1u);
  // The gate refused: the file holds the new set all the same.
  ASSERT_TRUE(grants_set_grant(g, "acc", kHost, kClient, 1, false, Rights{}));
  EXPECT_EQ(device_grants_save_apply(dir.path, g, [](Grants) { return false; }).error(), kDeviceGrantsApplyFailed);
  EXPECT_EQ(device_grants_load(dir.path)->entries.at(0).revision, 2u);
  // A failed store never reaches the apply step.
  bool called = false;
  EXPECT_EQ(device_grants_save_apply(dir.path + "/missing", g, [&](Grants) { return called = true; }).error(),
            kDeviceGrantsSaveFailed);
  EXPECT_FALSE(called);
}

TEST(WorkerGrants, SetGrantChecks) {
  const Grants none = grants_empty();
  const PairList pairs{pair_of(std::string(64, 'C'))};  // the client's pair, written upper case
  struct Case {
    const char* what;
    std::string id;
    bool enabled;
    const PairList* pairs;
    bool with_request;
    std::string want;
  } cases[] = {
      {"G- prefix", "G-" + kClient, true, &pairs, false, "invalid-device-grant"},
      {"upper-case digit", "g-" + std::string(63, 'c') + "C", true, &pairs, false, "invalid-device-grant"},
      {"63 digits", "g-" + std::string(63, 'c'), true, &pairs, false, "invalid-device-grant"},
      {"too short", "g", true, &pairs, false, "invalid-device-grant"},
      {"paired in upper case", kId, true, &pairs, false, "ok Ann Laptop"},
      {"not paired, switched on", kId, true, nullptr, false, "device-not-paired"},
      {"not paired, switched off", kId, false, nullptr, false, "ok  "},
      {"current request's viewer", kId, true, nullptr, true, "ok Bob DESKTOP-1"},
  };
  const PairList no_pairs;
  const CurrentRequest req = request_of(0xcc);
  for (const auto& c : cases) {
    auto r = device_grant_set(none, "acc", kHost, c.id, 0, c.enabled, {"view"}, c.pairs ? *c.pairs : no_pairs,
                              c.with_request ? &req : nullptr);
    const std::string got = r ? "ok " + r->entries.at(0).name + " " + r->entries[0].device : std::string(r.error());
    EXPECT_EQ(got, c.want) << c.what;
  }
  EXPECT_TRUE(none.entries.empty());  // the current set is never changed

  // Rights from perms, and the stale rule through the worker's step.
  auto g = device_grant_set(none, "acc", kHost, kId, 0, true, {"clipboard"}, pairs, nullptr);
  ASSERT_TRUE(g);
  EXPECT_EQ(device_rights_names(g->entries[0].rights), (std::vector<std::string>{"view", "clipboard", "files"}));
  EXPECT_EQ(device_grant_set(*g, "acc", kHost, kId, 0, true, {"input"}, pairs, nullptr).error(), kDeviceGrantStale);
  auto g2 = device_grant_set(*g, "acc", kHost, kId, 1, true, {"input", "view"}, {}, nullptr);  // a grant vouches now
  ASSERT_TRUE(g2);
  EXPECT_EQ(g2->entries[0].revision, 2u);
  EXPECT_EQ(g2->entries[0].name, "Ann");  // labels kept without a pair
  EXPECT_EQ(device_rights_names(g2->entries[0].rights), (std::vector<std::string>{"view", "input"}));
  EXPECT_EQ(device_rights_names(device_rights_from_names({"view", "other"})), std::vector<std::string>{"view"});
}

TEST(WorkerGrants, PolicyChange) {
  Grants g = grants_empty();
  ASSERT_TRUE(grants_set_grant(g, "acc", kHost, kClient, 0, true, Rights{true, false, false}));
  const std::set<std::string, std::less<>> paired{kClient};

  EXPECT_TRUE(std::holds_alternative<PolicyUnchanged>(device_grants_policy_change(g, "acc", kHost, 2, paired, true, 0, kStamp)));

  g.policy_revision = 4;
  g.policy_updated_at = kStamp;
  auto bumped = device_grants_policy_change(g, "acc", kHost, 1, paired, true, 10, kStamp);
  ASSERT_TRUE(std::holds_alternative<PolicyChanged>(bumped));
  const auto& c = std::get<PolicyChanged>(bumped);
  EXPECT_EQ(*c.grants.policy_revision, 11u);  // above the floor of 10
  EXPECT_TRUE(c.stored_set_changed);
  EXPECT_TRUE(c.facts.common_password);
  EXPECT_TRUE(c.facts.grants.at(kClient).has_pair);

  auto kept = device_grants_policy_change(g, "acc", kHost, 0, paired, false, 3, kStamp);
  ASSERT_TRUE(std::holds_alternative<PolicyChanged>(kept));
  EXPECT_FALSE(std::get<PolicyChanged>(kept).stored_set_changed);
  EXPECT_EQ(std::get<PolicyChanged>(kept).facts.revision, 4u);

  auto refused = device_grants_policy_change(g, "acc", kHost, 0, paired, true, 0, "yesterday");
  ASSERT_TRUE(std::holds_alternative<Code>(refused));
  EXPECT_EQ(std::get<Code>(refused), kDevicePolicyStamp);
  EXPECT_TRUE(std::holds_alternative<PolicyUnchanged>(device_grants_policy_change(g, "a.b", kHost, 0, paired, false, 0, kStamp)));
}
