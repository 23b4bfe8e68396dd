// The façade against a real engine host (no screen: the host runs with a null desktop) registered
// with the quil-rendezvous program on loopback.
#include <gtest/gtest.h>

#include <korvex/host.h>

#include "policy_fixture.h"
#include "rendezvous_program.h"

namespace quil::desktop {
namespace {

using namespace test;

struct Heard {
  std::mutex m;
  std::condition_variable cv;
  std::string registered;
};

struct RealHost : Policy {
  quil_e2e::RendezvousProgram rv;
  Heard heard;
  HostEngine* native = nullptr;
  uint64_t address = 0;

  void SetUp() override {
    ASSERT_NE(rv.port(), 0) << "the rendezvous program did not start";
    const std::string folder = h.folder.string();
    HostConfig hc{};
    hc.rv_host = "127.0.0.1";
    hc.rv_port = rv.port();
    hc.data_dir = folder.c_str();
    hc.computer_name = "facade-host";
    hc.accept_requests = 1;
    hc.app_version = "test";
    hc.user = &heard;
    hc.on_event = [](void* u, uint32_t kind, const char* text) {
      auto* hd = static_cast<Heard*>(u);
      std::lock_guard l(hd->m);
      if (kind == KVX_STATUS_REGISTERED && hd->registered.empty()) hd->registered = text ? text : "";
      hd->cv.notify_all();
    };
    native = host_start_default(&hc, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(native, nullptr);
    {
      std::lock_guard lock(h.native_lock);
      h.native = native;
    }
    uint8_t key[32];
    ASSERT_EQ(ep_public_key(host_endpoint(native), key), 0);
    h.set_host_key(hex_encode(key, 32));
    std::unique_lock l(heard.m);
    ASSERT_TRUE(heard.cv.wait_for(l, std::chrono::seconds(20), [&] { return !heard.registered.empty(); }));
    unsigned a = 0, b = 0, c = 0;
    ASSERT_EQ(std::sscanf(heard.registered.c_str(), "%u %u %u", &a, &b, &c), 3) << heard.registered;
    address = a * 1'000'000ull + b * 1000ull + c;
  }
  void TearDown() override {
    {
      std::lock_guard lock(h.native_lock);
      h.native = nullptr;
    }
    if (native) {
      EXPECT_EQ(host_stop(native), 0);
    }
  }
};

TEST_F(RealHost, SettingsPushReachesTheNativeHost) {
  host_with_main(h, [](MainState& m) {
    m.password = SecretBytes("correct horse", 13);
    m.accept_requests = false;
  });
  native_settings_push(h);
  EXPECT_EQ(ep_has_password(host_endpoint(native)), 1);
  host_with_main(h, [](MainState& m) { m.password = SecretBytes("a\0b", 3); });  // a NUL: no password
  native_settings_push(h);
  EXPECT_EQ(ep_has_password(host_endpoint(native)), 0);
}

TEST_F(RealHost, BindOwnerPolicyAcceptsOnlyANewerAccountRevision) {
  const std::string host_key = *h.host_key();
  host_with_main(h, [&](MainState& m) {
    m.owner_binding = host::Entry{host::OwnerDiscoveryKind::v1, kOwner, host_key, key_of('5')};
    m.grants = doc(9, {grant_of('c', 3, true, kOwner, host_key)});
  });
  auto same = facts_bind_owner_policy(h, kOwner, 7);
  ASSERT_TRUE(same && *same);
  EXPECT_EQ((*same)->revision, 9u);
  EXPECT_FALSE((*same)->common_password);
  EXPECT_FALSE(std::filesystem::exists(file()));

  auto raised = facts_bind_owner_policy(h, kOwner, 12);
  ASSERT_TRUE(raised && *raised);
  EXPECT_EQ((*raised)->revision, 13u);
  EXPECT_EQ((*raised)->updated_at, "2026-06-09T10:13:20Z");
  EXPECT_EQ(host::grants_load_json(slurp(file()))->policy_revision, 13u);
  EXPECT_EQ(revision(), 13u);

  auto other = facts_bind_owner_policy(h, "acc_2", 20);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
}

}  // namespace
}  // namespace quil::desktop
