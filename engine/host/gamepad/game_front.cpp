// Game detection for "game-front" (see game_front.h).
#include "game_front.h"

#include <unistd.h>

#include <cctype>
#include <fstream>
#include <string>

namespace kvx::host {

namespace {

constexpr uint64_t kComputeGapUs = 500'000, kSendGapUs = 250'000, kRescanUs = 5'000'000;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// At most `max` bytes, never splitting a UTF-8 sequence; tabs and line ends become spaces.
std::string field(std::string_view s, size_t max) {
  size_t n = s.size();
  if (n > max) {
    n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  }
  std::string out(s.substr(0, n));
  for (char& c : out)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return out;
}

std::string_view base_name(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

namespace {

// The modules of a maps file, one line at a time: a module is a mapped file, its segments on
// consecutive lines; the scan stops after kMaxModules of them, as a module list would.
struct ModuleScan {
  uint32_t flags = 0;
  int modules = 0;
  std::string last;
  // False once the cap is reached.
  bool line(std::string_view line) {
    // The path is the sixth field; it may hold spaces (Wine's "C:" folders do).
    size_t at = 0;
    for (int i = 0; i < 5 && at != std::string_view::npos; ++i) {
      at = line.find_first_not_of(' ', at);
      if (at != std::string_view::npos) at = line.find(' ', at);
    }
    if (at == std::string_view::npos) return true;
    at = line.find_first_not_of(' ', at);
    if (at == std::string_view::npos) return true;
    const std::string_view path = line.substr(at);
    if (path.front() != '/') return true;  // [stack], [heap] and the like are no modules
    if (path == last) return true;
    if (modules == kMaxModules) return false;
    ++modules;
    last.assign(path);
    const std::string_view name = base_name(path);
    if (name.size() > 31) return true;
    const std::string n = lower(name);
    if (n == "xinput1_3.dll" || n == "xinput1_4.dll" || n == "xinput9_1_0.dll") flags |= kGameXInput;
    else if (n == "gameinput.dll") flags |= kGameInput;
    else if (n == "dinput8.dll" || n == "dinput.dll") flags |= kGameDirectInput;
    return true;
  }
};

}  // namespace

uint32_t game_modules_from_maps(std::string_view maps) {
  ModuleScan scan;
  size_t pos = 0;
  while (pos < maps.size()) {
    size_t end = maps.find('\n', pos);
    if (end == std::string_view::npos) end = maps.size();
    if (!scan.line(maps.substr(pos, end - pos))) break;
    pos = end + 1;
  }
  return scan.flags;
}

uint32_t process_game_modules(const std::string& proc_root, int pid) {
  // Read a line at a time: a program's map can be long, and the scan stops at the module cap.
  std::ifstream in(proc_root + "/" + std::to_string(pid) + "/maps");
  if (!in) return 0;
  ModuleScan scan;
  std::string line;
  while (std::getline(in, line))
    if (!scan.line(line)) break;
  return scan.flags;
}

std::string process_image_path(const std::string& proc_root, int pid) {
  const std::string link = proc_root + "/" + std::to_string(pid) + "/exe";
  char buf[780];
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, size_t(n));
}

bool game_store_path(std::string_view path) {
  std::string p = lower(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  for (const char* folder : {"/steamapps/common/", "/epic games/", "/xboxgames/", "/gog galaxy/games/", "/riot games/",
                             "/ubisoft game launcher/games/", "/ea games/", "/battle.net/"})
    if (p.find(folder) != std::string::npos) return true;
  return false;
}

bool window_covers_monitor(const FrontWindow& w) {
  if (w.caption || w.sizing_border) return false;
  return w.window.left <= w.monitor.left && w.window.top <= w.monitor.top && w.window.right >= w.monitor.right &&
         w.window.bottom >= w.monitor.bottom;
}

std::string game_front_text(std::string_view name, std::string_view title, std::string_view class_name, uint32_t flags) {
  if (name.empty()) return {};
  std::string letters;
  const char order[] = "FHXGSWD";
  for (int i = 0; i < 7; ++i)
    if (flags & (1u << i)) letters += order[i];
  return field(name, 127) + '\t' + field(title, 200) + '\t' + field(class_name, 127) + '\t' + letters;
}

std::optional<std::string> game_front_step(GameFront& g, const std::string& proc_root, const FrontWindow* front,
                                           uint64_t now) {
  if (g.force) {
    g.force = false;
    g.sent_once = false;
  } else if (g.last_compute && now - g.last_compute < kComputeGapUs) {
    return std::nullopt;
  }
  g.last_compute = now;
  std::string text;
  uint32_t flags = 0;
  const std::string path = front ? process_image_path(proc_root, front->pid) : std::string();
  const std::string name = field(base_name(path), 127);
  if (front && !name.empty()) {
    if (window_covers_monitor(*front)) flags |= kGameFull;
    if (front->mouse_held) flags |= kGameHeld;
    if (front->pid != g.scan_pid || (!(g.scan_flags & (kGameXInput | kGameInput)) && now - g.scan_time >= kRescanUs)) {
      g.scan_pid = front->pid;
      g.scan_flags = process_game_modules(proc_root, front->pid);
      g.scan_time = now;
    }
    flags |= g.scan_flags;
    if (game_store_path(path)) flags |= kGameStore;
    text = game_front_text(name, field(front->title, 255), field(front->class_name, 127), flags);
  }
  g.game_flags = flags;
  if (g.sent_once && (text == g.last_sent || now - g.last_send < kSendGapUs)) return std::nullopt;
  g.last_sent = text;
  g.last_send = now;
  g.sent_once = true;
  return text;
}

}  // namespace kvx::host
