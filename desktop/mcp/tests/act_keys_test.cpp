// Key names, chords, modifiers, point mapping, delete-chord classes and the acting guards' order.
#include <gtest/gtest.h>

#include "act_fixture.h"

namespace quil::agent {
namespace {

using Codes = std::vector<uint16_t>;

TEST(ActKeys, ChordTable) {
  struct Case {
    std::string_view chord;
    Codes codes;
    std::string_view error;
  };
  const Case cases[] = {
      {"Ctrl+Shift+T", {0xE0, 0xE1, 0x17}, ""},
      {"ctrl+ a", {0xE0, 0x04}, ""},  // the key is trimmed
      {"ctrl +a", {}, R"(unknown key "ctrl " in "ctrl +a")"},  // modifiers are not
      {"ctrl++", {}, R"(not a key: "ctrl++")"},
      {"+a", {}, R"(not a key: "+a")"},
      {"", {}, R"(not a key: "")"},
      {"shift", {0xE1}, ""},
      {"super", {0xE3}, ""},
      {"a+b", {}, R"(unknown key "a" in "a+b")"},
      {"F12", {0x45}, ""},
      {"f13", {0x68}, ""},
      {"f24", {0x73}, ""},
      {"f0", {}, R"(unknown key "f0" in "f0")"},
      {"f25", {}, R"(unknown key "f25" in "f25")"},
      {"f", {0x09}, ""},
      {"!", {}, R"(unknown key "!" in "!")"},  // it needs shift
      {"/", {0x38}, ""},
      {"Page_Up", {0x4B}, ""},
      {"Prior", {0x4B}, ""},
      {"PgUp", {0x4B}, ""},
      {"pageup", {0x4B}, ""},
      {"ArrowLeft", {0x50}, ""},
      {"Return", {0x28}, ""},
      {"ctrl+l", {0xE0, 0x0F}, ""},
      {"cmd+alt_r+0", {0xE3, 0xE6, 0x27}, ""},
      {"AltGr+e", {0xE6, 0x08}, ""},
      {"ctrl+\"x\"", {}, R"(unknown key "\"x\"" in "ctrl+\"x\"")"},
      {"menu", {0x65}, ""},
      {"kp_enter", {0x58}, ""},
  };
  for (const Case& c : cases) {
    auto r = chord_parse(c.chord);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.chord << ": " << r.error();
      EXPECT_EQ(*r, c.codes) << c.chord;
    } else {
      ASSERT_FALSE(r.has_value()) << c.chord;
      EXPECT_EQ(r.error(), c.error) << c.chord;
    }
  }
}

TEST(ActKeys, AHugeChordComesBackCut) {
  const std::string chord = "ctrl+" + std::string(1 << 20, 'q');
  EXPECT_EQ(chord_parse(chord).error(), "unknown key \"" + std::string(64, 'q') + "\u2026\" in \"ctrl+" +
                                            std::string(59, 'q') + "\u2026\"");
}

TEST(ActKeys, CharactersByTheUsLayout) {
  struct Case {
    char32_t c;
    std::optional<std::pair<uint16_t, bool>> key;
  };
  const Case cases[] = {{U'a', std::pair{0x04, false}}, {U'Z', std::pair{0x1D, true}}, {U'1', std::pair{0x1E, false}},
                        {U'0', std::pair{0x27, false}}, {U')', std::pair{0x27, true}}, {U'@', std::pair{0x1F, true}},
                        {U'\n', std::pair{0x28, false}}, {U'\t', std::pair{0x2B, false}}, {U' ', std::pair{0x2C, false}},
                        {U'_', std::pair{0x2D, true}}, {U'"', std::pair{0x34, true}}, {U'~', std::pair{0x35, true}},
                        {U'?', std::pair{0x38, true}}, {U'\r', std::nullopt}, {U'\0', std::nullopt},
                        {U'ж', std::nullopt}, {0x7F, std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(key_for_char(c.c), c.key) << uint32_t(c.c);
}

TEST(ActKeys, CopyChordsAndModifierLists) {
  EXPECT_TRUE(chord_copies(Codes{kLeftGui, kKeyC}));
  EXPECT_TRUE(chord_copies(Codes{kLeftCtrl, kKeyX}));
  EXPECT_TRUE(chord_copies(Codes{kLeftCtrl, kKeyInsert}));
  EXPECT_FALSE(chord_copies(Codes{kLeftGui, kKeyInsert}));
  EXPECT_FALSE(chord_copies(Codes{kRightCtrl, kKeyC}));
  EXPECT_FALSE(chord_copies(Codes{kKeyC}));

  EXPECT_EQ(act_parse_modifiers(" Shift + ctrl"), (Codes{kLeftShift, kLeftCtrl}));
  EXPECT_EQ(act_parse_modifiers("shift+").error(), "not a modifier: ");
  EXPECT_EQ(act_parse_modifiers("shift+ x ").error(), "not a modifier:  x ");
}

TEST(ActGeometry, PointMapping) {
  const PictureGeometry shot{2560, 1440, 1280, 720};
  struct Case {
    uint32_t w, h;
    int64_t x, y;
    int32_t X, Y;
    bool rescaled;
    std::string_view error;
  };
  const Case cases[] = {
      {2560, 1440, 640, 360, 1280, 720, false, ""},
      {2560, 1440, 1279, 719, 2558, 1438, false, ""},
      {1920, 1080, 640, 360, 960, 540, true, ""},
      {1920, 1080, 1, 1, 2, 2, true, ""},  // 1.5 rounds away from zero
      {600, 338, 1279, 719, 599, 337, true, ""},  // 599.53 rounds to the width: clamped to the last column
      {2560, 1440, 1280, 0, 0, 0, false, "(1280, 0) is outside the screenshot (1280x720)"},
      {2560, 1440, -1, 5, 0, 0, false, "(-1, 5) is outside the screenshot (1280x720)"},
      {0, 1440, 10, 10, -1, 20, true, ""},  // a zero side as the host reported it
  };
  for (const Case& c : cases) {
    auto p = act_map_point(shot, c.w, c.h, c.x, c.y);
    if (!c.error.empty()) {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error(), c.error);
      continue;
    }
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(p->x, c.X) << c.x;
    EXPECT_EQ(p->y, c.Y) << c.y;
    EXPECT_EQ(p->rescaled, c.rescaled);
  }
}

TEST(ActGeometry, ScreenSizeFallsBackToTheScreenshotThenOne) {
  testing::ActFixture f;
  EXPECT_EQ(act_screen_size(*f.s), (std::pair<uint32_t, uint32_t>{1, 1}));
  f.s->act.geometry = PictureGeometry{800, 600, 400, 300};
  EXPECT_EQ(act_screen_size(*f.s), (std::pair<uint32_t, uint32_t>{800, 600}));
  f.s->screen_size = std::pair<uint32_t, uint32_t>{1024, 768};
  EXPECT_EQ(act_screen_size(*f.s), (std::pair<uint32_t, uint32_t>{1024, 768}));
}

TEST(ActGuards, DeleteChordClasses) {
  struct Case {
    std::string_view chord;
    DeleteChord kind;
  };
  const Case cases[] = {
      {"Delete", DeleteChord::deletes_selection},      {"shift+Delete", DeleteChord::deletes_for_good},
      {"shift_r+del", DeleteChord::deletes_for_good},  {"cmd+BackSpace", DeleteChord::deletes_selection},
      {"cmd+alt+BackSpace", DeleteChord::deletes_for_good}, {"cmd+shift+BackSpace", DeleteChord::deletes_for_good},
      {"BackSpace", DeleteChord::not_delete},          {"ctrl+BackSpace", DeleteChord::not_delete},
      {"ctrl+d", DeleteChord::deletes_selection},      {"ctrl+shift+d", DeleteChord::deletes_selection},
      {"ctrl+alt+d", DeleteChord::not_delete},         {"cmd+ctrl+d", DeleteChord::not_delete},
      {"d", DeleteChord::not_delete},                  {"ctrl+c", DeleteChord::not_delete},
  };
  for (const Case& c : cases) EXPECT_EQ(act_delete_chord_kind(*chord_parse(c.chord)), c.kind) << c.chord;
  EXPECT_EQ(act_delete_chord_kind({}), DeleteChord::not_delete);
}

TEST(ActGuards, ViewerFileManagerAndTrashNames) {
  EXPECT_TRUE(act_viewer_app_match("mstsc.exe"));
  EXPECT_FALSE(act_viewer_app_exact("mstsc2.exe"));
  EXPECT_TRUE(act_viewer_app_match("mstsc2.exe"));
  EXPECT_TRUE(act_viewer_app_exact("MobaXterm_Personal.exe"));
  EXPECT_TRUE(act_viewer_app_match("my-parsec-client"));
  EXPECT_FALSE(act_viewer_app_match("notepad.exe"));
  EXPECT_TRUE(act_is_file_manager("EXPLORER.EXE"));
  EXPECT_TRUE(act_is_file_manager("com.binarynights.ForkLift-3"));
  EXPECT_FALSE(act_is_file_manager("explorer2.exe"));
  EXPECT_TRUE(act_title_is_trash("Корзина"));
  EXPECT_TRUE(act_title_is_trash("The Recycle Bin"));
  EXPECT_FALSE(act_title_is_trash("Documents"));
  EXPECT_TRUE(act_front_matches("explorer.exe", "Docs", "EXPLORER"));
  EXPECT_TRUE(act_front_matches("explorer.exe", "Корзина", "корзина"));
  EXPECT_TRUE(act_front_matches("a", "b", ""));
  EXPECT_FALSE(act_front_matches("a", "b", "c"));
}

// The order of the may-act checks: stopped, paused, blocked; a past pause no longer holds.
TEST(ActGuards, MayActOrder) {
  testing::ActFixture f;
  AgentSession& s = *f.s;
  EXPECT_FALSE(act_check_may_act(s));
  s.blocked_app = "Bank.exe";
  EXPECT_EQ(act_check_may_act(s)->code, ToolErrorCode::blocked_app);
  EXPECT_EQ(act_check_may_act(s)->message, "Bank.exe is in front and agents may not use it; ask the user to switch "
                                           "away from it.");
  s.hold = HoldState{Hold::paused_by_host, mono_us() + 1000};
  EXPECT_EQ(act_check_may_act(s)->code, ToolErrorCode::paused_by_human);
  f.clock.advance_us(1000);  // equal counts as past
  EXPECT_EQ(act_check_may_act(s)->code, ToolErrorCode::blocked_app);
  s.blocked_app.reset();
  EXPECT_FALSE(act_check_may_act(s));
  s.hold = HoldState{Hold::paused_by_user, 0};
  EXPECT_EQ(act_check_may_act(s)->message, "the user took control in Quilmar; wait until they give it back, or ask them.");
  s.agent_state = "stopped";
  EXPECT_EQ(act_check_may_act(s)->code, ToolErrorCode::stopped);
}

// The window and delete guard over the window in front; the mend: a delete chord while no window is
// known is refused unless the agent says allow_delete.
TEST(ActGuards, FrontWindowTable) {
  struct Case {
    std::optional<std::pair<std::string, std::string>> front;
    std::optional<std::string> window;
    std::string_view chord;
    bool allow;
    std::optional<ToolErrorCode> refusal;
  };
  using P = std::pair<std::string, std::string>;
  const auto wrong = ToolErrorCode::wrong_window, blocked = ToolErrorCode::delete_blocked;
  const Case cases[] = {
      {std::nullopt, std::nullopt, "a", false, std::nullopt},
      {std::nullopt, "Notepad", "a", false, wrong},
      {P{"explorer.exe", "Docs"}, "EXPLORER", "a", false, std::nullopt},
      {P{"notepad.exe", "x"}, "word", "a", false, wrong},
      {P{"explorer.exe", "Docs"}, std::nullopt, "Delete", false, blocked},
      {P{"explorer.exe", "Docs"}, std::nullopt, "Delete", true, std::nullopt},
      {P{"explorer.exe", "Docs"}, std::nullopt, "shift+Delete", true, blocked},
      {P{"explorer.exe", "Recycle Bin"}, std::nullopt, "Delete", true, blocked},
      {P{"com.apple.finder", "x"}, std::nullopt, "cmd+BackSpace", true, std::nullopt},
      {P{"mstsc.exe", "pc"}, std::nullopt, "Delete", false, blocked},
      {P{"mstsc.exe", "pc"}, std::nullopt, "Delete", true, std::nullopt},
      {P{"mstsc.exe", "pc"}, std::nullopt, "shift+Delete", true, blocked},
      {P{"notepad.exe", "x"}, std::nullopt, "Delete", false, std::nullopt},
      {std::nullopt, std::nullopt, "Delete", false, blocked},
      {std::nullopt, std::nullopt, "Delete", true, std::nullopt},
  };
  for (const Case& c : cases) {
    testing::ActFixture f;
    f.s->front_window = c.front;
    const Codes chord = *chord_parse(c.chord);
    auto r = act_check_front_window(f.ctx, c.window, &chord, c.allow);
    if (c.refusal) {
      ASSERT_FALSE(r.has_value()) << c.chord;
      EXPECT_EQ(r.error().code, *c.refusal) << c.chord << " " << r.error().message;
    } else {
      EXPECT_TRUE(r.has_value()) << c.chord << " " << r.error().message;
    }
  }
  testing::ActFixture f;
  f.s->front_window = P{"notepad.exe", "a.txt"};
  const Codes none{};
  EXPECT_EQ(act_check_front_window(f.ctx, std::string("word"), &none, false).error().message,
            "in front is notepad.exe \u00ABa.txt\u00BB, not word: nothing was sent; click into the window you mean, "
            "then try again");
}

// The window check waits until 300 ms after the last accepted input; without a window or delete chord
// it does not wait at all.
TEST(ActGuards, FrontWindowWaitsAfterInput) {
  testing::ActFixture f;
  f.s->front_window = std::pair<std::string, std::string>{"notepad.exe", "x"};
  f.s->act.last_input_us = mono_us() - 100'000;
  const uint64_t t0 = mono_us();
  const Codes plain{0x04};
  ASSERT_TRUE(act_check_front_window(f.ctx, std::nullopt, &plain, false));
  EXPECT_EQ(mono_us(), t0);
  ASSERT_TRUE(act_check_front_window(f.ctx, std::string("notepad"), &plain, false));
  EXPECT_EQ(mono_us(), t0 + 200'000);
}

}  // namespace
}  // namespace quil::agent
