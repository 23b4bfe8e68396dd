// The front end's agent commands over a real agent service in a temporary folder: the answers
// without an agent service, the policy switches, the journal's limits, open results, approvals,
// take-control stamps, the pipe switch with its channel-taken flag, and the hand-written snippet.
#include "quil/agent/commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "quil/platform/local_socket.h"
#include "service_fixture.h"

namespace quil::agent {
namespace {

namespace fs = std::filesystem;

class CommandsTest : public ::testing::Test {
protected:
  testing::ServiceFixture f;
  McpState state;
  void SetUp() override {
    f.make();
    state.set_service(f.service);
    state.pipe_path = f.dir.path / "run" / "agent.sock";
    state.log_line = [](const std::string&) {};
  }
  void TearDown() override { pipe_server_stop(state); }
};

TEST(CommandsWithoutService, StatusIsTheDefaultObjectAndEveryOtherCommandIsRefused) {
  McpState none;
  EXPECT_EQ(json::compact_text(mcp_status_body(none)),
            R"({"allowed":[],"clients":[],"download_dir":"","enabled":false,"full_log":false,)"
            R"("supported":false,"upload_roots":[]})");
  const std::vector<std::function<CommandOutcome()>> refused = {
      [&] { return mcp_set_enabled_body(none, true); },
      [&] { return mcp_set_access_body(none, "pc", true); },
      [&] { return mcp_set_folders_body(none, {"/x"}, std::nullopt); },
      [&] { return mcp_set_full_log_body(none, true); },
      [&] { return mcp_revoke_client_body(none, "a", "/b"); },
      [&] { return mcp_journal_body(none, 10); },
      [&] { return mcp_catalog_body(none, {}); },
      [&] { return mcp_open_result_body(none, 1, open_result::Waiting{}); },
      [&] { return mcp_answer_approval_body(none, "a1", Answer::always); },
      [&] { return mcp_take_control_body(none, "s-1"); },
      [&] { return mcp_resume_body(none, "s-1"); },
  };
  for (const auto& call : refused) {
    auto r = call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "AI agents are not supported on this system yet");
  }
  // The snippet needs no agent service.
  EXPECT_TRUE(mcp_snippet_body(fs::path("/opt/q/tervane-desktop")));
}

TEST_F(CommandsTest, AccessListKeepsOneCopyAtTheEndAndEverySwitchSavesAndTells) {
  ASSERT_TRUE(mcp_set_access_body(state, "pc-1", true));
  ASSERT_TRUE(mcp_set_access_body(state, "pc-2", true));
  auto again = mcp_set_access_body(state, "pc-1", true);
  ASSERT_TRUE(again);
  EXPECT_EQ(json::compact_text(*again->find("allowed")), R"(["pc-2","pc-1"])");
  const int before = f.ui->status_count();
  fs::remove(f.service->policy_path());
  auto off = mcp_set_access_body(state, "absent", false);
  ASSERT_TRUE(off);
  EXPECT_EQ(f.ui->status_count(), before + 1);
  EXPECT_TRUE(fs::exists(f.service->policy_path()));

  auto folders = mcp_set_folders_body(state, {"/a", "/a"}, std::string("/dl"));
  ASSERT_TRUE(folders);
  EXPECT_EQ(json::compact_text(*folders->find("upload_roots")), R"(["/a","/a"])");
  EXPECT_EQ(folders->find("download_dir")->as_string(), "/dl");
  folders = mcp_set_folders_body(state, {}, std::nullopt);
  EXPECT_EQ(folders->find("download_dir")->as_string(), (f.dir.path / "home" / "Downloads" / "Quilmar").string());
  EXPECT_TRUE(mcp_set_full_log_body(state, true)->find("full_log")->as_bool());
  EXPECT_EQ(mcp_revoke_client_body(state, "nobody", "/x")->find("clients")->as_array().size(), 0u);
}

TEST_F(CommandsTest, JournalAnswersAtMostTwoHundredOldestFirstAndSkipsDamagedLines) {
  const fs::path log = f.service->journal().path();
  fs::create_directories(log.parent_path());
  {
    std::ofstream out(log);
    out << R"({"t":"a","n":1})" << "\n" << R"({"t":"b","n":2})" << "\n{damaged\n" << R"({"t":"c","n":3})" << "\n";
  }
  struct Case {
    uint64_t limit;
    std::string want;
  };
  for (const Case& c : {Case{0, "[]"}, Case{2, R"([{"n":2,"t":"b"},{"n":3,"t":"c"}])"},
                        Case{1000, R"([{"n":1,"t":"a"},{"n":2,"t":"b"},{"n":3,"t":"c"}])"}}) {
    auto got = mcp_journal_body(state, c.limit);
    ASSERT_TRUE(got);
    EXPECT_EQ(json::compact_text(*got), c.want) << c.limit;
  }
  {
    std::ofstream out(log);
    for (int i = 0; i < 300; ++i) out << R"({"n":)" << i << "}\n";
  }
  auto many = mcp_journal_body(state, 1000);
  ASSERT_EQ(many->as_array().size(), 200u);
  EXPECT_EQ(many->as_array().front().find("n")->as_u64(), 100u);
  EXPECT_EQ(many->as_array().back().find("n")->as_u64(), 299u);
}

TEST_F(CommandsTest, OpenResultWaitingKeepsTheRequestTheNextAnswerEndsItALaterOneIsIgnored) {
  auto join = f.service->registry().open_request_join("pc-1", "codex", "/bin/codex");
  ASSERT_TRUE(join.request);
  const uint64_t id = join.request->id;
  ASSERT_TRUE(mcp_open_result_body(state, id, open_result::Waiting{}));
  EXPECT_EQ(f.service->registry().open_requests(), 1u);
  EXPECT_TRUE(std::holds_alternative<open_result::Waiting>(*join.request->latest()));
  ASSERT_TRUE(mcp_open_result_body(state, id, open_result::Session{"s-9", false}));
  EXPECT_EQ(f.service->registry().open_requests(), 0u);
  auto third = mcp_open_result_body(state, id, open_result::Failed{"offline"});
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->is_null());
  EXPECT_EQ(*join.request->latest(), OpenResult(open_result::Session{"s-9", false}));
}

TEST_F(CommandsTest, AnApprovalNobodyWaitsForChangesNothing) {
  const std::string before = f.policy_text();
  const int statuses = f.ui->status_count();
  auto r = mcp_answer_approval_body(state, "a77", Answer::always);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(f.policy_text(), before);
  EXPECT_EQ(f.ui->status_count(), statuses);
}

TEST_F(CommandsTest, TakeControlStampsWithTheEventCounterAndResumeGivesBack) {
  auto& reg = f.service->registry();
  auto s = reg.create(SessionInit{"s-1", "pc-1", "Office", "windows", "codex", "/bin/codex", 1});
  reg.add(s);
  const uint64_t before = reg.next_stamp();
  ASSERT_TRUE(mcp_take_control_body(state, "s-1"));
  EXPECT_EQ(s->control_stamp.load(), before + 1);
  EXPECT_EQ(s->hold.hold, Hold::paused_by_user);
  ASSERT_TRUE(mcp_resume_body(state, "s-1"));
  EXPECT_EQ(s->hold.hold, Hold::active);
  EXPECT_EQ(f.ui->event_lines(), (std::vector<std::string>{"mcp-session s-1 codex paused", "mcp-session s-1 codex active"}));
  // An unknown session: null, and only the counter moved.
  const uint64_t mark = reg.next_stamp();
  auto r = mcp_take_control_body(state, "s-404");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(reg.next_stamp(), mark + 2);
  EXPECT_EQ(f.ui->event_lines().size(), 2u);
}

TEST_F(CommandsTest, ChannelTakenShowsOnStatusAndSwitchOnlyAndALaterStartClearsIt) {
  fs::create_directories(state.pipe_path.parent_path());
  fs::permissions(state.pipe_path.parent_path(), fs::perms::owner_all);
  {
    auto other = local::LocalListener::listen(state.pipe_path);
    ASSERT_TRUE(other);
    auto on = mcp_set_enabled_body(state, true);
    ASSERT_TRUE(on);
    EXPECT_EQ(on->find("channel")->as_string(), "taken");
    EXPECT_TRUE(on->find("enabled")->as_bool());
    EXPECT_EQ(mcp_status_body(state).find("channel")->as_string(), "taken");
    for (auto r : {mcp_set_access_body(state, "pc", true), mcp_set_folders_body(state, {}, std::nullopt),
                   mcp_set_full_log_body(state, false), mcp_revoke_client_body(state, "a", "b")})
      EXPECT_EQ(r->find("channel"), nullptr);
  }
  // The other program has gone (its socket file stays behind): switching on serves the pipe.
  auto on = mcp_set_enabled_body(state, true);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->find("channel"), nullptr);
  EXPECT_TRUE(state.server_running());
  // Off with sessions: they end as released; the pipe stops.
  auto& reg = f.service->registry();
  reg.add(reg.create(SessionInit{"s-2", "pc-1", "Office", "windows", "codex", "/bin/codex", 1}));
  auto off = mcp_set_enabled_body(state, false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->find("enabled")->as_bool());
  EXPECT_FALSE(state.server_running());
  EXPECT_EQ(reg.count(), 0u);
  EXPECT_EQ(reg.end_reason("s-2"), std::string(kEndAgentsOff));
  // Off again with no server: no error.
  EXPECT_TRUE(mcp_set_enabled_body(state, false));
}

TEST(Snippet, NamesTheBridgeBesideTheProgramArgsBeforeCommandBackslashesDoubled) {
  auto r = mcp_snippet_body(fs::path(R"(/opt/We\ird "dir"/tervane-desktop)"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->as_string(),
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"quilmar\": {\n"
            "      \"args\": [\n"
            "        \"--mcp\"\n"
            "      ],\n"
            "      \"command\": \"/opt/We\\\\ird \\\"dir\\\"/quilmar-cli\"\n"
            "    }\n"
            "  }\n"
            "}");
  auto bad = mcp_snippet_body(fs::path("/opt/\xff/tervane-desktop"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "path contains invalid UTF-8 characters");
  EXPECT_FALSE(mcp_snippet_body(std::nullopt));
}

}  // namespace
}  // namespace quil::agent
