#pragma once
// Whether the program in front looks like a game, told to the viewer as "game-front": the file name,
// title and class of the focused window's program and the flag letters F H X G S W D. Free of the host
// object: the caller reads the focused window (its process, rectangle and monitor) and hands it in with
// `now`; the process's image path and mapped modules are read from a /proc-like root, so fixture folders
// stand in for /proc in tests. A Windows game under Wine maps the same .dll names, so the module rules
// hold for it as they are. No registered-games list exists here: W is never set.
//
// Example:
//   GameFront g;
//   FrontWindow w{pid, "Game", "game.exe", {0,0,1920,1080}, {0,0,1920,1080}, false, false};
//   if (auto text = game_front_step(g, "/proc", &w, now_us)) send("game-front", *text);
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvx::host {

enum GameFlag : uint32_t {
  kGameFull = 0x1,        // F
  kGameHeld = 0x2,        // H
  kGameXInput = 0x4,      // X
  kGameInput = 0x8,       // G
  kGameStore = 0x10,      // S
  kGameListed = 0x20,     // W
  kGameDirectInput = 0x40 // D
};

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
};

struct FrontWindow {
  int pid = 0;
  std::string title, class_name;
  Rect window, monitor;  // the monitor nearest to the window
  bool caption = false, sizing_border = false;
  bool mouse_held = false;
};

struct GameFront {
  std::string last_sent;
  uint64_t last_send = 0, last_compute = 0;
  bool sent_once = false, force = false;
  int scan_pid = 0;
  uint32_t scan_flags = 0;
  uint64_t scan_time = 0;
  uint32_t game_flags = 0;
};

// The modules a program's scan looks at, at most.
constexpr int kMaxModules = 1024;
// X, G, D from the text of a maps file (one mapping a line, the path last), over its first
// kMaxModules mapped files.
uint32_t game_modules_from_maps(std::string_view maps);
// The flags from <proc_root>/<pid>/maps; 0 when it cannot be read.
uint32_t process_game_modules(const std::string& proc_root, int pid);
// The image path from <proc_root>/<pid>/exe; empty when it cannot be read.
std::string process_image_path(const std::string& proc_root, int pid);
bool game_store_path(std::string_view path);
bool window_covers_monitor(const FrontWindow& w);
std::string game_front_text(std::string_view name, std::string_view title, std::string_view class_name, uint32_t flags);
// One computation (times µs); the text to send as "game-front", or nothing. `front` is null when no
// window of another process is in front.
std::optional<std::string> game_front_step(GameFront& g, const std::string& proc_root, const FrontWindow* front,
                                           uint64_t now);

}  // namespace kvx::host
