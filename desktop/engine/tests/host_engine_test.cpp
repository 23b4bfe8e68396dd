// The façade against a real engine host (no screen: the host runs with a null desktop) registered
// with the quil-rendezvous program on loopback.
#include <gtest/gtest.h>

#include <future>

#include <korvex/host.h>

#include "link_fakes.h"
#include "policy_fixture.h"
#include "quil/desktop/engine/host_route.h"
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
  std::vector<std::string> asked;  // the viewers whose requests reached the host, by name
};

// A host state with the test clock of the policy tests (its stamps are fixed), or with the real clock.
// The engine reads the same clock seam for its own timers (resends, time-outs, keep-alives): under the
// frozen test clock none of them ever fires, so a test that needs the engine to wait, resend or give up
// runs on the real clock.
struct LiveClock : ::testing::Test {
  EngineFixture f;
  HostState& h = f.host();
};

template <class Base>
struct RealHostOn : Base {
  quil_e2e::RendezvousProgram rv;
  Heard heard;
  HostEngine* native = nullptr;
  uint64_t address = 0;

  void SetUp() override {
    ASSERT_NE(rv.port(), 0) << "the rendezvous program did not start";
    const std::string folder = this->h.folder.string();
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
      hd->asked.emplace_back(r->viewer_name, strnlen(r->viewer_name, sizeof r->viewer_name));
      hd->cv.notify_all();
      return 0;  // refused: the test only needs to see who got this far
    };
    native = host_start_default(&hc, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(native, nullptr);
    {
      std::lock_guard lock(this->h.native_lock);
      this->h.native = native;
    }
    uint8_t key[32];
    ASSERT_EQ(ep_public_key(host_endpoint(native), key), 0);
    this->h.set_host_key(hex_encode(key, 32));
    std::unique_lock l(heard.m);
    ASSERT_TRUE(heard.cv.wait_for(l, std::chrono::seconds(20), [&] { return !heard.registered.empty(); }));
    unsigned a = 0, b = 0, c = 0;
    ASSERT_EQ(std::sscanf(heard.registered.c_str(), "%u %u %u", &a, &b, &c), 3) << heard.registered;
    address = a * 1'000'000ull + b * 1000ull + c;
  }
  void TearDown() override {
    {
      std::lock_guard lock(this->h.native_lock);
      this->h.native = nullptr;
    }
    if (native) {
      EXPECT_EQ(host_stop(native), 0);
    }
  }
};
using RealHost = RealHostOn<Policy>;
using RealHostLive = RealHostOn<LiveClock>;

// Clearing the permanent password while the credential store keeps the entry fails, and the host
// keeps the password in force as the store keeps it (the next start reads it back from there).
// The fixture's native host under a state whose app has this credential store, live while it lasts.
struct StoreHost {
  App app;
  HostState& hs;
  StoreHost(App base, std::shared_ptr<testing::Secrets> store, const std::filesystem::path& folder, HostEngine* native)
      : app(with_services(std::move(base), std::move(store))), hs(host_state_make(app, folder, nullptr)) {
    {
      std::lock_guard lock(hs.native_lock);
      hs.native = native;
    }
    hs.live = true;
  }
  ~StoreHost() {
    hs.live = false;
    std::lock_guard lock(hs.native_lock);
    hs.native = nullptr;
  }
  static App with_services(App a, std::shared_ptr<testing::Secrets> store) {
    a.services = std::move(store);
    return a;
  }
};

TEST_F(RealHost, ClearingAPasswordTheStoreKeepsFailsAndKeepsItInForce) {
  auto store = std::make_shared<testing::Secrets>();
  StoreHost host(f.app, store, h.folder, native);
  HostState& hs = host.hs;
  const auto in_memory = [&] { return host_with_main(hs, [](MainState& m) { return m.password.has_value(); }); };
  ASSERT_TRUE(set_unattended_password(hs, SecretBytes("open sesame 12", 14)));
  ASSERT_TRUE(store->stored);
  store->removal_refused = "the keyring is locked";
  auto cleared = set_unattended_password(hs, std::nullopt);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error(), "the keyring is locked");
  EXPECT_EQ(store->stored->view(), "open sesame 12");
  EXPECT_TRUE(in_memory());
  // Once the store lets it go, so does the host.
  store->removal_refused.reset();
  ASSERT_TRUE(set_unattended_password(hs, std::nullopt));
  EXPECT_FALSE(store->stored);
  EXPECT_FALSE(in_memory());
}

// A password set while the locked one was being read is newer than what the read found: the read
// leaves it in force, in the host and in memory.
TEST_F(RealHost, APasswordSetDuringTheLockedReadIsKept) {
  auto store = std::make_shared<testing::Secrets>();
  store->stored = SecretBytes("old stored 12", 13);
  StoreHost host(f.app, store, h.folder, native);
  HostState& hs = host.hs;
  host_with_main(hs, [](MainState& m) { m.password_locked = true; });
  store->after_read = [&] { ASSERT_TRUE(set_unattended_password(hs, SecretBytes("fresh one 123", 13))); };
  Engine engine{host.app};
  engine.host.with([&](auto& slot) {
    slot = std::make_unique<RunningHost>();
    slot->state = &hs;
    slot->native = native;
  });
  native_host_read_locked_password(engine);
  EXPECT_FALSE(store->after_read);  // the set came in between
  EXPECT_EQ(host_with_main(hs, [](MainState& m) { return m.password ? std::string(m.password->view()) : ""; }),
            "fresh one 123");
  EXPECT_FALSE(host_with_main(hs, [](MainState& m) { return m.password_locked; }));
  engine.host.with([](auto& slot) { slot.reset(); });
}

// A switch is in the running host when its command answers: the command waits for whatever else
// is handing the host its settings, rather than leaving the switch to a thread that comes later.
TEST_F(RealHost, ASwitchIsInTheRunningHostWhenItsCommandAnswers) {
  Engine engine{f.app};
  engine.host.with([&](auto& slot) {
    slot = std::make_unique<RunningHost>();
    slot->state = &h;
  });
  std::unique_lock gate(h.gate);
  auto answered = std::async(std::launch::async, [&] { return host_set_switch(engine, HostSwitch::accept_requests, false); });
  EXPECT_EQ(answered.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  gate.unlock();
  EXPECT_TRUE(answered.get());
  engine.host.with([](auto& slot) { slot.reset(); });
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

// The blocked viewer's key goes to the engine; its request never reaches the host while another
// viewer's does. The two ask one after the other: both come from 127.0.0.1, and the engine's request
// admission counts requests per source address.
TEST_F(RealHostLive, PushedBlockedKeysRefuseThatViewerOnly) {
  quil_e2e::RvViewer blocked(rv.port(), "blocked"), other(rv.port(), "other");
  const auto key = blocked.key();
  host_with_main(h, [&](MainState& m) {
    m.blocked.push_back(Block{"b-1", "1111-2222-3333", hex_encode(key.data(), key.size()), std::nullopt, "blocked",
                              "2026-01-01T00:00:00Z", false});
  });
  native_push_blocked_keys(h);

  ASSERT_TRUE(blocked.connect(address));
  // The host drops the blocked key's notice: no slot, no answer; the viewer gives up on its own.
  ASSERT_TRUE(blocked.wait([&] {
    return blocked.saw_status(KVX_STATUS_ATTEMPT_FAILED) || blocked.saw_status(KVX_STATUS_REFUSED) || blocked.ups > 0;
  }, std::chrono::seconds(60))) << blocked.last_status();
  EXPECT_EQ(blocked.ups, 0);

  ASSERT_TRUE(other.connect(address));
  std::unique_lock l(heard.m);
  ASSERT_TRUE(heard.cv.wait_for(l, std::chrono::seconds(30), [&] { return !heard.asked.empty(); })) << other.last_status();
  EXPECT_EQ(heard.asked, std::vector<std::string>{"other"});
}

// The device-grant change on the in-process host, through the host's endpoint lock into the store and
// device-grants.json, with its refusals.
TEST_F(RealHost, DeviceGrantChangesRevisionsCapacityAndRefusals) {
  Engine engine{f.app};
  engine.host.with([&](auto& slot) {
    slot = std::make_unique<RunningHost>();
    slot->state = &h;
  });
  const std::string host_key = *h.host_key();
  const std::string paired = key_of('b');
  host_with_main(h, [&](MainState& m) {
    m.owner_binding = host::Entry{host::OwnerDiscoveryKind::v1, kOwner, host_key, key_of('5')};
    m.grants = host::grants_empty();
    m.pairs.push_back(pair_with_viewer(std::string(64, 'B')));  // written in upper case
  });
  int guarded = 0;
  OwnerGuard guard = [&](std::string_view account, const std::function<void()>& body) -> tl::expected<void, std::string> {
    if (account != kOwner) return tl::unexpected(std::string("unauthorized"));
    ++guarded;
    body();
    return {};
  };
  auto set = [&](std::string id, uint64_t rev, bool on, std::vector<std::string> perms, const OwnerGuard& g) {
    return host_set_device_grant(engine, id, rev, on, std::move(perms), g);
  };
  auto client = [](const json::Value& listing, const std::string& id) -> const json::Value* {
    for (const json::Value& c : listing.find("clients")->as_array())
      if (c.find("id")->as_string() == id) return &c;
    return nullptr;
  };

  for (const std::string& bad : {"g-" + std::string(64, 'B'), "g-" + std::string(63, 'b'), std::string(64, 'b'), std::string("g-")})
    EXPECT_EQ(set(bad, 0, true, {"view"}, guard).error(), "invalid-device-grant") << bad;
  EXPECT_EQ(set("g-" + key_of('c'), 0, true, {"view"}, guard).error(), "device-not-paired");
  EXPECT_FALSE(std::filesystem::exists(file()));

  // The paired device (its key in upper case in the pair): a first grant from revision 0; "files"
  // brings "clipboard" along.
  auto listing = set("g-" + paired, 0, true, {"files"}, guard);
  ASSERT_TRUE(listing) << listing.error();
  const json::Value* c = client(*listing, "g-" + paired);
  ASSERT_NE(c, nullptr) << json::compact_text(*listing);
  EXPECT_EQ(c->find("revision")->as_u64(), 1u);
  EXPECT_TRUE(c->find("enabled")->as_bool());
  EXPECT_EQ(json::compact_text(*c->find("perms")), R"(["view","clipboard","files"])");
  EXPECT_EQ(c->find("name")->as_string(), "paired");
  EXPECT_EQ(set("g-" + paired, 0, true, {"view"}, guard).error(), "device-grant-stale");
  EXPECT_TRUE(std::filesystem::exists(file()));

  // Switching off a device that has neither pair nor grant makes a disabled grant.
  listing = set("g-" + key_of('c'), 0, false, {"view"}, guard);
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_FALSE(client(*listing, "g-" + key_of('c'))->find("enabled")->as_bool());

  // Another session's account: refused, nothing changes.
  OwnerGuard other = [](std::string_view, const std::function<void()>&) -> tl::expected<void, std::string> {
    return tl::unexpected(std::string("unauthorized"));
  };
  const std::string before = slurp(file());
  EXPECT_EQ(set("g-" + paired, 1, false, {"view"}, other).error(), "unauthorized");
  EXPECT_EQ(slurp(file()), before);

  // 80 grants fill the store; an 81st device is refused, one of the 80 still changes.
  for (unsigned i = 0; i < 78; ++i) {
    char key[65];
    std::snprintf(key, sizeof key, "%064x", i + 1);
    ASSERT_TRUE(set(std::string("g-") + key, 0, false, {"view"}, guard)) << i;
  }
  EXPECT_EQ(set("g-" + key_of('d'), 0, false, {"view"}, guard).error(), "device-grant-capacity");
  EXPECT_TRUE(set("g-" + paired, 1, false, {"view"}, guard));

  // During a remote-help session both grant commands refuse.
  engine.assistance_starting = true;
  EXPECT_EQ(set("g-" + paired, 2, true, {"view"}, guard).error(), "temporary_identity_busy");
  EXPECT_EQ(host_device_grants(engine, guard).error(), "temporary_identity_busy");
  engine.assistance_starting = false;
  engine.host.with([](auto& slot) { slot.reset(); });
}

// The host-mode setters and the returning viewers on the in-process host.
TEST_F(RealHost, SettersSaveAndTellReturningViewersGoOneByOne) {
  Engine engine{f.app};
  EXPECT_EQ(host_set_switch(engine, HostSwitch::accept_requests, false).error(), "the host is not started");
  EXPECT_EQ(host_returning(engine).error(), "the host is not started");
  engine.host.with([&](auto& slot) {
    slot = std::make_unique<RunningHost>();
    slot->state = &h;
  });
  auto events = [&] {
    std::lock_guard l(f.recorder->m);
    return size_t(std::count_if(f.recorder->events.begin(), f.recorder->events.end(),
                                [](auto& e) { return e.first == "engine-host"; }));
  };
  const auto settings = h.folder / "settings.json";
  const size_t before = events();
  ASSERT_TRUE(host_set_switch(engine, HostSwitch::accept_requests, false));
  ASSERT_TRUE(host_set_switch(engine, HostSwitch::allow_agents, false));
  EXPECT_EQ(events(), before + 2);
  host_with_main(h, [](MainState& m) {
    EXPECT_FALSE(m.accept_requests);
    EXPECT_FALSE(m.allow_agents);
  });
  std::string saved = slurp(settings);
  EXPECT_NE(saved.find("\"accept_requests\":false"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("address_mode"), std::string::npos) << "no mode chosen yet";

  for (const char* bad : {"Rotating", "ROTATING", "", "fixed "})
    EXPECT_EQ(host_set_address_mode(engine, bad).error(), "unknown mode") << bad;
  ASSERT_TRUE(host_set_address_mode(engine, "rotating"));
  EXPECT_TRUE(host_with_main(h, [](MainState& m) { return m.rotating && m.address_mode_set; }));
  saved = slurp(settings);
  EXPECT_NE(saved.find("\"address_mode\":\"rotating\""), std::string::npos) << saved;

  // Returning viewers: one per pair in order; an unknown id writes nothing, a known one goes.
  host_with_main(h, [](MainState& m) {
    m.pairs.push_back(Pair{"p-1", "k1", key_of('1'), key_of('2'), "Ann", "laptop", "2026-01-01T00:00:00Z"});
    m.pairs.push_back(Pair{"p-2", "k2", key_of('3'), key_of('4'), "Bob", "phone", "2026-01-02T00:00:00Z"});
  });
  auto list = host_returning(engine);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], (ReturningViewer{"p-1", "Ann", "laptop", "2026-01-01T00:00:00Z"}));
  const auto pairs = h.folder / "pairs.json";
  std::filesystem::remove(pairs);
  EXPECT_TRUE(host_revoke_returning(engine, "p-9"));
  EXPECT_FALSE(std::filesystem::exists(pairs));
  const size_t host_events = events();
  EXPECT_TRUE(host_revoke_returning(engine, "p-1"));
  EXPECT_NE(slurp(pairs).find("p-2"), std::string::npos);
  EXPECT_EQ(slurp(pairs).find("p-1"), std::string::npos);
  EXPECT_EQ(host_returning(engine)->size(), 1u);
  EXPECT_EQ(events(), host_events) << "a revoke emits no host status";
  engine.host.with([](auto& slot) { slot.reset(); });
}

}  // namespace
}  // namespace quil::desktop
