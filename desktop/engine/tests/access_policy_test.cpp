#include "quil/desktop/engine/access_policy.h"

#include <gtest/gtest.h>

#include "policy_fixture.h"

namespace quil::desktop {
namespace {

using namespace test;

TEST_F(Policy, ApplyBumpsWritesSwapsAndEmitsAfterTheLock) {
  fake_native();
  struct Case {
    std::optional<uint64_t> from;
    uint64_t to;
  } cases[] = {{std::nullopt, 1}, {41, 42}};
  for (const Case& c : cases) {
    bind(doc(c.from, {grant_of('c', 3)}));
    f.recorder->events.clear();
    ASSERT_TRUE(facts_apply_device_policy(h));
    EXPECT_EQ(revision(), c.to);
    auto on_disk = host::grants_load_json(slurp(file()));
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->policy_revision, c.to);
    EXPECT_EQ(on_disk->policy_updated_at, "2026-06-09T10:13:20Z");
    ASSERT_EQ(f.recorder->events.size(), 1u);
    EXPECT_EQ(f.recorder->events[0].first, "engine-access-policy");
    EXPECT_EQ(f.recorder->events[0].second,
              R"({"account_id":"acc_1","host_key":")" + kHostKey + R"(","revision":)" + std::to_string(c.to) + "}");
    EXPECT_FALSE(f.recorder->emitted_under_lock);
  }
}

TEST_F(Policy, ApplyRefusalsLeaveTheDocumentAndTheFile) {
  // No native host.
  bind(doc(5));
  EXPECT_EQ(facts_apply_device_policy(h).error(), "host-unavailable");
  fake_native();
  // No owner binding: success, nothing written, nothing emitted.
  host_with_main(h, [](MainState& m) { m.owner_binding.reset(); });
  EXPECT_TRUE(facts_apply_device_policy(h));
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_TRUE(f.recorder->events.empty());
  // A binding of another host key.
  bind(doc(5), key_of('b'));
  EXPECT_EQ(facts_apply_device_policy(h).error(), "device-policy-owner");
  // A grant that breaks the facts' rules (revision 0).
  bind(doc(5, {grant_of('c', 0)}));
  EXPECT_EQ(facts_apply_device_policy(h).error(), "device-policy-unavailable");
  // A failed write.
  bind(doc(5));
  std::filesystem::create_directory(h.folder / "device-grants.json.tmp");
  EXPECT_EQ(facts_apply_device_policy(h).error(), "device-policy-save-failed");
  EXPECT_EQ(revision(), 5u);
  EXPECT_TRUE(f.recorder->events.empty());
  // The refresh thread logs the failure.
  facts_policy_refresh_thread(h);
  EXPECT_NE(f.log().find("access policy metadata not saved: device-policy-save-failed"), std::string::npos);
}

TEST(AccessFacts, AcceptAndBuildRevisionCases) {
  struct Case {
    const char* what;
    uint64_t doc_revision, account_revision;
    int password;
    bool facts;
    bool changed;
    uint64_t revision;
  } cases[] = {
      {"account behind", 9, 7, 1, true, false, 9},
      {"account ahead", 9, 12, 0, true, true, 13},
      {"equal", 9, 9, 0, true, false, 9},
      {"password answer -1", 9, 7, -1, false, false, 0},
      {"password answer 2", 9, 7, 2, false, false, 0},
  };
  const std::string stamp = "2026-06-09T10:13:20Z";
  for (const Case& c : cases) {
    auto r = facts_accept_and_build(doc(c.doc_revision, {grant_of('c', 3)}), kOwner, kHostKey, c.password,
                                    facts_paired_keys({pair_with_viewer(key_of('C'))}), c.account_revision, stamp);
    ASSERT_TRUE(r) << c.what;
    ASSERT_EQ(r->has_value(), c.facts) << c.what;
    if (!c.facts) continue;
    const AcceptedFacts& a = **r;
    EXPECT_EQ(a.changed, c.changed) << c.what;
    EXPECT_EQ(a.facts.revision, c.revision) << c.what;
    EXPECT_EQ(a.grants.policy_revision, c.revision) << c.what;
    EXPECT_EQ(a.facts.updated_at, c.changed ? stamp : "2026-01-01T00:00:00Z") << c.what;
    EXPECT_EQ(a.facts.common_password, c.password == 1) << c.what;
    // The pair's upper-case viewer key counts after lower-casing.
    ASSERT_EQ(a.facts.grants.size(), 1u);
    EXPECT_TRUE(a.facts.grants.at(key_of('c')).has_pair) << c.what;
  }
  // No grants for this owner: an empty map with the revision, stamp and password flag.
  auto empty = facts_accept_and_build(doc(3, {grant_of('c', 3, true, "other")}), kOwner, kHostKey, 1, {}, 0,
                                      "2026-06-09T10:13:20Z");
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->facts.grants.empty());
  EXPECT_EQ((*empty)->facts.revision, 3u);
  EXPECT_TRUE((*empty)->facts.common_password);
  // An account revision at the limit is the acceptance's error.
  EXPECT_EQ(facts_accept_and_build(doc(3), kOwner, kHostKey, 1, {}, uint64_t{1} << 53, "2026-06-09T10:13:20Z")
                .error(),
            "device-policy-revision");
}

TEST(AccessFacts, GrantFactsFromArrayOrObject) {
  auto arr = json::parse(R"([4,true,["view","input"],false])");
  ASSERT_TRUE(arr);
  auto a = access_grant_facts_from_value(*arr);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (records::AccessGrantFacts{4, true, {"view", "input"}, false}));
  auto obj = json::parse(R"({"revision":4,"enabled":true,"perms":["view","input"],"has_pair":false})");
  EXPECT_EQ(*access_grant_facts_from_value(*obj), *a);
  EXPECT_FALSE(access_grant_facts_from_value(*json::parse(R"({"revision":4,"enabled":true,"perms":[],"has_pair":false,"x":1})")));
  EXPECT_FALSE(access_grant_facts_from_value(json::Value("text")));
}

TEST_F(Policy, ListingCases) {
  const std::string unavailable = R"({"available":false,"clients":[]})";
  // No binding.
  EXPECT_EQ(json::to_text(device_grants_evaluate(h)), unavailable);
  // Grants unavailable, or the host key not the binding's.
  bind(std::nullopt);
  EXPECT_EQ(json::to_text(device_grants_evaluate(h)), unavailable);
  bind(doc(2), key_of('b'));
  EXPECT_EQ(json::to_text(device_grants_evaluate(h)), unavailable);

  bind(doc(2, {grant_of('c', 3), grant_of('d', 4, true, "other"), grant_of('e', 5, true, kOwner, key_of('b'))}));
  host_with_main(h, [&](MainState& m) {
    m.pairs = {pair_with_viewer(key_of('C'), "grant wins"), pair_with_viewer(key_of('f')),
               pair_with_viewer(key_of('F'), "same key"), pair_with_viewer("abc", "bad key")};
    RequestInfo info{};
    std::fill(std::begin(info.viewer_key), std::end(info.viewer_key), 0x99);
    m.session_request = info;
    m.viewer_device = "Ann's laptop";
    m.viewer_ticket = host::VerifiedTicket{"Ann", 3, false};
  });
  json::Value listing = device_grants_evaluate(h);
  const auto& o = listing.as_object();
  EXPECT_EQ(o.at("available"), json::Value(true));
  EXPECT_EQ(json::to_text(o.at("linked_perms")), R"([["clipboard","files"]])");
  const auto& clients = o.at("clients").as_array();
  ASSERT_EQ(clients.size(), 3u) << json::to_text(listing);
  EXPECT_EQ(json::to_text(clients[0]),
            R"({"device":"dev","enabled":true,"id":"g-)" + key_of('c') +
                R"(","name":"name-c","perms":["view","input"],"revision":3,"since":"2026-01-01T00:00:00Z"})");
  EXPECT_EQ(json::to_text(clients[1]),
            R"({"device":"pdev","enabled":false,"id":"g-)" + key_of('f') +
                R"(","name":"paired","perms":["view","input","clipboard","files"],"revision":0,"since":"2026-02-02T00:00:00Z"})");
  EXPECT_EQ(json::to_text(clients[2]), R"({"device":"Ann's laptop","enabled":false,"id":"g-)" + std::string(64, '9') +
                                           R"(","name":"Ann","perms":["view","input","clipboard","files"],"revision":0,"since":"2026-06-09T10:13:20Z"})");

  // An assistance host or a stopped one lists nothing.
  h.live = false;
  EXPECT_EQ(json::to_text(device_grants_evaluate(h)), unavailable);
}

TEST(GrantsListing, HostNameAndPerms) {
  struct {
    const char* raw;
    const char* name;
  } cases[] = {{"pc.local.local", "pc"}, {"studio.local", "studio"}, {"STUDIO.LOCAL", "STUDIO.LOCAL"},
               {"local", "local"},       {".local", ""},             {"pc\xff", "pc\xef\xbf\xbd"}};
  for (const auto& c : cases) EXPECT_EQ(device_grants_name_from(c.raw), c.name) << c.raw;
  EXPECT_FALSE(device_grants_host_name().empty());
  host::Rights r = grants_perms_flags({"view", "files"});
  EXPECT_FALSE(r.input);
  EXPECT_FALSE(r.clipboard);
  EXPECT_TRUE(r.files);
}

TEST_F(Policy, DeviceGrantsViewChecksTheOwnerGuard) {
  Engine engine(f.app);
  const OwnerGuard refuse = [](std::string_view, const std::function<void()>&) -> tl::expected<void, std::string> {
    return tl::unexpected(std::string("unauthorized"));
  };
  std::string guarded;
  const OwnerGuard allow = [&](std::string_view account, const std::function<void()>& body)
      -> tl::expected<void, std::string> {
    guarded = account;
    body();
    return {};
  };
  EXPECT_EQ(native_device_grants_view(engine, allow).error(), "the host is not started");
  engine.host.with([&](auto& slot) {
    slot = std::make_unique<RunningHost>();
    slot->state = &h;
  });
  // Without a binding nobody needs to be signed in.
  EXPECT_EQ(json::to_text(*native_device_grants_view(engine, refuse)), R"({"available":false,"clients":[]})");
  bind(doc(2, {grant_of('c', 3)}));
  EXPECT_EQ(native_device_grants_view(engine, refuse).error(), "unauthorized");
  auto listing = native_device_grants_view(engine, allow);
  ASSERT_TRUE(listing);
  EXPECT_EQ(guarded, kOwner);
  EXPECT_EQ(listing->as_object().at("clients").as_array().size(), 1u);
  engine.assistance_starting = true;
  EXPECT_EQ(native_device_grants_view(engine, allow).error(), "temporary_identity_busy");
  engine.assistance_starting = false;
  h.live = false;
  EXPECT_EQ(native_device_grants_view(engine, allow).error(), "host-unavailable");
}

}  // namespace
}  // namespace quil::desktop
