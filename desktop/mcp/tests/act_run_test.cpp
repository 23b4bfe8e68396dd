// The act batch and the action runner over a scripted remote screen on the test clock: outcome
// records and lines, the rate limit, confirmed input, pointer actions, the closing screenshot rule,
// the guard line, the "In front" line and the clipboard restore after a paste.
#include <gtest/gtest.h>

#include "act_fixture.h"

namespace quil::agent {
namespace {

using testing::ActFixture;
using testing::kMs;
using testing::texts;
using testing::with_rect;
using Words = std::vector<std::string>;

using testing::results;

struct Batch : ActFixture, ::testing::Test {
  Batch() { shot(); }
};

TEST_F(Batch, SecondOfThreeFails) {
  auto r = run_text(R"([{"action":"mouse_move","coordinate":[10,20]},
                       {"action":"left_click","coordinate":[5000,5]},
                       {"action":"left_click","coordinate":[1,1]}])");
  EXPECT_EQ(r.find("isError")->as_bool(), true);
  const auto& res = results(r).as_array();
  ASSERT_EQ(res.size(), 3u);
  EXPECT_EQ(json::compact_text(res[0]),
            R"({"action":"mouse_move","changed":false,"i":0,"ok":true,"rescaled":false,"settled_ms":400})");
  EXPECT_EQ(json::compact_text(res[1]),
            R"j({"action":"left_click","code":"bad_request","error":"(5000, 5) is outside the screenshot (1920x1080)",)j"
            R"j("i":1,"ok":false})j");
  EXPECT_EQ(json::compact_text(res[2]),
            R"({"action":"left_click","error":"Not executed: an earlier action in this call failed.","i":2,"ok":false})");
  // No change: no closing screenshot; no window in front known: no "In front" line.
  EXPECT_EQ(texts(r), (Words{"1. mouse_move: ok, no change, 400 ms",
                             "2. left_click: bad_request: (5000, 5) is outside the screenshot (1920x1080)"}));
  EXPECT_EQ(host->words(), (Words{"move 10,20"}));
}

TEST_F(Batch, FirstOfFiftyFailsStillGivesFiftyRecords) {
  std::string actions = "[{\"action\":\"left_mouse_up\"}";
  for (int i = 1; i < 50; ++i) actions += ",{\"action\":\"wait\",\"duration\":0}";
  auto r = run_text(actions + "]");
  const auto& res = results(r).as_array();
  ASSERT_EQ(res.size(), 50u);
  EXPECT_EQ(res[0].find("error")->as_string(), "give a coordinate");
  EXPECT_EQ(res[49].find("i")->as_u64(), 49u);
  EXPECT_EQ(res[49].find("error")->as_string(), kNotExecuted);
  EXPECT_TRUE(host->inputs.empty());
}

TEST_F(Batch, ValidationFailureTouchesNothing) {
  s->act.held_keys = {kLeftShift};
  s->act.held_pending = true;
  s->act.restore_layout = "ru";
  auto r = run_text("[]");
  EXPECT_EQ(json::compact_text(r),
            R"({"content":[{"text":"bad_request: 1 to 50 actions in one call, not 0","type":"text"}],"isError":true,)"
            R"("structuredContent":{"error":"bad_request","message":"1 to 50 actions in one call, not 0"}})");
  EXPECT_TRUE(host->inputs.empty());
  EXPECT_TRUE(host->controls.empty());
  EXPECT_EQ(s->act.held_keys, (std::vector<uint16_t>{kLeftShift}));
}

TEST_F(Batch, HeldInputIsReleasedBeforeTheFirstActionAndLayoutRestoresCount) {
  s->act.held_buttons = {1};
  s->act.held_keys = {kLeftShift, kLeftCtrl};
  s->act.pointer = std::pair{7, 8};
  s->act.held_pending = true;
  s->act.restore_layout = "ru";
  s->hold = HoldState{Hold::paused_by_user, 0};  // releases go through even so
  auto r = run_text(R"([{"action":"mouse_move","coordinate":[1,1]}])");
  EXPECT_EQ(host->words(), (Words{"up 1", "key- 224", "key- 225"}));
  EXPECT_EQ(host->inputs[0].e.x, 7);
  EXPECT_FALSE(s->act.held_pending);
  // A paused first action puts the guard line first.
  EXPECT_EQ(texts(r)[0], "paused_by_human: the user took control in Quilmar; wait until they give it back, or ask them.");
  EXPECT_EQ(texts(r)[1], "1. mouse_move: paused_by_human: the user took control in Quilmar; wait until they give it "
                         "back, or ask them.");
  ASSERT_EQ(host->controls.size(), 1u);
  EXPECT_EQ(host->controls[0], "layout-set=ru 1099511627776");
  s->act.restore_layout = "de";
  run_text(R"([{"action":"wait","duration":0}])");
  EXPECT_EQ(host->controls.back(), "layout-set=de 1099511627777");
}

TEST_F(Batch, ARefusalAfterASuccessfulFirstActionHasNoGuardLine) {
  host->on_input = [this](const InputEvent&, uint64_t) {
    std::lock_guard lock(s->info_m);
    s->agent_state = "stopped";
  };
  auto r = run_text(R"([{"action":"mouse_move","coordinate":[1,1]},{"action":"mouse_move","coordinate":[2,2]}])");
  EXPECT_EQ(texts(r), (Words{"1. mouse_move: ok, no change, 400 ms",
                             "2. mouse_move: stopped: the person at the remote computer stopped you; the session is "
                             "over. Ask the user."}));
  EXPECT_TRUE(r.find("isError")->as_bool());
}

// Eleven budgeted actions at once: ten go now, the eleventh waits 0.1 s; looking actions take no token.
TEST_F(Batch, TheEleventhActionWaitsForTheBucket) {
  host->ack_delay_us = 0;
  ctx.settle.first_change_ms = 0;
  std::string actions = "[{\"action\":\"screenshot\"}";
  for (int i = 0; i < 11; ++i) actions += ",{\"action\":\"mouse_move\",\"coordinate\":[1,1]}";
  const uint64_t t0 = mono_us();
  auto r = run_text(actions + "]");
  EXPECT_FALSE(r.find("isError")->as_bool());
  EXPECT_EQ(mono_us() - t0, 100 * kMs);
  EXPECT_EQ(host->inputs.back().at - t0, 100 * kMs);
  EXPECT_EQ(host->inputs[9].at, t0);
}

TEST_F(Batch, PointerActions) {
  host->ack_delay_us = 0;
  ctx.settle.first_change_ms = 0;
  auto r = run_text(R"([{"action":"cursor_position"},
      {"action":"double_click","coordinate":[100,50],"text":"shift+ctrl"},
      {"action":"scroll","scroll_direction":"up","scroll_amount":3,"coordinate":[10,10]},
      {"action":"left_mouse_down"},{"action":"left_mouse_up"},
      {"action":"left_click_drag","start_coordinate":[0,0],"coordinate":[16,8]},
      {"action":"cursor_position"}])");
  EXPECT_FALSE(r.find("isError")->as_bool()) << json::compact_text(r);
  EXPECT_EQ(json::compact_text(*results(r).as_array()[0].find("coordinate")), "[0,0]");
  EXPECT_EQ(json::compact_text(*results(r).as_array()[6].find("coordinate")), "[16,8]");
  EXPECT_EQ(host->words(),
            (Words{"move 100,50", "key+ 225", "key+ 224", "down 1", "up 1", "down 1", "up 1", "key- 224", "key- 225",
                   "move 10,10", "wheel 0,3", "down 1", "up 1", "move 0,0", "down 1", "move 2,1", "move 4,2",
                   "move 6,3", "move 8,4", "move 10,5", "move 12,6", "move 14,7", "move 16,8", "up 1"}));
  // The drag's moves are 15 ms apart.
  const auto& in = host->inputs;
  const size_t first_move = 15;
  for (size_t i = first_move + 1; i < first_move + 8; ++i) EXPECT_EQ(in[i].at - in[i - 1].at, 15 * kMs);
  EXPECT_TRUE(s->act.held_buttons.empty());
}

TEST_F(Batch, ZoomAskForTheNativeBoxAndCursorNeedsAShot) {
  s->act.geometry = PictureGeometry{1920, 1080, 960, 540};
  auto r = run_text(R"([{"action":"zoom","region":[10,10,11,11]}])");
  EXPECT_EQ(json::compact_text(*results(r).as_array()[0].find("zoomed")), "[4,4]");  // one native pixel, enlarged 4x
  r = run_text(R"([{"action":"zoom","region":[10,10,5,5]}])");  // x1 <= x0: x0 is the last column
  EXPECT_EQ(json::compact_text(*results(r).as_array()[0].find("zoomed")), "[4,4]");
  s->act.geometry.reset();
  r = run_text(R"([{"action":"cursor_position"}])");
  EXPECT_EQ(texts(r)[0], "1. cursor_position: bad_request: take a screenshot first");
}

TEST_F(Batch, ScreenshotRule) {
  const auto shots = [&] { return host->screenshots; };
  run_text(R"([{"action":"mouse_move","coordinate":[1,1]}])");  // auto, no change
  EXPECT_EQ(shots(), 0u);
  run_text(R"([{"action":"mouse_move","coordinate":[1,1]}])", R"(,"screenshot":"always")");
  EXPECT_EQ(shots(), 1u);
  run_text(R"([{"action":"screenshot"}])", R"(,"screenshot":"always")");
  EXPECT_EQ(shots(), 2u);  // the action's own, no second
  const uint64_t at = mono_us() + 50 * kMs;
  host->scene = with_rect(host->scene, 0, 0, 500, 500, 255, [at](uint64_t t) { return t >= at; });
  auto r = run_text(R"([{"action":"left_click","coordinate":[700,700]}])", R"(,"screenshot":"never")");
  EXPECT_EQ(shots(), 2u);
  EXPECT_TRUE(results(r).as_array()[0].find("changed")->as_bool());
  EXPECT_EQ(json::compact_text(*results(r).as_array()[0].find("region")), "[0,0,355,355]");  // in the pixels of the 1366 screenshot
  const uint64_t at2 = mono_us() + 50 * kMs;
  host->scene = with_rect(host->scene, 600, 600, 900, 900, 0, [at2](uint64_t t) { return t >= at2; });
  r = run_text(R"([{"action":"left_click","coordinate":[700,700]}])");
  EXPECT_EQ(shots(), 3u);
  EXPECT_EQ(texts(r)[1], "Screenshot 1366x768 of 1920x1080. Coordinates: pixels of this image.");
  EXPECT_EQ(texts(r)[2], "<image>");
  EXPECT_EQ(json::compact_text(*r.find("structuredContent")->find("screen")),
            R"({"image":[1366,768],"picture":[1920,1080]})");
}

TEST_F(Batch, InFrontLineAndStructuredContent) {
  s->front_window = std::pair<std::string, std::string>{"mstsc.exe", "office"};
  ctx.layout = [] { return LayoutReport{"", {"en", "ru"}}; };
  FieldReport field;
  field.role = "edit";
  ctx.field = [&] { return field; };
  auto r = run_text(R"([{"action":"wait","duration":0}])");
  EXPECT_EQ(texts(r).back(),
            "In front: mstsc.exe \u00ABoffice\u00BB (a virtual machine or a remote desktop: which window inside it has "
            "the focus is not known, `window` checks only this one; check where typing lands with "
            "expect_change_in).");
  const json::Value& sc = *r.find("structuredContent");
  EXPECT_EQ(json::compact_text(*sc.find("front")), R"({"app":"mstsc.exe","remote":true,"title":"office"})");
  EXPECT_EQ(json::compact_text(*sc.find("layout")), R"({"available":["en","ru"],"now":""})");
  s->front_window = std::pair<std::string, std::string>{"gedit", "notes"};
  ctx.layout = [] { return LayoutReport{"en", {"en"}}; };
  r = run_text(R"([{"action":"wait","duration":0}])");
  EXPECT_EQ(texts(r).back(), "In front: gedit \u00ABnotes\u00BB, layout en, field edit.");
  EXPECT_TRUE(r.find("structuredContent")->find("front")->find("field"));
}

TEST_F(Batch, ClipboardRestoreIsSentAfterAPasteEvenWithoutChangeOrOnFailure) {
  s->act.clipboard_restore = "the person's text";
  auto r = run_text(R"([{"action":"mouse_move","coordinate":[1,1]}])");
  EXPECT_FALSE(results(r).as_array()[0].find("changed")->as_bool());
  EXPECT_EQ(host->requests, (Words{"the person's text"}));
  EXPECT_FALSE(s->act.clipboard_restore);
  // The host never confirms: the action fails, and the text still goes back.
  s->act.clipboard_restore = "again";
  host->acks = false;
  r = run_text(R"([{"action":"mouse_move","coordinate":[1,1]}])");
  EXPECT_EQ(results(r).as_array()[0].find("code")->as_string(), "host_not_responding");
  EXPECT_EQ(host->requests.back(), "again");
  // A failure before the action's input keeps the text for the next action.
  s->act.clipboard_restore = "kept";
  run_text(R"([{"action":"mouse_move","coordinate":[5000,1]}])");
  EXPECT_EQ(s->act.clipboard_restore, "kept");
}

TEST_F(Batch, ExpectChangeFailureIsUnexpectedFocusWithAScreenshot) {
  auto r = run_text(R"([{"action":"left_click","coordinate":[10,10],"expect_change_in":[100,100,200,200]},
                       {"action":"key","text":"Return"}])");
  const auto& res = results(r).as_array();
  EXPECT_EQ(res[0].find("code")->as_string(), "unexpected_focus");
  EXPECT_EQ(texts(r)[0], "1. left_click: unexpected_focus: nothing changed inside expect_change_in [100, 100, 200, "
                         "200], the screen did not change at all: the input went to another window or field, or "
                         "missed. Nothing after it was sent. Look at the screenshot: see where it went before anything "
                         "else, and tell the user if it may have done harm");
  EXPECT_EQ(texts(r)[2], "<image>");  // auto: the failure counts as a change
  EXPECT_EQ(host->words(), (Words{"move 10,10", "down 1", "up 1"}));
  // The click that lands.
  const uint64_t at = mono_us() + 50 * kMs;
  host->scene = with_rect(host->scene, 120, 120, 180, 180, 255, [at](uint64_t t) { return t >= at; });
  r = run_text(R"([{"action":"left_click","coordinate":[10,10],"expect_change_in":[100,100,200,200]}])");
  EXPECT_EQ(texts(r)[0].substr(0, 22), "1. left_click: ok, cha");
  EXPECT_NE(texts(r)[0].find("it showed inside expect_change_in"), std::string::npos);
}

TEST_F(Batch, TypingAndKeys) {
  host->ack_delay_us = 0;
  ctx.settle.first_change_ms = 0;
  auto r = run_text(R"([{"action":"type","text":"a\r\nb\tc"},{"action":"key","text":"ctrl+c"},
                       {"action":"key","text":"Delete"}])");
  EXPECT_EQ(host->words(), (Words{"char a", "key+ 40", "key- 40", "char b", "key+ 43", "key- 43", "char c", "key+ 224",
                                  "key+ 6", "key- 6", "key- 224"}));
  EXPECT_TRUE(results(r).as_array()[1].find("copy")->as_bool());
  EXPECT_EQ(results(r).as_array()[2].find("code")->as_string(), "delete_blocked");  // no window known
  r = run_text(R"([{"action":"key","text":"ctrl+"}])");
  EXPECT_EQ(texts(r)[0], R"(1. key: bad_request: not a key: "ctrl+")");
}

TEST_F(Batch, ConfirmedInput) {
  InputEvent down;
  down.kind = 3;
  down.key = 4;
  down.down = true;
  // A queue that frees within 5 s: the event goes on.
  host->full_until_us = mono_us() + 2'000'000;
  ASSERT_TRUE(act_send_input_guarded(ctx, down));
  EXPECT_EQ(host->inputs.back().at - (host->full_until_us - 2'000'000), 2'000'000u);
  ASSERT_TRUE(act_send_input_guarded(ctx, down));
  EXPECT_EQ(s->act.held_keys, (std::vector<uint16_t>{4}));
  EXPECT_FALSE(s->act.pointer);  // keys do not move the pointer
  // A queue full for 5 s.
  host->full_until_us = mono_us() + 6'000'000;
  EXPECT_EQ(act_send_input_guarded(ctx, down).error().code, ToolErrorCode::host_not_responding);
  host->full_until_us = 0;
  // Paused: a key-down is refused, the key-up goes through.
  s->hold = HoldState{Hold::paused_by_user, 0};
  EXPECT_EQ(act_send_input_guarded(ctx, down).error().code, ToolErrorCode::paused_by_human);
  InputEvent up = down;
  up.down = false;
  ASSERT_TRUE(act_send_input_guarded(ctx, up));
  EXPECT_TRUE(s->act.held_keys.empty());
  s->hold = HoldState{};
  host->view_only = true;
  EXPECT_EQ(act_send_input_guarded(ctx, down).error().message, "the user switched the session to view only");
  host->view_only = false;
  host->view = false;
  EXPECT_EQ(act_send_input_guarded(ctx, down).error().code, ToolErrorCode::session_closed);
  host->view = true;
  InputEvent move;
  move.x = 10;
  move.y = 20;
  ASSERT_TRUE(act_send_input_guarded(ctx, move));
  EXPECT_EQ(s->act.pointer, (std::pair<int32_t, int32_t>{10, 20}));
}

// Thumbnails whose pixels do not fill their size: every comparison counts them as a change (the
// settle wait runs to its cap, the box check reports a changed size) and nothing reads past them.
TEST_F(Batch, MalformedPicturesFromTheHostNeverBreakTheRunner) {
  host->short_pictures = true;
  s->act.reference = host->frame_thumbnail("s1", kThumbSide);
  auto r = run_text(R"([{"action":"left_click","coordinate":[10,10],"expect_change_in":[100,100,200,200]}])");
  const auto& rec = results(r).as_array()[0];
  EXPECT_EQ(rec.find("code")->as_string(), "unexpected_focus") << json::compact_text(rec);
  EXPECT_NE(rec.find("error")->as_string().find("the screen changed its size"), std::string::npos);
  r = run_text(R"([{"action":"mouse_move","coordinate":[1,1]},{"action":"wait_for","until":"settled","timeout_ms":500}])");
  const auto& recs = results(r).as_array();
  EXPECT_TRUE(recs[0].find("still_changing")->as_bool()) << json::compact_text(recs[0]);
  EXPECT_TRUE(recs[1].find("ok")->as_bool()) << json::compact_text(recs[1]);
}

TEST(ActSummary, Table) {
  struct Case {
    std::string_view record, summary;
  };
  const Case cases[] = {
      {R"({})", "ok"},
      {R"({"changed":true,"settled_ms":240})", "ok, changed, 240 ms"},
      {R"({"changed":false,"settled_ms":400})", "ok, no change, 400 ms"},
      {R"({"changed":true,"still_changing":true,"settled_ms":3000,"region":[1,2,3,4]})",
       "ok, changed, still changing (video or animation?), 3000 ms, region [1,2,3,4]"},
      {R"({"layout":"","layouts":["en",3,"ru"]})", "ok, layout unknown (there: en, ru)"},
      {R"({"layout":"de"})", "ok, layout de (there: )"},
      {R"({"checked":false,"unchecked":"a password"})", "ok, not checked: a password"},
      {R"({"checked":true,"landed":true,"rescaled":true})",
       "ok, the field reads it, it showed inside expect_change_in, the screen size changed since your screenshot: "
       "point rescaled, take a new screenshot"},
      {R"({"settled_ms":-5,"rescaled":false})", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(act_outcome_summary(*json::parse(c.record)), c.summary) << c.record;
}

}  // namespace
}  // namespace quil::agent
