#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <fstream>
#include <future>

#include "harness.h"
#include "net_thread.h"

using namespace kvxtest;

namespace {

class EndpointApi : public ::testing::Test {
protected:
  quil::TestClock clock{2'000'000'000};
  quil::ScopedClock scoped{clock};
  std::string dir = temp_dir();

  EndpointConfig config(uint32_t role) {
    EndpointConfig c{};
    c.role = role;
    c.data_dir = dir.c_str();
    return c;
  }
  Endpoint* make(const EndpointConfig& cfg, const EngineCallbacks* cbs = nullptr, AdmitFn admit = nullptr) {
    kvx::EndpointOptions opts;
    opts.io = std::make_unique<FakeIo>();
    opts.start_thread = false;
    return kvx::ep_create_ex(&cfg, cbs, admit, nullptr, std::move(opts));
  }
};

int admit_all(void*, const RequestInfo*) { return 1; }

TEST_F(EndpointApi, CreationRefusesWrongRecords) {
  EngineCallbacks good{sizeof(EngineCallbacks), 2, nullptr, nullptr, nullptr};
  EngineCallbacks no_slots = good, five = good, bad_size = good;
  no_slots.slots = 0;
  five.slots = 5;
  bad_size.size = sizeof(EngineCallbacks) - 8;
  struct Case {
    const char* what;
    uint32_t role;
    const EngineCallbacks* cbs;
    AdmitFn admit;
    bool made;
  } cases[] = {
      {"viewer with callbacks", 2, &good, nullptr, false},
      {"viewer with admit", 2, nullptr, admit_all, false},
      {"host with 0 slots", 1, &no_slots, nullptr, false},
      {"host with 5 slots", 1, &five, nullptr, false},
      {"host with a wrong record size", 1, &bad_size, nullptr, false},
      {"no role", 0, nullptr, nullptr, false},
      {"host with callbacks and admit", 1, &good, admit_all, true},
      {"plain viewer", 2, nullptr, nullptr, true},
  };
  for (const Case& c : cases) {
    Endpoint* ep = make(config(c.role), c.cbs, c.admit);
    EXPECT_EQ(ep != nullptr, c.made) << c.what;
    if (ep) {
      EXPECT_EQ(ep->adm.slot_count, c.cbs ? c.cbs->slots : 1u);
      EXPECT_EQ(ep_destroy(ep), 0);
    }
  }
  EXPECT_EQ(ep_create(nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(ep_destroy(nullptr), 0);
}

TEST_F(EndpointApi, CreationCopiesAndDefaultsTheRecord) {
  std::string name(40, 'n');
  std::string host = "127.0.0.1";
  EndpointConfig cfg = config(2);
  cfg.node_name = name.c_str();
  cfg.rv_host = host.c_str();
  { std::ofstream(dir + "/id") << "987654321\n"; }
  testing::internal::CaptureStderr();
  Endpoint* ep = make(cfg);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(ep, nullptr);
  name.assign(40, 'x');  // the caller's texts may change or go away
  host = "garbage";
  EXPECT_EQ(ep->cfg.rv_port, 21700u);
  EXPECT_EQ(std::string(ep->node_name), std::string(32, 'n'));
  EXPECT_STREQ(ep->cfg.rv_host, "127.0.0.1");
  EXPECT_TRUE(ep->rv.resolved);
  EXPECT_EQ(ep->rv.server, addr("127.0.0.1", 21700));
  EXPECT_EQ(ep->rv.node_id, 987654321u);
  EXPECT_EQ(ep->rv.reg_rtt_ms, -1);
  EXPECT_NE(err.find(std::string("viewer on udp/40000, key ") + ep->fingerprint), std::string::npos) << err;

  // The key is the folder's identity; the address key is derived from its seed.
  uint8_t pub[32], file_pub[32];
  ASSERT_EQ(ep_public_key(ep, pub), 0);
  ASSERT_EQ(identity_public_key(dir.c_str(), file_pub), 0);
  EXPECT_EQ(std::memcmp(pub, file_pub, 32), 0);
  uint8_t zero[32] = {};
  EXPECT_NE(std::memcmp(ep->rv.address_key, zero, 32), 0);
  ep_destroy(ep);
}

TEST_F(EndpointApi, CreationFailsOnADamagedIdentity) {
  { std::ofstream(dir + "/identity.key", std::ios::binary) << std::string(31, 'k'); }
  testing::internal::CaptureStderr();
  EXPECT_EQ(make(config(1)), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cannot load or create identity at " + dir + "/identity.key"), std::string::npos);
  EndpointConfig no_dir = config(1);
  no_dir.data_dir = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(make(no_dir), nullptr);
  testing::internal::GetCapturedStderr();
}

TEST_F(EndpointApi, EnvironmentIsReadAtCreation) {
  ScopedEnv ka("KORVEX_RV_KA_MS", "2500");
  ScopedEnv fec("KORVEX_FEC", "0.1");
  ScopedEnv trace("KORVEX_RTT_TRACE", "1");
  Endpoint* ep = make(config(1));
  ASSERT_NE(ep, nullptr);
  EXPECT_EQ(ep->rv.keepalive_us, 2'500'000u);
  EXPECT_DOUBLE_EQ(ep->settings.fec_fixed, 0.1);
  EXPECT_DOUBLE_EQ(ep->s.parity_share, 0.1);
  EXPECT_TRUE(ep->settings.rtt_trace);
  ep_destroy(ep);
}

// Each variable as ep_create reads it: what an unset, empty or odd value gives.
TEST(EngineSettings, EachVariableAndItsOddValues) {
  struct Case {
    const char* name;
    const char* value;  // null: unset
    void (*check)(const kvx::EngineSettings&);
  };
  const Case cases[] = {
      {"KORVEX_RV_KA_MS", "250", [](const kvx::EngineSettings& s) { EXPECT_EQ(s.rv_keepalive_us, 250'000u); }},
      {"KORVEX_RV_KA_MS", "0.5", [](const kvx::EngineSettings& s) { EXPECT_EQ(s.rv_keepalive_us, 0u); }},
      {"KORVEX_FEC", "0.25x", [](const kvx::EngineSettings& s) { EXPECT_EQ(s.fec_fixed, 0.25); }},
      {"KORVEX_RTT_TRACE", "2", [](const kvx::EngineSettings& s) { EXPECT_FALSE(s.rtt_trace); }},
      {"KORVEX_DROP", "1", [](const kvx::EngineSettings& s) { EXPECT_EQ(s.drop, 1.0); }},
      {"KORVEX_SQ_LO", "6.5ms", [](const kvx::EngineSettings& s) { EXPECT_EQ(s.sq_low_ms, 6.5); }},
      {"KORVEX_SQ_LO", "", [](const kvx::EngineSettings& s) { EXPECT_EQ(s.sq_low_ms, 4); }},
      {"KORVEX_SQ_HI", "x", [](const kvx::EngineSettings& s) { EXPECT_EQ(s.sq_high_ms, 8); }},
      {"KORVEX_RC_LOG", "", [](const kvx::EngineSettings& s) { EXPECT_TRUE(s.rc_log); }},  // set, even empty
      {"KORVEX_NAT64", "64:ff9b::/96", [](const kvx::EngineSettings& s) { EXPECT_EQ(s.nat64, "64:ff9b::/96"); }},
      {"KORVEX_FX_TRACE", "1", [](const kvx::EngineSettings& s) { EXPECT_TRUE(s.fx_trace); }},
      {"KORVEX_RELAY_CLOSER", "1", [](const kvx::EngineSettings& s) { EXPECT_EQ(s.relay_closer, true); }},
      {"KORVEX_RELAY_CLOSER", "0", [](const kvx::EngineSettings& s) { EXPECT_EQ(s.relay_closer, false); }},
      {"KORVEX_RELAY_CLOSER", "yes", [](const kvx::EngineSettings& s) { EXPECT_FALSE(s.relay_closer.has_value()); }},
      {"KORVEX_NONE", nullptr,
       [](const kvx::EngineSettings& s) {
         EXPECT_EQ(s.rv_keepalive_us, 0u);
         EXPECT_EQ(s.fec_fixed, 0);
         EXPECT_EQ(s.drop, 0);
         EXPECT_EQ(s.sq_low_ms, 4);
         EXPECT_EQ(s.sq_high_ms, 8);
         EXPECT_FALSE(s.rtt_trace || s.rc_log || s.fx_trace || s.relay_closer.has_value());
         EXPECT_TRUE(s.nat64.empty());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + (c.value ? c.value : "(unset)"));
    testing::internal::CaptureStderr();
    c.check(kvx::settings_read([&c](const char* name) { return std::strcmp(name, c.name) == 0 ? c.value : nullptr; }));
    testing::internal::GetCapturedStderr();
  }
}

TEST_F(EndpointApi, StoppedEndpointRefusesWhatNeedsItRunning) {
  Endpoint* ep = make(config(1));
  ASSERT_NE(ep, nullptr);
  int calls = 0;
  auto bump = [](void* a) { ++*static_cast<int*>(a); };
  EXPECT_EQ(ep_with_lock(ep, bump, &calls), 0);
  EXPECT_EQ(ep_with_lock(ep, nullptr, &calls), -1);
  EXPECT_EQ(ep_has_password(ep), 0);
  ASSERT_EQ(ep_stop(ep, 0), 0);
  EXPECT_EQ(ep_with_lock(ep, bump, &calls), -1);
  ep_locked_call(ep, bump, &calls);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(ep_has_password(ep), -1);
  EXPECT_EQ(ep_has_password(nullptr), -1);
  EXPECT_EQ(ep_change_password(ep, "x"), -1);
  uint8_t pub[32];
  std::memset(pub, 7, sizeof pub);
  EXPECT_EQ(ep_public_key(ep, pub), -1);
  EXPECT_EQ(pub[0], 0);
  ep_destroy(ep);
}

TEST_F(EndpointApi, PasswordGenerationsInstallOnlyTheNewest) {
  Endpoint* ep = make(config(1));
  ASSERT_NE(ep, nullptr);
  ASSERT_EQ(ep_change_password(ep, "first secret"), 0);
  EXPECT_EQ(ep_has_password(ep), 1);
  EXPECT_EQ(ep->pw.installed, 1u);
  EXPECT_EQ(ep->pw.passes, 2u);
  EXPECT_EQ(ep->pw.memory_kib, 32'768u);
  uint8_t expected[32];
  ASSERT_EQ(crypto_pwhash(expected, 32, "first secret", 12, ep->pw.salt, 2, 32'768u * 1024,
                          crypto_pwhash_ALG_ARGON2ID13),
            0);
  EXPECT_EQ(std::memcmp(expected, ep->pw.hash, 32), 0);

  // Two overlapping changes: generation 3 was asked for after 2, and 2 finishes last.
  ep->pw.requested = 3;
  EXPECT_EQ(ep_set_password(ep, "", 3), 0);
  EXPECT_EQ(ep_has_password(ep), 0);
  EXPECT_EQ(ep_set_password(ep, "late", 2), 0);  // overtaken: nothing installed, still 0
  EXPECT_EQ(ep_has_password(ep), 0);
  EXPECT_EQ(ep->pw.installed, 3u);
  uint8_t zero[32] = {};
  EXPECT_EQ(std::memcmp(ep->pw.hash, zero, 32), 0);
  ep_destroy(ep);
}

TEST_F(EndpointApi, InitialPasswordLeavesNoCopyOnceTaken) {
  EndpointConfig cfg = config(1);
  cfg.password = "sso-secret";  // short enough to live inside the string itself
  Endpoint* ep = make(cfg);
  ASSERT_NE(ep, nullptr);
  ep->stopping = 1;  // the loop takes and wipes the text, then ends at once
  kvx::net_loop(ep);
  const std::string_view whole(ep->initial_password.data(), ep->initial_password.capacity());
  EXPECT_EQ(whole.find("secret"), std::string_view::npos);
  ep_destroy(ep);
}

TEST_F(EndpointApi, KeyListsAreBounded) {
  Endpoint* ep = make(config(1));
  ASSERT_NE(ep, nullptr);
  std::vector<uint8_t> keys(1025 * 32, 3);
  EXPECT_EQ(ep_set_blocked_keys(ep, keys.data(), 2), 0);
  EXPECT_EQ(ep->rv.blocked_keys.size(), 64u);
  EXPECT_EQ(ep_set_blocked_keys(ep, keys.data(), 1025), -1);
  EXPECT_EQ(ep_set_blocked_keys(ep, nullptr, 1), -1);
  EXPECT_EQ(ep_set_blocked_keys(ep, keys.data(), -1), -1);
  EXPECT_EQ(ep->rv.blocked_keys.size(), 64u);  // the old list stays
  EXPECT_EQ(ep_set_blocked_keys(ep, nullptr, 0), 0);
  EXPECT_TRUE(ep->rv.blocked_keys.empty());

  EXPECT_EQ(ep_set_address_keys(ep, 0, keys.data(), 81), -1);
  ep->rv.registered_minute = 12345;
  EXPECT_EQ(ep_set_address_keys(ep, 0, keys.data(), 80), 0);
  EXPECT_EQ(ep->rv.registered_minute, 12345u);  // same mode: the minute stays
  EXPECT_EQ(ep->rv.extra_keys.size(), 80u * 32);
  EXPECT_EQ(ep->rv.reregister, 1);
  ep->rv.last_minute_reg = 99;
  EXPECT_EQ(ep_set_address_keys(ep, 7, nullptr, 0), 0);
  EXPECT_EQ(ep->rv.rotating, 1);
  EXPECT_EQ(ep->rv.registered_minute, 0u);  // the mode changed: register again
  EXPECT_EQ(ep->rv.last_minute_reg, 0u);
  ep_destroy(ep);
}

TEST_F(EndpointApi, ConnectChecksItsRequest) {
  EndpointConfig cfg = config(2);
  cfg.rv_host = "127.0.0.1";
  Endpoint* viewer = make(cfg);
  Endpoint* host = make(config(1));
  ASSERT_TRUE(viewer && host);
  uint8_t data[300] = {1, 2, 3};
  uint8_t host_key[32] = {9};
  ConnectRequest r{};
  r.address = 555;
  r.request_data = data;
  r.request_len = 129;
  EXPECT_EQ(ep_connect(viewer, &r), -1);
  EXPECT_EQ(viewer->conn.state, kvx::kStateIdle);
  r.request_len = 128;
  r.extra_data = data;
  r.extra_len = 257;
  EXPECT_EQ(ep_connect(viewer, &r), -1);
  r.extra_len = 256;
  r.host_key = host_key;
  EXPECT_EQ(ep_connect(host, &r), -1);
  ASSERT_EQ(ep_connect(viewer, &r), 0);
  const kvx::ConnRecord& c = viewer->conn;
  EXPECT_EQ(c.state, kvx::kStateLookingUp);
  EXPECT_EQ(c.dialed, 555u);
  EXPECT_EQ(c.request_len, 128u);
  EXPECT_EQ(c.extra_len, 256u);
  EXPECT_EQ(c.request_data[2], 3);
  EXPECT_TRUE(c.host_key_given);
  EXPECT_EQ(c.host_key[0], 9);
  EXPECT_EQ(c.conn_id & 1, 1u);
  EXPECT_EQ(c.login_mode, 2);  // no password: pairing or ticket
  EXPECT_EQ(c.hello[0], 1);
  EXPECT_EQ(c.hello[1], 2);
  EXPECT_EQ(std::memcmp(c.hello + 50, viewer->identity.ed_public, 32), 0);

  EndpointConfig unresolved = config(2);
  Endpoint* lonely = make(unresolved);
  EXPECT_EQ(ep_connect(lonely, &r), -1);  // no rendezvous server to look the address up
  ep_destroy(lonely);
  ep_destroy(viewer);
  ep_destroy(host);
}

// A rendezvous name that did not resolve when the viewer was made is looked up again at the attempt.
TEST_F(EndpointApi, ConnectResolvesTheRendezvousAgain) {
  EndpointConfig cfg = config(2);
  cfg.rv_host = "127.0.0.1";
  Endpoint* viewer = make(cfg);
  ASSERT_TRUE(viewer);
  {
    kvx::Lock l(viewer->lock);
    ASSERT_TRUE(viewer->rv.resolved);
    viewer->rv.resolved = 0;  // as if the network had not been up at the creation
    viewer->rv.server = kvx::Addr{};
  }
  ConnectRequest r{};
  r.address = 555;
  ASSERT_EQ(ep_connect(viewer, &r), 0);
  EXPECT_TRUE(viewer->rv.resolved);
  EXPECT_EQ(viewer->rv.server, kvxtest::addr("127.0.0.1", 21700));
  EXPECT_EQ(viewer->conn.state, kvx::kStateLookingUp);
  ep_destroy(viewer);
}

// With a real network thread: destroying the endpoint from a callback on that thread is refused.
TEST_F(EndpointApi, DestroyFromTheNetworkThreadIsRefused) {
  static std::promise<int> result;
  result = std::promise<int>();
  TestEndpoint v(2, nullptr, true);
  ASSERT_NE(v.ep, nullptr);
  Keys keys;
  bring_up(v, 0x99, addr("10.0.0.2", 4000), keys);
  {
    auto l = v.lock();
    v.ep->cfg.user = v.ep;
    v.ep->cfg.on_text = [](void* u, const char*) { result.set_value(ep_destroy(static_cast<Endpoint*>(u))); };
  }
  Peer p(keys, 0x99, true);
  v.io->inject(addr("10.0.0.2", 4000), p.next(record(kvx::kRecText, text_bytes("bye"))));
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(f.get(), -1);
  {
    auto l = v.lock();
    v.ep->cfg.user = &v.rec;
  }
  // The test's own destroy (in TestEndpoint) then succeeds from this thread.
}

}  // namespace
