#include <gtest/gtest.h>

#include "policy_fixture.h"

namespace quil::desktop {
namespace {

using namespace test;

// A grant save on a real engine endpoint: the step runs under the endpoint lock.
struct GrantSave : Policy {
  Endpoint* ep = nullptr;
  void SetUp() override {
    EndpointConfig cfg{};
    cfg.role = 1;
    const std::string dir = (f.dir.path / "ep").string();
    std::filesystem::create_directories(dir);
    cfg.data_dir = dir.c_str();
    cfg.node_name = "grant-host";
    ep = ep_create_plain(&cfg);
    ASSERT_NE(ep, nullptr);
    bind(doc(5, {grant_of('c', 3)}));
    ASSERT_TRUE(facts_write_atomic(file(), *host::grants_save_json(doc(5, {grant_of('c', 3)}))));
  }
  void TearDown() override {
    if (ep) {
      EXPECT_EQ(ep_destroy(ep), 0);
    }
  }
  PreparedGrant changed(uint64_t policy_revision) {
    host::Grants g = doc(policy_revision, {grant_of('c', 4, false)});
    auto p = device_grants_save(std::move(g));
    EXPECT_TRUE(p);
    return std::move(*p);
  }
};

TEST_F(GrantSave, WritesThenSwapsInUnderTheEndpointLock) {
  ASSERT_TRUE(device_grants_session_apply(changed(6), h, ep));
  EXPECT_EQ(revision(), 6u);
  EXPECT_EQ(host::grants_load_json(slurp(file()))->policy_revision, 6u);
  // A done record runs no second time.
  PreparedGrant p = changed(7);
  p.host = &h;
  p.done = true;
  device_grants_apply_locked(p);
  EXPECT_EQ(revision(), 6u);
}

TEST_F(GrantSave, FailedWriteKeepsTheOldDocument) {
  std::filesystem::create_directory(h.folder / "device-grants.json.tmp");
  EXPECT_EQ(device_grants_session_apply(changed(6), h, ep).error(), "device-grants-save-failed");
  EXPECT_EQ(revision(), 5u);
  EXPECT_EQ(host::grants_load_json(slurp(file()))->policy_revision, 5u);
  auto listing = device_grants_evaluate(h);
  EXPECT_EQ(listing.as_object().at("clients").as_array()[0].as_object().at("revision"), json::Value(3));
}

TEST_F(GrantSave, StoppedEndpointOrHostWritesNothing) {
  const std::string before = slurp(file());
  ASSERT_EQ(ep_stop(ep, 0), 0);
  EXPECT_EQ(device_grants_session_apply(changed(6), h, ep).error(), "host-unavailable");
  EXPECT_EQ(slurp(file()), before);
  EXPECT_EQ(revision(), 5u);
  EXPECT_EQ(device_grants_session_apply(changed(6), h, nullptr).error(), "host-unavailable");
}

TEST_F(GrantSave, HostStoppedDuringTheCommand) {
  const std::string before = slurp(file());
  h.live = false;
  EXPECT_EQ(device_grants_session_apply(changed(6), h, ep).error(), "host-unavailable");
  EXPECT_EQ(slurp(file()), before);
}

// The policy bump and a grant save both copy revision 5 and make 6: the later one must not put its
// older copy over the other's saved document.
TEST_F(GrantSave, OlderCopyNeverReplacesANewerRevision) {
  fake_native();
  PreparedGrant from_five = changed(6);
  ASSERT_TRUE(facts_apply_device_policy(h));  // 5 -> 6, written
  EXPECT_EQ(device_grants_session_apply(std::move(from_five), h, ep).error(), "device-grant-stale");
  auto on_disk = host::grants_load_json(slurp(file()));
  EXPECT_EQ(on_disk->policy_revision, 6u);
  EXPECT_EQ(on_disk->entries[0].revision, 3u);  // the bump's copy, not the stale grant change
}

TEST_F(GrantSave, SessionGuardComesFirst) {
  bool guard_ran = false;
  const OwnerGuard store_fails = [&](std::string_view, const std::function<void()>&) -> tl::expected<void, std::string> {
    guard_ran = true;
    return tl::unexpected(std::string("the credential store is locked"));
  };
  EXPECT_EQ(book_session_device_grant(store_fails, "", changed(6), h, ep).error(), "unauthorized");
  EXPECT_FALSE(guard_ran);
  EXPECT_EQ(book_session_device_grant(store_fails, kOwner, changed(6), h, ep).error(),
            "the credential store is locked");
  EXPECT_EQ(revision(), 5u);
  const OwnerGuard allow = [](std::string_view, const std::function<void()>& body) -> tl::expected<void, std::string> {
    body();
    return {};
  };
  EXPECT_TRUE(book_session_device_grant(allow, kOwner, changed(6), h, ep));
  EXPECT_EQ(revision(), 6u);
}

}  // namespace
}  // namespace quil::desktop
