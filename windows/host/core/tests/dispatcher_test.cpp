// The dispatcher's bodies against a worker state in a temporary folder, with the outbox written to
// one end of a socket pair.
#include <gtest/gtest.h>

#include <memory>
#include <poll.h>

#include <regex>

#include "quil/base/clock.h"
#include "quil/host/worker_state.h"
#include "worker_fixture.h"

namespace quil::host {
namespace {

using local::LocalStream;
using testing::WorkerFolders;

struct Dispatch {
  WorkerFolders folders;
  Outbox outbox;
  LocalStream server, app;
  WorkerState* w = nullptr;
  uint64_t gen = 0;

  explicit Dispatch(WorkerConfig config = {}) {
    auto p = LocalStream::pair();
    server = std::move(p->first);
    app = std::move(p->second);
    config.state_folder = folders.state;
    w = &worker_state_build(std::move(config), outbox);
    gen = outbox.attach(&server);
  }
  // The worker keeps its state for the whole process; a test frees it when it is done with it.
  ~Dispatch() { delete w; }
  Dispatch(const Dispatch&) = delete;
  Dispatch& operator=(const Dispatch&) = delete;
  void command(std::string_view line, bool is_admin = false) { bridge_handle_command(*w, line, gen, is_admin); }
  // Everything the worker wrote to the app so far, line by line. Ends the outbox.
  std::vector<std::string> events() {
    outbox.close();
    outbox.writer_run();
    const std::string bytes = testing::bytes_waiting(app);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t lf; (lf = bytes.find('\n', start)) != std::string::npos; start = lf + 1)
      lines.push_back(bytes.substr(start, lf - start));
    EXPECT_EQ(start, bytes.size()) << "every event ends in one line feed";
    return lines;
  }
  std::string generation_free(std::string line) {
    return std::regex_replace(line, std::regex("\"worker_generation\":\"[0-9a-f]{32}\""), "\"worker_generation\":\"G\"");
  }
};

const char* const kFreshStatus =
    R"({"accept_requests":true,"activated":false,"address":"","address_mode":"rotating","address_rotates_at":null,)"
    R"("allow_agents":true,"assistance_id":null,"capabilities":{"access_facts_v1":true,"answer_result_v1":true,)"
    R"("assistance_v1":false,"device_grants_v1":true,"owner_binding_v1":true,"password_result_v1":true,)"
    R"("pending_capacity":4,"queue_v1":true,"request_shown_v1":true},"host_key":null,"online":false,)"
    R"("pending_requests":[],"permanent_id":null,"returning":[],"session":null,"t":"status","temporary":false,)"
    R"("unattended":false,"worker_generation":"G"})";

TEST(Dispatcher, HelloGivesTheWholeStatus) {
  WorkerConfig c;
  c.settings.accept_requests = true;
  Dispatch d(c);
  d.command(R"({"t":"hello","request_shown_v1":"yes"})");
  EXPECT_EQ(d.w->shown_generation.load(), 0u);  // only the JSON true counts
  d.command(R"({"t":"hello","request_shown_v1":true})");
  EXPECT_EQ(d.w->shown_generation.load(), d.gen);
  auto ev = d.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(d.generation_free(ev[0]), kFreshStatus);
  EXPECT_EQ(ev[0].find(d.w->worker_generation), ev[0].size() - 34);
}

// A client that sends nothing but bad lines gets ten log lines a minute, then one that counts the rest.
TEST(Dispatcher, UnparsableLinesAreLoggedAtAMeasuredPace) {
  TestClock clock;
  ScopedClock scoped(clock);
  Dispatch d;
  for (int i = 0; i < 1000; ++i) d.command("nope!");
  EXPECT_EQ(d.folders.logged(), std::vector<std::string>(10, "ignoring an unparsable command (5 bytes)"));
  d.folders.clear_log();
  clock.advance_us(59'999'999);
  d.command("nope!");
  EXPECT_TRUE(d.folders.logged().empty());
  clock.advance_us(1);
  d.command("nope!!");
  EXPECT_EQ(d.folders.logged(), (std::vector<std::string>{"ignoring an unparsable command (6 bytes)",
                                                          "991 more unparsable commands were not logged"}));
}

// Assistance is offered by a temporary state and by a regular one whose assistance runtime is set.
TEST(Dispatcher, AssistanceCapabilityFollowsTheRuntimeOrTheTemporaryState) {
  struct Case {
    bool runtime, temporary, offered;
  };
  for (const Case& k : {Case{false, false, false}, Case{true, false, true}, Case{false, true, true}}) {
    SCOPED_TRACE(std::to_string(k.runtime) + std::to_string(k.temporary));
    Dispatch d;
    if (k.runtime) d.w->assistance_runtime = std::make_shared<AssistanceRuntime>(RuntimeDeps{});
    d.w->temporary = k.temporary;
    const json::Value s = bridge_status_event(*d.w);
    EXPECT_EQ(s.find("capabilities")->find("assistance_v1")->as_bool(), k.offered);
  }
}

TEST(Dispatcher, StatusFollowsTheStateAndTheAgentDefault) {
  WorkerConfig c;
  c.agent = true;
  c.activated = true;
  c.pairs.push_back(Pair{"p1", "k", "v", std::string(64, 'a'), "Ann", "laptop", "2026-01-02T03:04:05Z"});
  Dispatch d(c);
  d.folders.write("id", "0012 34\n");
  WorkerState& again = worker_state_build(WorkerConfig{d.folders.state}, d.outbox);
  const std::unique_ptr<WorkerState> freed_at_end(&again);
  EXPECT_EQ(bridge_status_event(again).find("permanent_id")->as_string(), "001234");
  json::Value s = bridge_status_event(*d.w);
  EXPECT_EQ(s.find("address_mode")->as_string(), "fixed");
  EXPECT_TRUE(s.find("activated")->as_bool());
  EXPECT_EQ(json::compact_text(*s.find("returning")),
            R"([{"device":"laptop","id":"p1","name":"Ann","since":"2026-01-02T03:04:05Z"}])");
}

// The status carries the pairs' kept "returning" text: the same bytes as the array built anew, with
// none, one and 80 pairs and after a pair is revoked.
TEST(Dispatcher, StatusReturningTextMatchesTheArrayBuiltAnew) {
  for (int n : {0, 1, 80}) {
    WorkerConfig c;
    for (int i = 0; i < n; ++i)
      c.pairs.push_back(Pair{"p" + std::to_string(i), "k" + std::to_string(i), "v", std::string(64, 'a'),
                             "name \"" + std::to_string(i) + "\"", "device\n", "2026-01-02T03:04:05Z"});
    Dispatch d(c);
    const std::string sent = json::compact_text(bridge_status_event(*d.w));
    EXPECT_EQ(sent, testing::status_text_rebuilt(*d.w)) << n;
    EXPECT_EQ(sent.find("\"returning\":[]") != std::string::npos, n == 0) << n;
    if (n == 0) continue;
    bridge_revoke_returning(*d.w, "p0");
    EXPECT_EQ(d.w->bridge.pairs.size(), static_cast<size_t>(n - 1));
    EXPECT_EQ(json::compact_text(bridge_status_event(*d.w)), testing::status_text_rebuilt(*d.w)) << n;
  }
}

TEST(Dispatcher, SettersRewriteSettingsAndSendStatus) {
  WorkerConfig c;
  c.settings.accept_requests = true;
  c.settings.known_viewers = {"v1"};
  Dispatch d(c);
  struct Step {
    const char* line;
    const char* file;
  };
  const Step steps[] = {
      {R"({"t":"set_accept","on":false})", R"({"accept_requests":false,"known_viewers":["v1"],"allow_agents":true})"},
      {R"({"t":"set_allow_agents","on":false})",
       R"({"accept_requests":false,"known_viewers":["v1"],"allow_agents":false})"},
      {R"({"t":"set_address_mode","mode":"fixed"})",
       R"({"accept_requests":false,"known_viewers":["v1"],"address_mode":"fixed","allow_agents":false})"},
      {R"({"t":"set_accept","on":true,"extra":1})",
       R"({"accept_requests":true,"known_viewers":["v1"],"address_mode":"fixed","allow_agents":false})"},
  };
  for (const Step& s : steps) {
    d.command(s.line);
    EXPECT_EQ(d.folders.read("settings.json"), s.file) << s.line;
  }
  auto ev = d.events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_NE(ev[3].find(R"("accept_requests":true,)"), std::string::npos);
  EXPECT_NE(ev[3].find(R"("address_mode":"fixed")"), std::string::npos);
}

TEST(Dispatcher, BlockedListKeepsTheFirst1024) {
  Dispatch d;
  std::string line = R"({"t":"set_blocked","keys":[)";
  for (int i = 0; i < 1500; ++i) {
    char hex[65];
    snprintf(hex, sizeof hex, "%064x", i);
    line += std::string(i ? "," : "") + "\"" + hex + "\"";
  }
  d.command(line + "]}");
  auto keys = blocked_keys_load(d.folders.state);
  ASSERT_EQ(keys.size(), 1024u);
  EXPECT_EQ(d.w->bridge.account_blocked_keys, keys);
  EXPECT_TRUE(d.events().empty());  // no reply, no status
}

TEST(Dispatcher, PasswordCommandsNeedAnAdministrator) {
  Dispatch d;
  d.command(R"({"t":"set_unattended","password":"pw"})");
  d.command(R"({"t":"set_unattended","password":"pw","command_id":"c1","connection_generation":7})");
  d.command(R"({"t":"clear_unattended","command_id":"c2","connection_generation":7})", true);
  auto ev = d.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], R"({"command_id":"c1","connection_generation":7,"enabled":false,"error":"admin-required","t":"password_result"})");
  EXPECT_EQ(ev[1], R"({"command_id":"c2","connection_generation":7,"enabled":false,"error":"host-password-unavailable","t":"password_result"})");
  EXPECT_FALSE(std::filesystem::exists(d.folders.state / "unattended.bin"));
}

TEST(Dispatcher, CommandsThatNeedAnEngineAnswerWithoutOne) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"t":"answer","req":"win-x-1","accept":true,"command_id":"c","connection_generation":1})",
       R"({"code":2,"command_id":"c","connection_generation":1,"req":"win-x-1","session_epoch":"0","t":"answer_result"})"},
      {R"({"t":"request_shown","req":"win-x-1","worker_generation":"x","received_us":5,"command_id":"c","connection_generation":1})",
       R"({"command_id":"c","connection_generation":1,"deadline_at":null,"error":"host-unavailable","received_us":5,"req":"win-x-1","t":"request_shown_result","worker_generation":"G"})"},
      {R"({"t":"device_grants","command_id":"c","connection_generation":1,"expected_account":"a1"})",
       R"({"account_id":"a1","command_id":"c","connection_generation":1,"operation":"get","snapshot":{"available":false,"clients":[]},"t":"device_grants_result"})"},
      {R"({"t":"answer","req":"win-x-1","accept":true})", nullptr},
      {R"({"t":"end_session"})", nullptr},
      {R"({"t":"end_session_if_current","instance":"0123456789abcdef0123456789abcdef","epoch":"3"})", nullptr},
      {R"({"t":"assistance_probe","command_id":"c","connection_generation":1})", nullptr},
  };
  for (const auto& [line, reply] : cases) {
    Dispatch d;
    d.command(line);
    auto ev = d.events();
    if (reply) {
      ASSERT_EQ(ev.size(), 1u) << line;
      EXPECT_EQ(d.generation_free(ev[0]), reply);
    } else {
      EXPECT_TRUE(ev.empty()) << line;
    }
  }
}

TEST(Dispatcher, RevokeReturningAndActivate) {
  WorkerConfig c;
  c.pairs.push_back(Pair{"p1", "k1", "v", std::string(64, 'a'), "A", "d", "s"});
  c.pairs.push_back(Pair{"p2", "k2", "v", std::string(64, 'b'), "B", "d", "s"});
  Dispatch d(c);
  d.command(R"({"t":"revoke_returning","id":"nobody"})");
  EXPECT_FALSE(std::filesystem::exists(d.folders.state / "pairs.json"));
  d.command(R"({"t":"revoke_returning","id":"p1"})");
  auto pairs = pairs_load(d.folders.state);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].id, "p2");
  d.w->imported.store(false);  // no engine starts here: the start waits for the import
  d.command(R"({"t":"activate"})");
  EXPECT_EQ(d.folders.read("activated"), "activated\n");
  d.command("{\"t\":\"nonsense\"}");
  auto ev = d.events();
  ASSERT_EQ(ev.size(), 2u);  // the revoke's status and the activation's
  EXPECT_NE(ev[1].find(R"("activated":true)"), std::string::npos);
  EXPECT_EQ(d.folders.logged().back(), "ignoring an unparsable command (16 bytes)");
}

}  // namespace
}  // namespace quil::host

namespace quil::host {
namespace {

TEST(Dispatcher, OverflowIsLoggedOncePerOverflow) {
  Dispatch d;
  for (size_t i = 0; i < kOutboxCapacity + 3; ++i) bridge_send_status(*d.w);
  EXPECT_EQ(d.folders.logged(),
            std::vector<std::string>{"the app is not reading its events; dropping them until it does"});
}

}  // namespace
}  // namespace quil::host
