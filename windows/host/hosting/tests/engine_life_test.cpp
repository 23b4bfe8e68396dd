// Engine start and stop against the fake engine: refusals in their order, quarantine, the
// configuration handed over, only-if-idle stops, activate and the settings push.
#include <gtest/gtest.h>

#include "hosting_fixture.h"

namespace quil::host {
namespace {

using testing::Hosting;

TEST(EngineStart, HandsTheWorkerStateOver) {
  WorkerConfig c;
  c.settings.accept_requests = false;
  c.settings.allow_agents = false;
  c.permanent_password = SecretBytes("correct horse battery", 21);
  Hosting h(c);
  h.start();
  ASSERT_TRUE(h.engine.config);
  EXPECT_EQ(h.engine.rv_host, "rv.test");
  EXPECT_EQ(h.engine.config->rv_port, 21700u);
  EXPECT_EQ(h.engine.data_dir, h.folders.state.string());
  EXPECT_EQ(h.engine.computer_name, "desk");
  EXPECT_EQ(h.engine.app_version, "1.2.3");
  EXPECT_EQ(h.engine.password, "correct horse battery");
  EXPECT_EQ(h.engine.config->accept_requests, 0u);
  EXPECT_EQ(h.engine.config->max_width, 1920u);
  EXPECT_EQ(h.engine.callbacks.size, 40u);
  EXPECT_EQ(h.engine.callbacks.slots, 4u);
  EXPECT_EQ(h.engine.agent_allowed, 0);
  EXPECT_EQ(h.w->engine_handle.load(), h.engine.handle());
  EXPECT_EQ(h.w->endpoint_instance.size(), 32u);
  EXPECT_EQ(*h.w->host_key_hex, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(h.w->kept_engine_texts.size(), 5u);
  EXPECT_EQ(h.folders.logged().back(), "host engine started (rv rv.test:21700)");
  // A second start while one runs changes nothing.
  const std::string instance = h.w->endpoint_instance;
  h.start();
  EXPECT_EQ(h.w->endpoint_instance, instance);
  auto ev = h.events();
  EXPECT_EQ(Hosting::kinds(ev), "status");
  EXPECT_EQ(ev[0].find("unattended")->as_bool(), true);
}

TEST(EngineStart, PasswordWithAZeroByteStartsWithoutOne) {
  WorkerConfig c;
  c.permanent_password = SecretBytes("abc\0defghijklm", 14);
  Hosting h(c);
  h.start();
  EXPECT_FALSE(h.engine.password);
  EXPECT_EQ(h.w->kept_engine_texts.size(), 4u);
}

TEST(EngineStart, RefusalsChangeNothing) {
  Hosting h;
  h.w->imported.store(false);
  EXPECT_EQ(bridge_engine_start(*h.w).error(), "host-import-pending");
  EXPECT_EQ(h.folders.logged().back(), "engine start deferred: earlier host state not imported yet");
  h.w->imported.store(true);
  h.w->computer_name = std::string("de\0sk", 5);
  h.w->endpoint_instance = "before";
  EXPECT_EQ(bridge_engine_start(*h.w).error(), "host-config-invalid");
  EXPECT_EQ(h.folders.logged().back(), "engine not started: a config string had an interior NUL");
  EXPECT_EQ(h.w->endpoint_instance, "before");
  h.w->assistance_in_force.store(true);
  EXPECT_EQ(bridge_engine_start(*h.w).error(), "assistance-active");
  EXPECT_TRUE(h.engine.calls.empty());
}

TEST(EngineStart, AFailedStartWithNothingLeftIsNotAQuarantine) {
  Hosting h;
  h.engine.start_fails = true;
  EXPECT_EQ(bridge_engine_start(*h.w).error(), "host-start-failed");
  EXPECT_TRUE(h.w->kept_engine_texts.empty());
  h.engine.start_fails = false;
  h.start();
}

TEST(EngineStart, AHalfBuiltEngineIsParkedForGood) {
  Hosting h;
  h.engine.start_half = true;
  EXPECT_EQ(bridge_engine_start(*h.w).error(), "host-quarantined");
  EXPECT_EQ(h.folders.logged().back(), "the host engine did not start (state " + h.folders.state.string() + ")");
  EXPECT_EQ(h.w->engine_handle.load(), nullptr);
  EXPECT_FALSE(h.w->engine_gate.borrow());
  EXPECT_EQ(h.w->kept_engine_texts.size(), 4u);  // the engine may still read them
  h.engine.start_half = false;
  EXPECT_EQ(bridge_engine_start(*h.w).error(), "host-quarantined");
  EXPECT_EQ(h.engine.calls, std::vector<std::string>{"start"});
  // A stop that destroys the parked engine lifts the quarantine.
  EXPECT_TRUE(bridge_engine_stop(*h.w, false));
  EXPECT_TRUE(h.w->kept_engine_texts.empty());
  h.start();
}

// The engine's threads may register before its start returns. The app hears of it once, from a
// status that already names the key the host runs under; a start that parks its engine still passes
// on what the engine said.
TEST(EngineStart, ReportsMadeDuringTheStartComeWithTheKey) {
  struct Case {
    bool half;
    const char* key;  // the status's host_key, "" for null
  };
  for (const Case& c : {Case{false, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
                        Case{true, ""}}) {
    Hosting h;
    h.engine.start_half = c.half;
    h.engine.reports_during_start = {{KVX_STATUS_REGISTERED, "id 482 913"}, {KVX_STATUS_ADDRESS, "123456789 0"}};
    EXPECT_EQ(bridge_engine_start(*h.w).has_value(), !c.half);
    auto ev = h.events();
    ASSERT_EQ(Hosting::kinds(ev), "status") << c.half;
    EXPECT_TRUE(ev[0].find("online")->as_bool());
    EXPECT_EQ(testing::text(ev[0], "address"), "123456789");
    const json::Value* key = ev[0].find("host_key");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->is_string() ? key->as_string() : "", c.key);
    // Once started, the engine's reports are sent as they come.
    bridge_on_engine_status(h.w, KVX_STATUS_RV_LOST, nullptr);
    EXPECT_EQ(Hosting::kinds(h.events()), "status");
  }
}

TEST(EngineStop, OnlyIfIdleDuringASessionKeepsTheEngine) {
  Hosting h;
  h.start();
  h.engine.session_id = 5;
  EXPECT_EQ(bridge_engine_stop(*h.w, true).error(), "assistance-busy");
  EXPECT_TRUE(h.w->engine_gate.borrow());  // accepts calls again
  h.engine.session_id = 0;
  {
    std::lock_guard g(h.w->bridge_lock);
    h.w->bridge.engine_online = true;
    h.w->bridge.current_address = "123456789";
  }
  EXPECT_TRUE(bridge_engine_stop(*h.w, true));
  EXPECT_EQ(h.engine.calls, (std::vector<std::string>{"start", "stop_threads idle", "stop_threads idle", "stop"}));
  EXPECT_EQ(h.w->engine_handle.load(), nullptr);
  EXPECT_FALSE(h.w->bridge.engine_online);
  EXPECT_EQ(h.w->bridge.current_address, "");
  EXPECT_TRUE(h.w->kept_engine_texts.empty());
  EXPECT_TRUE(bridge_engine_stop(*h.w, false));  // nothing to stop
}

TEST(EngineStop, ASessionTheStopEndedIsForgotten) {
  Hosting h;
  h.start();
  const uint64_t now = clock_now_us();
  h.engine.add_request(1, now, now + 60'000'000, "k");
  h.engine.approve(1);
  ASSERT_EQ(bridge_answer(*h.w, request_name(h.w->worker_generation, 1), true, {"view"}, std::nullopt, std::nullopt).code,
            0);
  ASSERT_TRUE(h.w->bridge.session);
  h.engine.session_id = 0;  // the stop ends it without a word
  EXPECT_TRUE(bridge_engine_stop(*h.w, false));
  EXPECT_FALSE(h.w->bridge.session_up);
  EXPECT_FALSE(h.w->bridge.session);
  // The next engine queues requests again, its ids counted from 1 anew (the first engine's request
  // raised the floor to 1).
  h.start();
  h.engine.add_request(1, now, now + 60'000'000, "k");
  h.engine.approve(1);
  EXPECT_EQ(h.w->bridge.pending.size(), 1u);
}

TEST(EngineStop, AStopThatFailsQuarantines) {
  for (bool threads_fail : {true, false}) {
    Hosting h;
    h.start();
    (threads_fail ? h.engine.stop_threads_result : h.engine.stop_result) = -1;
    EXPECT_EQ(bridge_engine_stop(*h.w, false).error(), "host-quarantined");
    EXPECT_FALSE(h.w->engine_gate.borrow());
    // With its threads not told to stop the engine still counts as running: a start is a no-op.
    auto again = bridge_engine_start(*h.w);
    if (threads_fail)
      EXPECT_TRUE(again.has_value());
    else
      EXPECT_EQ(again.error(), "host-quarantined");
    EXPECT_EQ(h.engine.calls.front(), "start");
    EXPECT_EQ(std::count(h.engine.calls.begin(), h.engine.calls.end(), "start"), 1);
  }
}

TEST(EngineStop, StopAndClearWipesTheExtraAddressKeys) {
  Hosting h;
  h.start();
  h.w->bridge.extra_address_keys.push_back(Key32{1, 2, 3});
  EXPECT_TRUE(bridge_engine_stop_and_clear(*h.w));
  EXPECT_TRUE(h.w->bridge.extra_address_keys.empty());
}

TEST(Activate, WritesTheMarkerStartsAndReports) {
  WorkerConfig c;
  Hosting h(c);
  h.w->bridge.activated = false;
  h.command(R"({"t":"activate"})");
  h.command(R"({"t":"activate"})");
  EXPECT_EQ(h.folders.read("activated"), "activated\n");
  EXPECT_EQ(h.engine.calls, std::vector<std::string>{"start"});
  EXPECT_EQ(Hosting::kinds(h.events()), "status,status,status");  // the start's, then one per activate
}

TEST(Activate, NothingInATemporaryStateOrDuringAnAssistance) {
  for (bool temporary : {true, false}) {
    Hosting h;
    h.w->bridge.activated = false;
    if (temporary)
      h.w->temporary = true;
    else
      h.w->assistance_in_force.store(true);
    bridge_activate(*h.w);
    EXPECT_FALSE(std::filesystem::exists(h.folders.state / "activated"));
    EXPECT_FALSE(h.w->bridge.activated);
    EXPECT_TRUE(h.events().empty());
  }
}

TEST(SettingsPush, ReachesARunningEngineAndWaitsForTheNextStartOtherwise) {
  Hosting h;
  h.command(R"({"t":"set_accept","on":false})");
  EXPECT_EQ(h.engine.accept_requests, -1);  // nothing runs: nothing pushed
  h.start();
  EXPECT_EQ(h.engine.config->accept_requests, 0u);
  h.w->bridge.accept_requests = true;
  h.w->bridge.allow_agents = false;
  bridge_engine_settings_run(*h.w);
  EXPECT_EQ(h.engine.accept_requests, 1);
  EXPECT_EQ(h.engine.agent_allowed, 0);
}

}  // namespace
}  // namespace quil::host
