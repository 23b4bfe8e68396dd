// The façade against a real engine host (no screen: the host runs with a null desktop) on loopback,
// with the quil-rendezvous program between the host and its viewers.
#include <gtest/gtest.h>

#include <korvex/host.h>

#include "policy_fixture.h"
#include "quil/desktop/engine/blocked.h"
#include "quil/desktop/engine/host_stores.h"
#include "rendezvous_program.h"
#include "rv_viewer.h"

namespace quil::desktop {
namespace {

using namespace test;

struct Heard {
  std::mutex m;
  std::condition_variable cv;
  std::string registered;
  std::vector<std::string> asked;  // viewer keys (hex) the host asked the app about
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
    hc.on_approve = [](void* u, const RequestInfo* r) {
      auto* hd = static_cast<Heard*>(u);
      std::lock_guard l(hd->m);
      hd->asked.push_back(hex_encode(r->viewer_key, 32));
      hd->cv.notify_all();
      return 0;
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
  bool asked_about(const std::string& key, int seconds) {
    std::unique_lock l(heard.m);
    return heard.cv.wait_for(l, std::chrono::seconds(seconds), [&] {
      return std::find(heard.asked.begin(), heard.asked.end(), key) != heard.asked.end();
    });
  }
};

std::string key_hex(Endpoint* ep) {
  uint8_t k[32];
  EXPECT_EQ(ep_public_key(ep, k), 0);
  return hex_encode(k, 32);
}

TEST_F(RealHost, PushedBlockedKeysKeepABlockedViewerAway) {
  quil_e2e::RvViewer blocked(rv.port(), "blocked-viewer"), other(rv.port(), "other-viewer");
  ASSERT_TRUE(blocked.ep && other.ep);
  const std::string blocked_key = key_hex(blocked.ep);
  host::Key32 k{};
  ASSERT_TRUE(hex_decode_into(blocked_key, k));
  native_set_blocks(h, {host::blocked_entry_new("aaaa-bbbb-cccc", k, std::nullopt, "blocked-viewer",
                                                "2026-01-01T00:00:00Z")});
  const auto has_status = [](quil_e2e::RvViewer& v, uint32_t kind) {
    return std::any_of(v.statuses.begin(), v.statuses.end(), [&](auto& st) { return st.first == kind; });
  };
  // The blocked viewer asks first and is under way (the server told the host) before the other one
  // starts; the other's whole attempt, asked and refused, ends while the blocked one never reached
  // the person.
  ASSERT_TRUE(blocked.connect(address));
  ASSERT_TRUE(blocked.wait([&] { return has_status(blocked, KVX_STATUS_CONNECTING); }));
  ASSERT_TRUE(other.connect(address));
  ASSERT_TRUE(asked_about(key_hex(other.ep), 20));
  ASSERT_TRUE(other.wait([&] { return has_status(other, KVX_STATUS_REFUSED); }));
  {
    std::lock_guard l(heard.m);
    EXPECT_EQ(std::count(heard.asked.begin(), heard.asked.end(), blocked_key), 0);
  }
  // Unblocked, the same viewer reaches the person.
  native_set_blocks(h, {});
  ASSERT_TRUE(blocked.connect(address));
  EXPECT_TRUE(asked_about(blocked_key, 20));
}

TEST_F(RealHost, SettingsPushReachesTheNativeHost) {
  host_with_main(h, [](MainState& m) {
    m.password = "correct horse";
    m.accept_requests = false;
  });
  native_settings_push(h);
  EXPECT_EQ(ep_has_password(host_endpoint(native)), 1);
  host_with_main(h, [](MainState& m) { m.password = std::string("a\0b", 3); });  // a NUL: no password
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
