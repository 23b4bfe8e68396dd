// The access policy over the host pipe on the fake engine: the owner binding with its facts and
// floors, the grant commands with their events, the viewer check of the admission callback, the
// ticket keys and account blocks, and the owner bindings' reload at engine start.
#include <gtest/gtest.h>

#include <filesystem>

#include "policy_fixture.h"

using namespace quil;
using namespace quil::host;
using namespace quil::host::testing;

namespace {

std::string key_hex(uint8_t fill) {
  Key32 k;
  k.fill(fill);
  return hex_encode(k.data(), k.size());
}

std::string grant_line(uint8_t viewer, std::string perms = R"(["input"])") {
  return line_with("set_device_grant", R"(,"expected_account":"acct","id":"g-)" + key_hex(viewer) +
                                           R"(","revision":0,"enabled":true,"perms":)" + perms);
}

std::string blocks_line(const std::vector<uint8_t>& viewers) {
  std::string s = R"({"t":"set_account_blocks","expected_account":"acct","entries":[)";
  for (size_t i = 0; i < viewers.size(); ++i)
    s += (i ? "," : "") + std::string(R"({"id":"b)") + std::to_string(i) + R"(","key":"k)" + std::to_string(i) + R"(","viewer_pk":")" +
         key_hex(viewers[i]) + R"(","device":"d","since":"s"})";
  return s + "]}";
}

const json::Value* binding_of(const json::Value& reply) { return reply.find("binding"); }

uint64_t facts_revision(const json::Value& reply) {
  const json::Value* b = binding_of(reply);
  if (!b || !b->is_object()) return 0;
  const json::Value* f = b->find("access_facts");
  return f && f->is_object() ? number(*f, "revision") : 0;
}

}  // namespace

TEST(OwnerBinding, FreshSecretOnceThenTheSameWithoutRewrite) {
  Policy p;
  p.start();
  (void)p.events();
  p.command(owner_binding_line("acct"));
  auto first = p.events();
  ASSERT_TRUE(p.find(first, "owner_binding_result"));
  const json::Value first_reply = *p.find(first, "owner_binding_result");
  const json::Value* reply = &first_reply;
  const json::Value* b = binding_of(*reply);
  ASSERT_TRUE(b && b->is_object()) << json::compact_text(*reply);
  EXPECT_EQ(text(*b, "host_key"), kHostKeyHex);
  EXPECT_EQ(text(*b, "name"), "desk");
  EXPECT_EQ(text(*b, "platform"), "windows");
  EXPECT_EQ(text(*b, "incoming_mode"), "on-request");
  EXPECT_EQ(facts_revision(*reply), 1u);  // the engine start marked the policy dirty: a new revision
  ASSERT_TRUE(p.find(first, "access_policy"));
  const std::string secret = text(*b, "secret");
  EXPECT_EQ(secret.size(), 64u);
  const std::string file = p.folders.read("owner-bindings.json");
  const auto written = std::filesystem::last_write_time(p.folders.state / "owner-bindings.json");
  EXPECT_NE(file.find(secret), std::string::npos);

  p.command(owner_binding_line("acct"));
  auto second = p.events();
  reply = p.find(second, "owner_binding_result");
  ASSERT_TRUE(reply);
  EXPECT_EQ(text(*binding_of(*reply), "secret"), secret);
  EXPECT_EQ(p.folders.read("owner-bindings.json"), file);
  EXPECT_EQ(std::filesystem::last_write_time(p.folders.state / "owner-bindings.json"), written);
  EXPECT_FALSE(p.find(second, "access_policy"));  // nothing changed: no new revision
  EXPECT_EQ(facts_revision(*reply), 1u);
  // The binding's secret became an address key beside the pairs'.
  EXPECT_EQ(p.engine.address_key_count, 1);
}

TEST(OwnerBinding, NullWithoutAnEngineOrActivation) {
  Policy p;
  p.command(owner_binding_line("acct"));
  auto e = p.events();
  const json::Value* reply = p.find(e, "owner_binding_result");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(binding_of(*reply)->is_null());
  EXPECT_FALSE(reply->find("error"));
}

TEST(AccessFacts, FloorsAndPreconditions) {
  struct Case {
    const char* name;
    uint64_t floor;
    std::function<void(Policy&)> before;
    uint64_t revision;  // 0: null facts
  };
  const std::vector<Case> cases = {
      {"floor 10 over revision 4", 10, nullptr, 11},
      {"floor below the revision", 2, nullptr, 5},
      {"floor of 2^53", uint64_t{1} << 53, nullptr, 0},
      {"a pair change before its save", 0,
       [](Policy& p) {
         std::lock_guard g(p.w->bridge_lock);
         ++p.w->bridge.unsaved_pair_changes;
       },
       0},
      {"a failed pair save", 0,
       [](Policy& p) {
         std::lock_guard g(p.w->bridge_lock);
         p.w->bridge.access_metadata_unknown = true;
       },
       0},
      {"the password state unknown", 0, [](Policy& p) { p.engine.has_password_answers = {0, 7}; }, 0},
      {"not activated", 0,
       [](Policy& p) {
         std::lock_guard g(p.w->bridge_lock);
         p.w->bridge.activated = false;
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Policy p;
    p.folders.write("device-grants.json",
                    R"({"version":1,"entries":[],"policy_revision":4,"policy_updated_at":"2026-01-01T00:00:00Z"})");
    p.w->bridge.device_policy = device_grants_load(p.folders.state.string());
    p.start();
    if (c.before) c.before(p);
    char floors[128];
    std::snprintf(floors, sizeof floors, R"({"%s":%llu})", kHostKeyHex, static_cast<unsigned long long>(c.floor));
    p.command(owner_binding_line("acct", floors));
    auto e = p.events();
    const json::Value* reply = p.find(e, "owner_binding_result");
    ASSERT_TRUE(reply);
    if (c.revision == 0) {
      // No facts; with the computer not activated no binding at all.
      EXPECT_TRUE(!binding_of(*reply)->is_object() ||binding_of(*reply)->find("access_facts") == nullptr ||
                  binding_of(*reply)->find("access_facts")->is_null());
    } else {
      EXPECT_EQ(facts_revision(*reply), c.revision);
    }
  }
}

TEST(OwnerBinding, AliasCapacityOverflow) {
  Policy p;
  {
    std::lock_guard g(p.w->bridge_lock);
    for (int i = 0; i < 79; ++i) p.w->bridge.pairs.push_back(pair_for(static_cast<uint8_t>(i + 1)));
    p.w->bridge.extra_address_keys.push_back(Key32{9});
  }
  p.start();
  (void)p.events();
  p.command(owner_binding_line("acct"));
  auto e = p.events();
  const json::Value* reply = p.find(e, "owner_binding_result");
  ASSERT_TRUE(reply);
  EXPECT_EQ(text(*reply, "error"), "owner-binding-alias-capacity");
  EXPECT_EQ(p.engine.address_key_count, 80);  // the engine keeps what it had

  // With 80 pairs there is no room to reserve for the binding at all.
  {
    std::lock_guard g(p.w->bridge_lock);
    p.w->bridge.extra_address_keys.clear();
    p.w->bridge.pairs.push_back(pair_for(200));
  }
  p.command(owner_binding_line("other"));
  e = p.events();
  reply = p.find(e, "owner_binding_result");
  ASSERT_TRUE(reply);
  EXPECT_EQ(text(*reply, "error"), "owner-binding-unavailable");
}

TEST(DeviceGrants, GrantAdmitsTicketedViewerAndBlocksRefuseIt) {
  Policy p;
  {
    std::lock_guard g(p.w->bridge_lock);
    p.w->bridge.pairs.push_back(pair_for(0xcc));
  }
  p.start();
  p.command(ticket_keys_line());
  EXPECT_EQ(device_policy_ticket_keys_load(p.folders.state.string()).size(), 1u);
  p.command(owner_binding_line("acct"));
  p.command(blocks_line({0x11}));  // the account's blocks, not naming the viewer
  (void)p.events();

  p.command(grant_line(0xcc));
  auto e = p.events();
  ASSERT_EQ(Hosting::kinds(e), "access_policy,device_grants_result");
  EXPECT_EQ(text(e[0], "account_id"), "acct");
  EXPECT_EQ(text(e[0], "host_key"), kHostKeyHex);
  EXPECT_EQ(number(e[0], "revision"), 2u);
  EXPECT_EQ(text(e[1], "operation"), "set");
  EXPECT_FALSE(e[1].find("error")) << json::compact_text(e[1]);
  EXPECT_NE(p.folders.read("device-grants.json").find(key_hex(0xcc)), std::string::npos);

  const RequestInfo viewer = ticketed_viewer(0xcc, wall_now_s());
  EXPECT_EQ(p.engine.admit(p.engine.admit_user, &viewer), 1);
  EXPECT_EQ(p.engine.input_allowed, 1);
  EXPECT_EQ(p.engine.clipboard_allowed, 0);
  {
    std::lock_guard g(p.w->bridge_lock);
    ASSERT_TRUE(p.w->bridge.auto_grant);
    EXPECT_EQ(p.w->bridge.auto_grant->name, "Ann");
    EXPECT_EQ(p.w->bridge.auto_grant->perms, (std::vector<std::string>{"view", "input"}));
  }
  // A viewer without a grant is asked about as usual.
  const RequestInfo stranger = ticketed_viewer(0xdd, wall_now_s());
  EXPECT_EQ(p.engine.admit(p.engine.admit_user, &stranger), 0);

  p.command(blocks_line({0x11, 0xcc}));
  EXPECT_EQ(p.engine.admit(p.engine.admit_user, &viewer), -1);
  EXPECT_NE(p.folders.read("blocked_keys.json").find(key_hex(0xcc)), std::string::npos);
  ASSERT_FALSE(p.engine.blocked_pushes.empty());
  EXPECT_EQ(p.engine.blocked_pushes.back().size(), 64u);
}

TEST(DeviceGrants, RefusalsChangeNothing) {
  Policy p;
  // No engine: unavailable, nothing written.
  p.command(grant_line(0xcc));
  auto e = p.events();
  ASSERT_EQ(Hosting::kinds(e), "device_grants_result");
  EXPECT_EQ(text(e[0], "error"), "device-grants-unavailable");
  EXPECT_TRUE(e[0].find("snapshot")->is_null());
  EXPECT_FALSE(std::filesystem::exists(p.folders.state / "device-grants.json"));

  p.start();
  p.command(owner_binding_line("acct"));
  (void)p.events();
  // Another account: owner changed, for both commands.
  p.command(line_with("device_grants", R"(,"expected_account":"other")"));
  e = p.events();
  EXPECT_EQ(text(e.at(0), "error"), "device-grant-owner-changed");
  // Blocks for another account, or for an id that cannot name a file: nothing written.
  p.command(R"({"t":"set_account_blocks","expected_account":"other","entries":[]})");
  p.command(R"({"t":"set_account_blocks","expected_account":"acct","entries":[]})");
  size_t blocks_files = 0;
  for (const auto& f : std::filesystem::directory_iterator(p.folders.state))
    blocks_files += f.path().filename().string().rfind("device-blocks-", 0) == 0;
  EXPECT_EQ(blocks_files, 1u);  // only the policy account's
  // Not paired and not the current viewer.
  p.command(grant_line(0xcc));
  e = p.events();
  EXPECT_EQ(text(e.at(0), "error"), "device-not-paired");
}

TEST(DeviceGrants, AccessPolicyNeverSentDuringATemporaryAssistance) {
  Policy p;
  {
    std::lock_guard g(p.w->bridge_lock);
    p.w->bridge.pairs.push_back(pair_for(0xcc));
  }
  p.start();
  p.command(owner_binding_line("acct"));
  (void)p.events();
  p.w->assistance_in_force = true;
  p.command(grant_line(0xcc));
  auto e = p.events();
  EXPECT_EQ(Hosting::kinds(e), "device_grants_result");
  // The pair-policy evaluation gives nothing either.
  {
    std::lock_guard g(p.w->access_lock);
    EXPECT_FALSE(bridge_apply_pair_policy(*p.w, "acct", 0));
  }
  EXPECT_EQ(Hosting::kinds(p.events()), "");
}

TEST(TicketKeys, AFailedWriteDisablesGrantsAndKeepsTheCache) {
  Policy p;
  p.start();
  p.command(owner_binding_line("acct"));
  (void)p.events();
  // A folder in the file's place makes the write fail.
  std::filesystem::create_directories(p.folders.state / "ticket-keys.json" / "x");
  p.command(ticket_keys_line());
  {
    std::lock_guard g(p.w->bridge_lock);
    EXPECT_FALSE(p.w->bridge.device_policy);
    EXPECT_TRUE(p.w->bridge.ticket_keys.empty());
  }
  p.command(line_with("device_grants", R"(,"expected_account":"acct")"));
  auto e = p.events();
  const json::Value* snap = e.at(0).find("snapshot");
  ASSERT_TRUE(snap && snap->is_object());
  EXPECT_FALSE(snap->find("available")->as_bool());
}

TEST(OwnerBinding, ReloadAtStartRecordsAndLaterClearsALoadError) {
  Policy p;
  p.folders.write("owner-bindings.json", "{broken");
  p.start();
  p.command(owner_binding_line("acct"));
  auto e = p.events();
  EXPECT_EQ(text(*p.find(e, "owner_binding_result"), "error"), "invalid-owner-bindings");

  std::filesystem::remove(p.folders.state / "owner-bindings.json");
  ASSERT_TRUE(bridge_engine_stop(*p.w, false).has_value());
  p.start();
  p.command(owner_binding_line("acct"));
  e = p.events();
  const json::Value* reply = p.find(e, "owner_binding_result");
  EXPECT_FALSE(reply->find("error"));
  EXPECT_TRUE(binding_of(*reply)->is_object());

  // A later start reads the binding back: the account's policy is in place without a command.
  ASSERT_TRUE(bridge_engine_stop(*p.w, false).has_value());
  {
    std::lock_guard g(p.w->bridge_lock);
    p.w->bridge.policy_account.reset();
  }
  p.start();
  std::lock_guard g(p.w->bridge_lock);
  EXPECT_EQ(p.w->bridge.policy_account.value_or(""), "acct");
}
