// The waits, displays and clipboard actions of act over a scripted host on the test clock.
#include <gtest/gtest.h>

#include "act_fixture.h"
#include "quil/agent/field.h"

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

}  // namespace
}  // namespace quil::agent
