#pragma once
// A host state bound to an owner, for the device-policy tests, under a test clock.
#include "engine_fixture.h"
#include "quil/base/clock.h"
#include "quil/desktop/engine/access_policy.h"

namespace quil::desktop::test {

inline const std::string kHostKey(64, 'a');
inline const std::string kOwner = "acc_1";

inline std::string key_of(char c) { return std::string(64, c); }

inline host::Grant grant_of(char client, uint64_t revision, bool enabled = true, std::string owner = kOwner,
                            std::string host_key = kHostKey) {
  return host::Grant{std::move(owner), std::move(host_key), key_of(client), host::Rights{true, false, false},
                     revision, enabled, "name-" + std::string(1, client), "dev", "2026-01-01T00:00:00Z"};
}

inline host::Grants doc(std::optional<uint64_t> revision, std::vector<host::Grant> entries = {}) {
  host::Grants g = host::grants_empty();
  g.entries = std::move(entries);
  g.policy_revision = revision;
  if (revision) g.policy_updated_at = "2026-01-01T00:00:00Z";
  return g;
}

inline Pair pair_with_viewer(std::string viewer_pk, std::string name = "paired") {
  return Pair{"p-x", "x", std::move(viewer_pk), key_of('1'), std::move(name), "pdev", "2026-02-02T00:00:00Z"};
}

// A host state ready for the policy: live, keyed, bound to kOwner, with a native handle that the
// operations under test only compare with null.
struct Policy : ::testing::Test {
  EngineFixture f;
  TestClock clock{1'000'000'000, 1'781'000'000'000'000};  // 2026-06-09T10:13:20Z
  ScopedClock scoped{clock};
  HostState& h = f.host();

  void bind(std::optional<host::Grants> grants, std::string host_key = kHostKey) {
    h.set_host_key(kHostKey);
    host_with_main(h, [&](MainState& m) {
      m.owner_binding = host::Entry{host::OwnerDiscoveryKind::v1, kOwner, host_key, key_of('5')};
      m.grants = std::move(grants);
    });
  }
  void fake_native() {
    std::lock_guard lock(h.native_lock);
    h.native = reinterpret_cast<HostEngine*>(&h);
  }
  ~Policy() override {
    std::lock_guard lock(h.native_lock);
    h.native = nullptr;
    h.live = false;
  }
  std::optional<uint64_t> revision() {
    return host_with_main(h, [](MainState& m) { return m.grants->policy_revision; });
  }
  std::filesystem::path file() const { return h.folder / "device-grants.json"; }
};

}  // namespace quil::desktop::test
