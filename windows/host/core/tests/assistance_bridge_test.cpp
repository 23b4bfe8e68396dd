// The regular worker state under a temporary assistance, on the fake engine: suspending and resuming
// the regular host, its identity, and the dispatcher while the runtime holds the worker.
#include "quil/host/assistance_bridge.h"

#include <gtest/gtest.h>

#include "hosting_fixture.h"
#include "korvex/engine.h"
#include "runtime_fakes.h"

namespace quil::host {
namespace {

using namespace testing;

TEST(AssistanceBridge, SuspendNeedsTheImportAndHappensOnce) {
  Hosting h;
  h.start();
  h.w->imported = false;
  EXPECT_EQ(bridge_engine_stop_for_assistance(*h.w), "host-import-pending");
  EXPECT_FALSE(h.w->assistance_in_force);
  h.w->imported = true;
  EXPECT_EQ(bridge_engine_stop_for_assistance(*h.w), std::nullopt);
  EXPECT_EQ(h.w->engine_handle.load(), nullptr);
  EXPECT_EQ(bridge_engine_stop_for_assistance(*h.w), "assistance-active");
  // The regular engine stays down while the assistance holds the host.
  EXPECT_EQ(bridge_engine_start(*h.w).error(), "assistance-active");
}

TEST(AssistanceBridge, RegularIdentity) {
  Hosting h;
  // No engine and no identity file: no key, and no error.
  auto none = bridge_assistance_host_identity(*h.w);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  h.start();
  std::string hex;
  {
    std::lock_guard g(h.w->host_key_lock);
    hex = h.w->host_key_hex.value_or("");
  }
  auto running = bridge_assistance_host_identity(*h.w);
  ASSERT_TRUE(running && *running);
  EXPECT_EQ(hex_encode(**running), hex);
}

TEST(AssistanceBridge, ResumeStartsTheRegularHostOnlyWhenActivated) {
  for (const bool activated : {true, false}) {
    SCOPED_TRACE(activated);
    WorkerConfig c;
    Hosting h(std::move(c));
    {
      std::lock_guard g(h.w->bridge_lock);
      h.w->bridge.activated = activated;
    }
    ASSERT_EQ(bridge_engine_stop_for_assistance(*h.w), std::nullopt);
    h.events();
    EXPECT_EQ(bridge_assistance_resume_host(*h.w), std::nullopt);
    EXPECT_FALSE(h.w->assistance_in_force);
    EXPECT_EQ(h.w->engine_handle.load() != nullptr, activated);
    const auto events = h.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(text(events.back(), "t"), "status");
  }
}

TEST(AssistanceBridge, DispatcherWhileTheRuntimeHoldsTheWorker) {
  Hosting h;
  h.start();
  FakePresence presence;
  presence.session = presence.console = 1000;
  presence.add_process(4242);
  presence.set_window(77, 4242, true);
  bridge_assistance_runtime_install(*h.w, presence);
  assistance_runtime_attach(h.w->assistance_runtime, h.gen, 4242, 1000);
  const std::string prepare =
      R"({"t":"assistance_prepare","command_id":"p-1","connection_generation":5,"authority_nonce":[)" +
      std::string("1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32") +
      R"(],"indicator_hwnd":77})";
  auto op = assistance_wire_parse_command(prepare);
  ASSERT_TRUE(op);
  ASSERT_TRUE(assistance_runtime_accept(h.w->assistance_runtime, *op, h.gen));
  h.command(prepare);
  auto events = h.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(text(events.back(), "t"), "assistance_result");
  EXPECT_EQ(events.back().find("error"), nullptr) << json::compact_text(events.back());
  ASSERT_TRUE(assistance_runtime_routes(h.w->assistance_runtime));

  h.command(R"({"t":"answer","command_id":"a-1","connection_generation":5,"req":"win-x","accept":true,"perms":[]})");
  h.command(R"({"t":"set_accept","on":true})");
  h.command(R"({"t":"hello"})");
  events = h.events();
  ASSERT_EQ(Hosting::kinds(events), "answer_result,status");
  EXPECT_EQ(number(events[0], "code"), 6u);
  EXPECT_EQ(text(events[0], "req"), "win-x");
  EXPECT_FALSE(events[1].find("temporary")->as_bool());
  {
    std::lock_guard g(h.w->bridge_lock);
    EXPECT_FALSE(h.w->bridge.accept_requests);  // the other command was dropped
  }
  // The end gives the worker back.
  auto s = h.w->assistance_runtime->current;
  assistance_begin_end(h.w->assistance_runtime, s);
  {
    std::unique_lock lk(s->end_lock);
    ASSERT_TRUE(s->end_cv.wait_for(lk, std::chrono::seconds(5), [&] { return s->end != EndSlot::NotEnded; }));
  }
  EXPECT_FALSE(assistance_runtime_routes(h.w->assistance_runtime));
  EXPECT_NE(h.w->engine_handle.load(), nullptr);
}

}  // namespace
}  // namespace quil::host
