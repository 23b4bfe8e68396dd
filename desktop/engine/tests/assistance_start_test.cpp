// Remote help hosted in this process: the start publishes the assistance and hosts it under a key
// folder of its own with a real engine host (registered with the quil-rendezvous program on
// loopback); the stop, also one asked for at each check point of the start, leaves no folder, no
// temporary identity and no host behind.
#include <gtest/gtest.h>

#include <cstdlib>

#include "assistance_fixture.h"
#include "eventually.h"
#include "quil/base/clock.h"
#include "quil/base/json.h"
#include "quil/desktop/engine/host.h"
#include "rendezvous_program.h"

namespace quil::desktop::test {
namespace {

class AssistanceStart : public ::testing::Test, public AssistanceFixture {
public:
  quil_e2e::RendezvousProgram rv;

  void SetUp() override {
    ASSERT_NE(rv.port(), 0) << "the rendezvous program did not start";
    ::setenv("TERVANE_RV", ("127.0.0.1:" + std::to_string(rv.port())).c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TERVANE_RV"); }

  std::filesystem::path root() const { return app.data_dir / "temporary-assistance"; }
  size_t folders() const {
    std::error_code ec;
    if (!std::filesystem::is_directory(root(), ec)) return 0;
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(root()), {}));
  }
  bool hosting() {
    return engine.host.with([](std::unique_ptr<RunningHost>& slot) { return slot != nullptr; });
  }
  // Nothing of a start or a stop stays: no folder, identity, host or preparation.
  void expect_nothing_left() {
    EXPECT_EQ(folders(), 0u);
    EXPECT_FALSE(identity_held());
    EXPECT_FALSE(hosting());
    EXPECT_FALSE(assistance_in_progress(engine));
    EXPECT_TRUE(engine.local_preparation.with([](auto& p) { return p == nullptr; }));
  }
};

TEST_F(AssistanceStart, StartShowsTheCodeOnARotatingHostWithoutAgentsAndTheStopLeavesNothing) {
  auto status = assistance_start_local(assist);
  ASSERT_TRUE(status) << status.error() << "\n" << log();
  EXPECT_EQ(status->find("state")->as_string(), "inviting");
  EXPECT_EQ(status->find("code")->as_string(), "123456781");
  const json::Value* host = status->find("host");
  ASSERT_TRUE(host && host->is_object());
  EXPECT_EQ(host->find("address_mode")->as_string(), "rotating");
  EXPECT_FALSE(host->find("allow_agents")->as_bool());
  EXPECT_TRUE(host->find("accept_requests")->as_bool());
  EXPECT_EQ(host->find("assistance_id")->as_string(), "a1");

  // The host's identity key lives in the start's own folder, under the temporary identity.
  std::shared_ptr<AssistanceRecord> r = assistance_owner_get(engine);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->storage_folder, root() / r->local_id);
  EXPECT_TRUE(std::filesystem::exists(r->storage_folder / "identity.key"));
  EXPECT_TRUE(identity_held());
  EXPECT_TRUE(hosting());
  EXPECT_TRUE(assistance_in_progress(engine));
  EXPECT_EQ(assistance_start_local(assist).error(), "assistance-busy");

  ASSERT_TRUE(assistance_end(assist, "main"));
  expect_nothing_left();
  EXPECT_EQ(host::gate_state(r->gate), static_cast<uint8_t>(host::GateState::Ended));
  EXPECT_TRUE(quil::testing::eventually([&] { return server->withdrawn == 1; }));
  const json::Value state = *json::parse(*last_event("assistance-state"));
  EXPECT_EQ(state.find("state")->as_string(), "ended");
  EXPECT_FALSE(json::parse(*last_event("engine-host"))->find("online")->as_bool());

  // The record stays current, ended, and the next start replaces it.
  auto next = assistance_start_local(assist);
  ASSERT_TRUE(next) << next.error();
  EXPECT_NE(assistance_owner_get(engine), r);
  ASSERT_TRUE(assistance_end(assist, "main"));
  expect_nothing_left();
}

TEST_F(AssistanceStart, StopAskedForAtEachCheckPointCancelsTheStartAndLeavesNothing) {
  struct Case {
    const char* where;
    int withdrawn;  // the published assistance withdrawn again
  };
  for (const Case c : {Case{"before publication", 0}, Case{"after publication", 1}, Case{"on the main thread", 1}}) {
    SCOPED_TRACE(c.where);
    const std::string where = c.where;
    server->withdrawn = 0;
    auto stop_now = [this] { assistance_close_and_stop(assist); };
    server->on_receiver = where == "before publication" ? std::function<void()>(stop_now) : nullptr;
    server->on_create = where == "after publication" ? std::function<void()>(stop_now) : nullptr;
    assist->run_on_main = nullptr;
    if (where == "on the main thread")
      assist->run_on_main = [stop_now](std::function<void()> job) -> tl::expected<void, std::string> {
        stop_now();
        job();
        return {};
      };
    auto started = assistance_start_local(assist);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "assistance-cancelled");
    ASSERT_TRUE(assistance_stop_run(assist, nullptr, false));  // after the stop that was asked for
    expect_nothing_left();
    EXPECT_TRUE(quil::testing::eventually([&] { return server->withdrawn >= c.withdrawn; }));
    if (c.withdrawn == 0) {
      EXPECT_EQ(server->withdrawn, 0);
    }
  }
  server->on_receiver = nullptr;
  server->on_create = nullptr;
  assist->run_on_main = nullptr;
  auto after = assistance_start_local(assist);  // not refused as busy
  ASSERT_TRUE(after) << after.error();
}

TEST_F(AssistanceStart, EngineEndingWhileTheWatchdogRunsTakesTheWatchdogWithIt) {
  auto ending = std::make_unique<Engine>(app);
  auto flow = std::make_shared<AssistanceApp>(AssistanceApp{*ending, account, server, windows});
  auto started = assistance_start_local(flow);
  ASSERT_TRUE(started) << started.error() << "\n" << log();
  std::shared_ptr<AssistanceRecord> r = assistance_owner_get(*ending);
  ASSERT_TRUE(r);
  // The program's end: the loop is over, the host goes, then the engine, the watchdog still waiting.
  native_take_and_stop_host(*ending);
  ending.reset();
  EXPECT_EQ(flow.use_count(), 1);  // no thread of the flow is left to reach the engine that went
  EXPECT_NE(host::gate_state(r->gate), static_cast<uint8_t>(host::GateState::Ended));  // not stopped by it
  auto lease = r->identity_lease.with([](auto& l) { return std::move(l); });
  ASSERT_TRUE(lease);
  EXPECT_TRUE(account_end_temporary_identity(account, *lease));
}

TEST_F(AssistanceStart, KeyFetchFailureWithdrawsThePublishedAssistance) {
  server->fail_keys = "network";
  auto started = assistance_start_local(assist);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "network");
  EXPECT_EQ(server->created, 1);
  EXPECT_EQ(server->withdrawn, 1);
  expect_nothing_left();
}

TEST_F(AssistanceStart, KeyFolderThatCannotBeRemovedIsLeftForTheNextStartWhileTheStopGoesOn) {
  ASSERT_TRUE(assistance_start_local(assist));
  std::shared_ptr<AssistanceRecord> first = assistance_owner_get(engine);
  assist->remove_keys = [](const std::filesystem::path&, std::string_view) -> tl::expected<void, std::string> {
    return tl::unexpected(std::string("assistance-key-cleanup-failed"));
  };
  ASSERT_TRUE(assistance_end(assist, "main"));
  EXPECT_EQ(host::gate_state(first->gate), static_cast<uint8_t>(host::GateState::Ended));
  EXPECT_FALSE(identity_held());
  EXPECT_FALSE(hosting());
  EXPECT_TRUE(std::filesystem::exists(first->storage_folder));
  EXPECT_NE(log().find("the remote-help key folder could not be removed"), std::string::npos);

  assist->remove_keys = nullptr;
  ASSERT_TRUE(assistance_start_local(assist));
  EXPECT_FALSE(std::filesystem::exists(first->storage_folder));
  EXPECT_EQ(folders(), 1u);
  ASSERT_TRUE(assistance_end(assist, "main"));
  expect_nothing_left();
}

TEST_F(AssistanceStart, HostWhoseKeyIsNotTheRecordsStopsAsAChangedIdentity) {
  // The folder's engine identity is its own; the record names another key.
  const std::filesystem::path folder = app.data_dir / "elsewhere";
  std::filesystem::create_directories(folder);
  std::array<uint8_t, 32> named{};
  named.fill(9);
  auto r = std::make_shared<AssistanceRecord>(std::string(64, 'b'), nullptr, named, AssistanceCreated{"a9", "1", 1},
                                              folder, std::vector<NetworkKey>{});
  auto started = engine.host.with([&](std::unique_ptr<RunningHost>& slot) {
    return native_start_host(engine, slot, folder, host::Settings{}, std::nullopt, r);
  });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "assistance-identity-changed");
  EXPECT_FALSE(hosting());
  EXPECT_TRUE(engine.retired_hosts.with([](auto& list) { return list.empty(); }));
  EXPECT_TRUE(native_exit_wait(*r));  // the host that started is gone, cleanly
}

TEST_F(AssistanceStart, PillThatStopsConfirmingAfterAdmissionEndsTheSession) {
  ASSERT_TRUE(assistance_start_local(assist));
  std::shared_ptr<AssistanceRecord> r = assistance_owner_get(engine);
  ASSERT_TRUE(assistance_indicator_touch(*assist, "pill", r->id));
  // The helper comes in (the claim installation and the admission are played on the gate).
  const uint64_t now = quil::wall_us() / 1'000'000;
  const host::GateClaim claim{"c1", "helper@example.org", {7}};
  ASSERT_FALSE(host::gate_claim(r->gate, claim, now));
  ASSERT_FALSE(host::gate_ready(r->gate, claim, now));
  ASSERT_TRUE(host::gate_admit(r->gate, claim.viewer_key, claim.helper_email, now));
  // Confirmations keep it; then the pill goes quiet and the watchdog ends it.
  EXPECT_TRUE(assistance_watchdog_check(assist, r));
  r->indicator_lease.with([](auto& at) { *at -= 6'000'000; });
  EXPECT_FALSE(assistance_watchdog_check(assist, r));
  ASSERT_TRUE(quil::testing::eventually(
      [&] { return host::gate_state(r->gate) == static_cast<uint8_t>(host::GateState::Ended); }));
  ASSERT_TRUE(assistance_stop_run(assist, r, false));
  expect_nothing_left();
}

}  // namespace
}  // namespace quil::desktop::test
