// Game detection over fixture /proc-like folders: modules from maps (Wine's .dll names too), the store
// folders, the full-screen rule, the text's cuts, and when "game-front" is sent, under a test clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "game_front.h"
#include "pad_host.h"

using namespace kvx::host;

namespace {

struct ProcFixture {
  std::filesystem::path root;
  ProcFixture() {
    root = std::filesystem::temp_directory_path() / ("game_front_" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
  }
  ~ProcFixture() { std::filesystem::remove_all(root); }
  void add(int pid, const std::string& exe, const std::string& maps) {
    const auto dir = root / std::to_string(pid);
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink(exe, dir / "exe");
    std::ofstream(dir / "maps") << maps;
  }
};

const char* kWineMaps =
    "7f0000000000-7f0000001000 r-xp 00000000 08:01 1234 /usr/lib/wine/x86_64-windows/ntdll.dll\n"
    "7f0000001000-7f0000002000 r-xp 00000000 08:01 1235 /home/p/.wine/drive_c/windows/system32/XInput1_4.dll\n"
    "7f0000002000-7f0000003000 r-xp 00000000 08:01 1236 /home/p/.wine/drive_c/Program Files/Game/dinput8.dll\n"
    "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0                          [stack]\n";

TEST(GameFront, ModulesFromMaps) {
  struct Case {
    const char* what;
    const char* maps;
    uint32_t flags;
  } cases[] = {
      {"Wine game: XInput and DirectInput, folders with spaces", kWineMaps, kGameXInput | kGameDirectInput},
      {"GameInput", "1-2 r-xp 0 0:0 1 /x/GAMEINPUT.DLL\n", kGameInput},
      {"xinput9_1_0 and dinput", "1-2 r-xp 0 0:0 1 /x/xinput9_1_0.dll\n1-2 r 0 0:0 1 /y/dinput.dll", kGameXInput | kGameDirectInput},
      {"a name over 31 characters is skipped", "1-2 r-xp 0 0:0 1 /x/aaaaaaaaaaaaaaaaaaaaxinput1_3.dll\n", 0},
      {"anonymous mappings and short lines", "1-2 rw-p 0 0:0 0\n\n1-2\n", 0},
      {"a native program", "1-2 r-xp 0 0:0 1 /usr/lib/libc.so.6\n", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(game_modules_from_maps(c.maps), c.flags) << c.what;
}

TEST(GameFront, TheModuleScanStopsAt1024Modules) {
  // `others` other modules (each in three segments) before XInput: found within the first 1,024
  // modules, not beyond; the program's own maps file is read the same way.
  ProcFixture proc;
  for (const int others : {0, 1023, 1024, 5000}) {
    std::string maps;
    for (int i = 0; i < others; ++i)
      for (int seg = 0; seg < 3; ++seg)
        maps += "1-2 r-xp 0 0:0 1 /usr/lib/mod" + std::to_string(i) + ".so\n";
    maps += "1-2 rw-p 0 0:0 0 [heap]\n1-2 r-xp 0 0:0 1 /w/xinput1_4.dll\n";
    const uint32_t want = others < 1024 ? uint32_t(kGameXInput) : 0u;
    EXPECT_EQ(game_modules_from_maps(maps), want) << others;
    proc.add(100 + others, "/usr/bin/game", maps);
    EXPECT_EQ(process_game_modules(proc.root.string(), 100 + others), want) << others;
  }
}

TEST(GameFront, StoresFullScreenAndText) {
  EXPECT_TRUE(game_store_path("C:\\Program Files (x86)\\Steam\\SteamApps\\common\\Game\\game.exe"));
  EXPECT_TRUE(game_store_path("/home/p/Games/Battle.net/x"));
  EXPECT_FALSE(game_store_path("/usr/bin/gedit"));

  FrontWindow w;
  w.window = {0, 0, 1920, 1080};
  w.monitor = {0, 0, 1920, 1080};
  EXPECT_TRUE(window_covers_monitor(w));
  w.caption = true;
  EXPECT_FALSE(window_covers_monitor(w)) << "a captioned window is not full screen";
  w.caption = false;
  w.window.right = 1919;
  EXPECT_FALSE(window_covers_monitor(w));

  EXPECT_EQ(game_front_text("game.exe", "A\tB\nC", "Cls", kGameFull | kGameXInput | kGameDirectInput),
            "game.exe\tA B C\tCls\tFXD");
  EXPECT_EQ(game_front_text("", "t", "c", kGameFull), "");
  // A cut backs off over a split UTF-8 sequence: 199 'a' then a two-byte letter is cut to 199 bytes.
  const std::string title = std::string(199, 'a') + "\xC3\xA9" + "zz";
  EXPECT_EQ(game_front_text("g", title, "c", 0), "g\t" + std::string(199, 'a') + "\tc\t");
}

TEST(GameFront, StepSendsOnChangeOnly) {
  ProcFixture proc;
  proc.add(100, "/home/p/.wine/drive_c/games/steamapps/common/Game/game.exe", kWineMaps);
  proc.add(200, "/usr/bin/gedit", "1-2 r-xp 0 0:0 1 /usr/lib/libc.so.6\n");
  const std::string root = proc.root.string();
  GameFront g;
  g.force = true;
  FrontWindow game;
  game.pid = 100;
  game.title = "Game";
  game.class_name = "game.exe";
  game.window = game.monitor = {0, 0, 800, 600};
  uint64_t now = 1'000'000;
  auto text = game_front_step(g, root, &game, now);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "game.exe\tGame\tgame.exe\tFXSD");
  EXPECT_EQ(g.game_flags & kGameListed, 0u) << "no registered-games list here";
  now += 400'000;
  EXPECT_FALSE(game_front_step(g, root, &game, now)) << "within 500 ms of the last computation";
  now += 100'000;
  EXPECT_FALSE(game_front_step(g, root, &game, now)) << "the same text is not sent again";
  FrontWindow editor;
  editor.pid = 200;
  editor.title = "notes";
  editor.class_name = "Gedit";
  editor.caption = true;
  now += 500'000;
  text = game_front_step(g, root, &editor, now);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "gedit\tnotes\tGedit\t");
  now += 500'000;
  text = game_front_step(g, root, nullptr, now);
  ASSERT_TRUE(text) << "nothing in front sends an empty text";
  EXPECT_EQ(*text, "");
  FrontWindow gone = game;
  gone.pid = 999;  // the process ended: no image path, so no text
  now += 500'000;
  EXPECT_FALSE(game_front_step(g, root, &gone, now)) << "still empty: nothing new to send";
  g.force = true;  // a new session hears the state at once
  EXPECT_TRUE(game_front_step(g, root, &gone, now + 1));
}

// The gamepad thread's cycle asks for the window in front while a session is up, at most every 500 ms,
// and sends "game-front" through its send path once per change (again at a session's start).
TEST(GameFront, PadCycleSendsOnChange) {
  ProcFixture proc;
  proc.add(100, "/home/p/.wine/drive_c/games/steamapps/common/Game/game.exe", kWineMaps);
  proc.add(200, "/usr/bin/gedit", "1-2 r-xp 0 0:0 1 /usr/lib/libc.so.6\n");
  HostCore core;
  quil::padbus::SimBus bus;
  PadHost pad{core, bus, {}};
  pad.proc_root = proc.root.string();
  std::vector<std::string> fronts;
  pad.out.send = [&](const char* n, const char* v) {
    if (std::string(n) == "game-front") fronts.emplace_back(v);
  };
  FrontWindow editor;
  editor.pid = 200;
  editor.title = "notes";
  editor.class_name = "Gedit";
  editor.caption = editor.sizing_border = true;
  editor.window = {10, 10, 400, 300};
  editor.monitor = {0, 0, 800, 600};
  FrontWindow game;
  game.pid = 100;
  game.title = "Game\tOne";
  game.class_name = "game.exe";
  game.window = game.monitor = {0, 0, 800, 600};
  const FrontWindow* front = &editor;
  pad.out.front = [&](FrontWindow& w) {
    if (!front) return false;
    w = *front;
    return true;
  };
  uint64_t now = 1'000'000;
  host_pad_cycle(pad, now);
  EXPECT_TRUE(fronts.empty()) << "no session, no detection";

  core.video.session_up.store(1);
  core.game_front_force.store(1);
  host_pad_cycle(pad, now += 4'000);
  EXPECT_EQ(fronts, (std::vector<std::string>{"gedit\tnotes\tGedit\t"}));
  for (int i = 0; i < 8; ++i) host_pad_cycle(pad, now += 250'000);
  EXPECT_EQ(fronts.size(), 1u) << "unchanged: sent once";

  front = &game;
  core.mouse_held.store(1);
  for (int i = 0; i < 2; ++i) host_pad_cycle(pad, now += 250'000);
  ASSERT_EQ(fronts.size(), 2u);
  EXPECT_EQ(fronts.back(), "game.exe\tGame One\tgame.exe\tFHXSD");
  EXPECT_EQ(core.game_flags.load(), kGameFull | kGameHeld | kGameXInput | kGameStore | kGameDirectInput);

  front = nullptr;  // nothing of another process in front
  for (int i = 0; i < 2; ++i) host_pad_cycle(pad, now += 250'000);
  ASSERT_EQ(fronts.size(), 3u);
  EXPECT_EQ(fronts.back(), "");

  core.game_front_force.store(1);  // a new session hears it even unchanged
  host_pad_cycle(pad, now += 250'000);
  EXPECT_EQ(fronts.size(), 4u);
}

}  // namespace
