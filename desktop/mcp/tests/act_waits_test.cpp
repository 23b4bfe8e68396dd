// The waits, displays and clipboard actions of act over a scripted host on the test clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "act_fixture.h"
#include "quil/agent/field.h"
#include "quil/agent/files.h"
#include "temp_dir.h"

namespace quil::agent {
namespace {

using testing::ActFixture;
using testing::first_result;
using testing::kMs;
using testing::results_of;
using testing::str;
using testing::texts;
using Words = std::vector<std::string>;

struct Waits : ActFixture, ::testing::Test {
  Waits() { shot(); }
};

TEST_F(Waits, WaitForAChangeOnAStillScreenAnswersUnchangedAfterTenSeconds) {
  const uint64_t t0 = clock.mono_us();
  auto r = run_text(R"([{"action":"wait_for","until":"change"}])");
  EXPECT_FALSE(r.find("isError")->as_bool()) << json::compact_text(r);
  EXPECT_FALSE(first_result(r).find("changed")->as_bool());
  EXPECT_GE(clock.mono_us() - t0, 10'000 * kMs);
  EXPECT_LT(clock.mono_us() - t0, 10'100 * kMs);
}

TEST_F(Waits, SwitchDisplayAllSendsAllAndNeedsANewScreenshot) {
  auto r = run_text(R"([{"action":"switch_display","display":"all"},{"action":"zoom","region":[0,0,10,10]}])");
  EXPECT_EQ(host->controls, (Words{"display=all"}));
  EXPECT_EQ(str(first_result(r), "display"), "all");
  EXPECT_EQ(str(results_of(r, 1), "error"), "take a screenshot first");
}

TEST_F(Waits, ClipboardReadAfterACopyWaitsForTheNewContent) {
  ctx.roots = TransferRoots{};
  host->clip_text = "old";
  at(700 * kMs, [this] {
    host->status = 1;
    host->clip_text = "copied";
  });
  const uint64_t t0 = clock.mono_us();
  auto r = run_text(R"([{"action":"key","text":"ctrl+c"},{"action":"clipboard_read"}])");
  EXPECT_FALSE(r.find("isError")->as_bool()) << json::compact_text(r);
  EXPECT_EQ(texts(r).back(), "copied");
  EXPECT_GE(clock.mono_us() - t0, 700 * kMs);
  // Without a copy in the call it reads at once.
  const uint64_t t1 = clock.mono_us();
  r = run_text(R"([{"action":"clipboard_read"}])");
  EXPECT_EQ(texts(r).back(), "copied");
  EXPECT_EQ(clock.mono_us(), t1);
}

TEST_F(Waits, ClipboardWriteIsConfirmedByTheHostOrBySilence) {
  // A host that never replies and whose channel is quiet has taken it: the write itself presses nothing.
  auto r = run_text(R"([{"action":"clipboard_write","text":"note"}])");
  EXPECT_FALSE(r.find("isError")->as_bool()) << json::compact_text(r);
  EXPECT_EQ(host->requests, (Words{"note"}));
  host->peer = text_confirmation_word("note") + " failed";
  r = run_text(R"([{"action":"clipboard_write","text":"note"}])");
  EXPECT_EQ(str(first_result(r), "code"), "transfer_failed");
  EXPECT_EQ(str(first_result(r), "error"),
            "it did not get into the remote clipboard (busy there, or the network): try again, or type the text");
  // Reading needs the transfer folders, which this context was not given.
  r = run_text(R"([{"action":"clipboard_read"}])");
  EXPECT_EQ(str(first_result(r), "code"), "clipboard_disabled");
}

// Files the host refuses (nobody there can save them) or never confirms are no upload waiting for a
// paste: the offer is withdrawn, the record ends failed with the reason, and no later result shows it.
TEST_F(Waits, ClipboardFilesTheHostDoesNotTakeLeaveNoUploadWaiting) {
  quil::testing::TempDir dir;
  std::filesystem::create_directories(dir.path / "Desktop");
  std::ofstream(dir.path / "Desktop" / "a.txt") << "a";
  auto table = std::make_shared<AgentTransfers>();
  TransferRoots roots;
  roots.upload_roots = {(dir.path / "Desktop").string()};
  roots.home = dir.path;
  roots.transfers = table;
  ctx.roots = roots;
  const std::string write = R"([{"action":"clipboard_write","file_paths":[")" + (dir.path / "Desktop/a.txt").string() +
                            R"("]}])";

  host->peer = "offer 7 failed";
  const uint64_t t0 = clock.mono_us();
  auto r = run_text(write);
  EXPECT_EQ(str(first_result(r), "code"), "transfer_failed");
  EXPECT_EQ(str(first_result(r), "error"), std::string(kMsgFilesRefused));
  EXPECT_LT(clock.mono_us() - t0, 100 * kMs) << "a refusal is not waited out";
  EXPECT_EQ(host->offers, (Words{"offer 7", "cancel 7"}));
  auto t = table->get("t1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->state, TransferState::failed);
  EXPECT_EQ(t->error, std::string(kMsgFilesRefused));
  EXPECT_TRUE(table->progress_lines(s->id).empty());

  // A reply about something else never confirms offer 8: after 3 s it ends the same way, for its own reason.
  host->peer = "text 0";
  r = run_text(write);
  EXPECT_EQ(str(first_result(r), "code"), "transfer_failed");
  EXPECT_NE(str(first_result(r), "error").find("busy there, or the network"), std::string::npos);
  EXPECT_EQ(table->get("t2")->state, TransferState::failed);
  EXPECT_TRUE(table->progress_lines(s->id).empty());

  // Taken: the upload waits for its paste.
  host->peer = "offer 9";
  r = run_text(write);
  EXPECT_FALSE(r.find("isError")->as_bool()) << json::compact_text(r);
  EXPECT_EQ(table->get("t3")->state, TransferState::ready_to_paste);
}

}  // namespace
}  // namespace quil::agent
