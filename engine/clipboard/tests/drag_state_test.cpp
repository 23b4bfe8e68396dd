// The drag decisions of both sides under a test clock, and the framing of the helper's answers.
#include <gtest/gtest.h>

#include "drag_helper.h"
#include "drag_state.h"

using namespace kvx::clip;

namespace {

constexpr uint64_t kT0 = 1'000'000'000;

TEST(HostDragMachine, DraggedOverHeldFollowedAndDropped) {
  HostDrag d;
  host_drag_offer_posted(d, 10, 20, kT0);
  GripStart s = host_drag_begin(d, 4, 2, 300, 10, 20, kT0);
  ASSERT_EQ(s.grip, 1);
  EXPECT_EQ(d.state, kDragGripping);
  // The pointer moved before the helper answered: the held drag goes there at once.
  EXPECT_FALSE(host_drag_pointer(d, 15, 25));
  DragActions a = host_drag_on_event(d, kDragGripped, 1, 0, true, kT0 + 1000);
  EXPECT_TRUE(a.press);
  EXPECT_TRUE(a.move_last);
  EXPECT_EQ(d.state, kDragHolding);
  EXPECT_TRUE(host_drag_pointer(d, 16, 26));
  EXPECT_TRUE(host_drag_release(d, 16, 26));
  EXPECT_EQ(d.state, kDragDropping);
  host_drag_dropped(d, 1);
  EXPECT_EQ(d.state, kDragIdle);
  a = host_drag_on_event(d, kDragGripDone, 1, 1, true, kT0 + 2000);
  EXPECT_EQ(a.report, R"({"items":2,"size":300})");
}

TEST(HostDragMachine, OutcomesTable) {
  const struct {
    const char* what;
    uint32_t kind;
    bool input;
    int answer;  // the helper's answer to the grip
    int32_t value;
    int state;
    std::string report;
    int32_t let_go;
  } cases[] = {
      {"dropped at once, taken", 2, true, kDragGripDone, 1, kDragIdle, "", 0},  // kind 2 reports nothing
      {"input forbidden, dragged over", 4, false, kDragGripped, 0, kDragFailed, "", 1},
      {"input forbidden, dropped", 2, false, kDragGripped, 0, kDragIdle, "", 1},
      {"the helper could not take the data", 4, true, kDragGripFailed, int32_t(0x80004002u), kDragFailed, "", 0},
      {"the helper went away", 4, true, kDragHelperGone, 0, kDragFailed, "", 0},
  };
  for (const auto& c : cases) {
    HostDrag d;
    host_drag_offer_posted(d, 1, 1, kT0);
    ASSERT_EQ(host_drag_begin(d, c.kind, 1, 5, 1, 1, kT0).grip, 1) << c.what;
    DragActions a = host_drag_on_event(d, c.answer, c.answer == kDragHelperGone ? 0 : 1, c.value, c.input, kT0 + 10);
    if (c.answer == kDragGripDone) {
      // Gripped first, then the drop ran.
      d = HostDrag{};
      host_drag_offer_posted(d, 1, 1, kT0);
      host_drag_begin(d, c.kind, 1, 5, 1, 1, kT0);
      a = host_drag_on_event(d, kDragGripped, 1, 0, c.input, kT0 + 10);
      EXPECT_TRUE(a.press && a.drop_now) << c.what;
      host_drag_dropped(d, 1);
      a = host_drag_on_event(d, kDragGripDone, 1, c.value, c.input, kT0 + 20);
    }
    EXPECT_EQ(d.state, c.state) << c.what;
    EXPECT_EQ(a.report, c.report) << c.what;
    EXPECT_EQ(a.let_go, c.let_go) << c.what;
  }
}

// A helper that cannot reach a grip's data object asks for its files: only the current grip, while it is
// held, dropping or its drop's outcome is awaited.
TEST(HostDragMachine, WhoseFilesTheHelperGets) {
  HostDrag d;
  host_drag_offer_posted(d, 1, 1, kT0);
  host_drag_begin(d, 4, 1, 5, 1, 1, kT0);
  EXPECT_FALSE(host_drag_files_wanted(d, 1)) << "not gripped yet";
  host_drag_on_event(d, kDragGripped, 1, 0, true, kT0 + 10);
  EXPECT_TRUE(host_drag_files_wanted(d, 1)) << "held";
  for (int32_t other : {0, -1, 2}) EXPECT_FALSE(host_drag_files_wanted(d, other)) << other;
  EXPECT_TRUE(host_drag_release(d, 5, 5));
  host_drag_dropped(d, 1);
  EXPECT_TRUE(host_drag_files_wanted(d, 1)) << "dropped, its outcome awaited";
  host_drag_on_event(d, kDragGripDone, 1, 1, true, kT0 + 20);
  EXPECT_FALSE(host_drag_files_wanted(d, 1)) << "its drag ended";
  // Let go while held: no more.
  host_drag_offer_posted(d, 1, 1, kT0 + 30);
  host_drag_begin(d, 4, 1, 5, 1, 1, kT0 + 30);
  host_drag_on_event(d, kDragGripped, 2, 0, true, kT0 + 40);
  ASSERT_TRUE(host_drag_files_wanted(d, 2));
  EXPECT_EQ(host_drag_let_go_begin(d).grip, 2);
  EXPECT_FALSE(host_drag_files_wanted(d, 2));
}

TEST(HostDragMachine, DroppedOverButNotTakenAndStaleAnswers) {
  HostDrag d;
  host_drag_offer_posted(d, 1, 1, kT0);
  host_drag_begin(d, 4, 3, 9, 1, 1, kT0);
  host_drag_on_event(d, kDragGripped, 1, 0, true, kT0);
  ASSERT_TRUE(host_drag_release(d, 1, 1));
  DragActions a = host_drag_on_event(d, kDragGripDone, 1, 0, true, kT0);
  EXPECT_EQ(a.report, R"({"error":"not-taken"})");
  // A drag the helper could not carry (no display, no folder for the files) is this computer's
  // failure, not the window's refusal.
  {
    HostDrag f;
    host_drag_offer_posted(f, 1, 1, kT0);
    host_drag_begin(f, 4, 1, 9, 1, 1, kT0);
    host_drag_on_event(f, kDragGripped, 1, 0, true, kT0);
    ASSERT_TRUE(host_drag_release(f, 1, 1));
    EXPECT_EQ(host_drag_on_event(f, kDragGripFailed, 1, 0, true, kT0).report, R"({"error":"cannot"})");
  }
  // A gripped answer for an old grip is let go and logged.
  a = host_drag_on_event(d, kDragGripped, 1, 0, true, kT0);
  EXPECT_EQ(a.let_go, 1);
  EXPECT_TRUE(a.refused_log);
  EXPECT_FALSE(a.press);
}

TEST(HostDragMachine, TheFourSecondRuleAndNewerOffers) {
  HostDrag d;
  host_drag_offer_posted(d, 1, 1, kT0);
  host_drag_offer_posted(d, 2, 2, kT0);
  EXPECT_EQ(host_drag_begin(d, 4, 1, 1, 1, 1, kT0).grip, 0);  // a newer offer is still pending
  EXPECT_EQ(host_drag_begin(d, 4, 1, 1, 2, 2, kT0).grip, 1);
  EXPECT_EQ(host_drag_start_failed(d, 1, kT0 + 10), "");
  EXPECT_EQ(d.state, kDragFailed);
  // Over 4 s after the failure a dropped offer cannot be carried.
  host_drag_offer_posted(d, 1, 1, kT0 + 10);
  d.last_time = kT0 + 10;
  GripStart s = host_drag_begin(d, 4, 1, 1, 1, 1, kT0 + 10 + kDragRecentUs + 1);
  EXPECT_EQ(s.grip, 0);
  EXPECT_EQ(s.report, "");
  d.drop_pending = true;
  d.pending = 0;
  s = host_drag_begin(d, 4, 1, 1, 1, 1, kT0 + 10 + kDragRecentUs + 1);
  EXPECT_EQ(s.report, R"({"error":"cannot"})");
  // Within 4 s (or with a clock that went back) it starts again.
  d.pending = 0;
  d.last_time = kT0 + 50;
  EXPECT_EQ(host_drag_begin(d, 4, 1, 1, 1, 1, kT0).grip, 2);
}

TEST(HostDragMachine, TheViewersPointerAndLeftButtonDuringADrag) {
  // Each case: the state reached, then one event of the viewer, then what the injection does.
  const struct {
    const char* what;
    int state;       // reached through the machine's own steps
    bool pending;    // an offer still posted
    uint64_t later;  // the event comes this much after the last time
    int kind;
    DragInput::Outcome outcome;
    int state_after;
    const char* report;
  } cases[] = {
      {"idle: goes in as usual", kDragIdle, false, 0, kDragInputRelease, DragInput::pass, kDragIdle, ""},
      {"offer posted: the release waits for the grip", kDragIdle, true, 0, kDragInputRelease, DragInput::swallow,
       kDragIdle, ""},
      {"gripping: the pointer stays on the grip", kDragGripping, false, 0, kDragInputMove, DragInput::swallow,
       kDragGripping, ""},
      {"gripping for over 4 s: given up", kDragGripping, false, 4'000'001, kDragInputMove, DragInput::pass,
       kDragIdle, ""},
      {"holding: the drag follows", kDragHolding, false, 0, kDragInputMove, DragInput::pass, kDragHolding, ""},
      {"holding: a press is swallowed", kDragHolding, false, 0, kDragInputPress, DragInput::swallow, kDragHolding,
       ""},
      {"holding: the release is the drop", kDragHolding, false, 0, kDragInputRelease, DragInput::drop_here,
       kDragDropping, ""},
      {"failed: the drop cannot be made", kDragFailed, false, 0, kDragInputRelease, DragInput::swallow, kDragIdle,
       R"({"error":"cannot"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HostDrag d;
    if (c.state != kDragIdle || c.pending) host_drag_offer_posted(d, 1, 1, kT0);
    if (c.state != kDragIdle) {
      ASSERT_EQ(host_drag_begin(d, 4, 1, 1, 1, 1, kT0).grip, 1);
      if (c.state == kDragHolding) host_drag_on_event(d, kDragGripped, 1, 0, true, kT0);
      if (c.state == kDragFailed) host_drag_start_failed(d, 1, kT0);
    }
    ASSERT_EQ(d.state, c.state);
    const DragInput r = host_drag_input(d, c.kind, 5, 6, kT0 + c.later);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(d.state, c.state_after);
    EXPECT_EQ(r.report, c.report);
  }
}

TEST(PictureDropTarget, DraggedOverThenAwayWithdrawsTheOffer) {
  PictureDrop p;
  DropFacts f;
  f.hx = 5, f.hy = 6;
  DropActions a = picture_drag_enter(p, f);
  EXPECT_TRUE(a.copy);
  ASSERT_TRUE(a.announce_over);
  picture_drag_announced(p, 42, 5, 6);
  a = picture_drag_over(p, f);
  EXPECT_TRUE(a.move);
  EXPECT_FALSE(picture_drag_over(p, f).move);  // the same point is not sent again
  a = picture_drag_leave(p);
  EXPECT_TRUE(a.drag_in_off);
  EXPECT_EQ(a.withdraw, 42u);
  // A drop off the picture while dragging over: withdrawn too.
  picture_drag_enter(p, f);
  picture_drag_announced(p, 43, 5, 6);
  DropFacts off = f;
  off.takes_at_point = false;
  a = picture_drop(p, off);
  EXPECT_FALSE(a.copy);
  EXPECT_EQ(a.withdraw, 43u);
  // Dropped on the picture while dragging over: the host's grip drops, the offer stays.
  picture_drag_enter(p, f);
  picture_drag_announced(p, 44, 5, 6);
  a = picture_drop(p, f);
  EXPECT_TRUE(a.copy && a.move && a.button_up);
  EXPECT_EQ(a.withdraw, 0u);
}

TEST(PictureDropTarget, ViewOnlyRefusesDropsAndAnnouncesNothing) {
  PictureDrop p;
  DropFacts f;
  f.view_only = true;
  DropActions a = picture_drag_enter(p, f);
  EXPECT_TRUE(a.copy);
  EXPECT_FALSE(a.announce_over);
  a = picture_drop(p, f);
  EXPECT_FALSE(a.copy);
  EXPECT_FALSE(a.announce_drop);
  EXPECT_TRUE(a.refused);
  // Not view only, transfer state unknown: no drag-over, but a drop is announced.
  f.view_only = false;
  f.host_live = -1;
  a = picture_drag_enter(p, f);
  EXPECT_FALSE(a.announce_over);
  EXPECT_TRUE(picture_drop(p, f).announce_drop);
  // No files: nothing accepted.
  f.has_files = false;
  EXPECT_FALSE(picture_drag_enter(p, f).copy);
}

std::vector<DragAnswerReader::Event> frame(const std::string& bytes, size_t step = 3) {
  DragAnswerReader r;
  std::vector<DragAnswerReader::Event> out;
  for (size_t i = 0; i < bytes.size(); i += step) r.feed(bytes.data() + i, std::min(step, bytes.size() - i), out);
  return out;
}

TEST(DragAnswers, Framing) {
  auto e = frame("gripped 3\ngrip-done 3 1\ngrip-failed 9\ngrip-failed 4 -2147023673\nbogus\nfiles 0\nfiles 4097\n"
                 "grip-files 2 /etc/shadow\nfiles 2\ngripped 1\n/a b\ngrip-files 6\n");
  ASSERT_EQ(e.size(), 6u);
  EXPECT_EQ(e[5].kind, kDragFilesWanted);  // only the number: an ask with more in it is ignored
  EXPECT_EQ(e[5].grip, 6);
  EXPECT_EQ(e[0].kind, kDragGripped);
  EXPECT_EQ(e[1].kind, kDragGripDone);
  EXPECT_EQ(e[1].value, 1);
  EXPECT_EQ(e[2].grip, 9);
  EXPECT_EQ(e[2].value, 0);
  EXPECT_EQ(e[3].value, int32_t(0x800704C7u));
  EXPECT_EQ(e[4].kind, 0);
  EXPECT_EQ(e[4].paths, (std::vector<std::string>{"gripped 1", "/a b"}));
  // A path of 5,000 bytes keeps its first 4,095.
  e = frame("files 1\n" + std::string(5000, 'p') + "\n", 1000);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].paths[0].size(), 4095u);
  // Three paths announced, two came: nothing.
  EXPECT_TRUE(frame("files 3\n/a\n/b\n").empty());
  // Grip lines: data 1..8,192 bytes, lower-case hex, the name cut to 1,000 bytes.
  const uint8_t data[2] = {0xAB, 0x01};
  EXPECT_EQ(clip_drag_grip_line(7, -1, 2, data, 2, "a"), "grip 7 -1 2 ab01 61\n");
  EXPECT_EQ(clip_drag_grip_line(7, 0, 0, data, 2, nullptr), "grip 7 0 0 ab01 -\n");
  std::vector<uint8_t> big(8193);
  EXPECT_EQ(clip_drag_grip_line(1, 0, 0, big.data(), big.size(), nullptr), "");
  EXPECT_EQ(clip_drag_grip_line(1, 0, 0, big.data(), 0, nullptr), "");
  EXPECT_EQ(clip_drag_grip_line(1, 0, 0, big.data(), 1, std::string(1500, 'n').c_str()).size(),
            std::string("grip 1 0 0 00 \n").size() + 2000);
}

}  // namespace
