#pragma once
// A desktop that records what is put into it, and a link that records what the host sends.
#include <map>
#include <string>
#include <vector>

#include "host_core.h"
#include "quil/platform/desktop.h"

namespace kvx::host::test {

struct FakeDesktop : quil::desk::Desktop {
  std::vector<std::string> calls;  // "key 10 0 1", "button 1 1", "abs 0 0", "text 1f600" ...
  quil::desk::Rect screen{0, 0, 1920, 1080};
  std::optional<quil::desk::Point> at{quil::desk::Point{100, 100}};
  // Private windows: rectangles; window id = index + 100. Window 1 is the ordinary one.
  std::vector<quil::desk::Rect> privates;
  bool focus_private = false;
  std::vector<std::string> langs{"en"};
  int group = 0;
  std::string desktop = "Default";
  quil::desk::FrontProgram front{"editor", "A file"};

  quil::desk::Rect virtual_screen() override { return screen; }
  std::optional<quil::desk::Point> pointer() override { return at; }
  quil::desk::WindowId focus_window() override { return focus_private ? 100 : 1; }
  quil::desk::WindowId window_at(quil::desk::Point p) override {
    for (size_t i = 0; i < privates.size(); ++i) {
      auto& r = privates[i];
      if (p.x >= r.x && p.x < r.x + r.w && p.y >= r.y && p.y < r.y + r.h) return 100 + i;
    }
    return 1;
  }
  bool is_private(quil::desk::WindowId w) override { return w >= 100; }
  bool elevated(quil::desk::WindowId, std::string*) override { return false; }
  quil::desk::FrontProgram front_program() override { return front; }
  std::string input_desktop() override { return desktop; }
  void key(uint8_t scan, bool ext, bool down) override {
    char b[32];
    std::snprintf(b, sizeof b, "key %02x %d %d", scan, ext, down);
    calls.push_back(b);
  }
  void key_pause(bool down) override { calls.push_back("pause " + std::to_string(down)); }
  void button(int n, bool down) override { calls.push_back("button " + std::to_string(n) + " " + std::to_string(down)); }
  void move_abs(uint16_t nx, uint16_t ny) override {
    calls.push_back("abs " + std::to_string(nx) + " " + std::to_string(ny));
    // Where the pointer lands, as the X layer would put it.
    at = quil::desk::Point{static_cast<int32_t>((int64_t{nx} * (screen.w - 1) + 32767) / 65535),
                           static_cast<int32_t>((int64_t{ny} * (screen.h - 1) + 32767) / 65535)};
  }
  void move_rel(int32_t dx, int32_t dy) override { calls.push_back("rel " + std::to_string(dx) + " " + std::to_string(dy)); }
  void wheel(int32_t dx, int32_t dy) override { calls.push_back("wheel " + std::to_string(dx) + " " + std::to_string(dy)); }
  void text(uint32_t cp) override {
    char b[32];
    std::snprintf(b, sizeof b, "text %x", cp);
    calls.push_back(b);
  }
  std::string front_language() override { return group < static_cast<int>(langs.size()) ? langs[group] : ""; }
  std::vector<std::string> layout_languages() override { return langs; }
  void switch_layout(int index) override {
    calls.push_back("layout " + std::to_string(index));
    group = index;
  }
};

struct RecordingLink : HostLink {
  std::vector<std::pair<std::string, std::string>> sent;
  std::vector<std::string> logs;
  std::vector<std::string> names;  // on_agent_name
  std::vector<WatchMessage> posted;
  uint64_t session = 7;
  std::vector<uint64_t> ended;
  bool watch = false;
  bool post_ok = true;

  void send_control(const char* n, const char* v) override { sent.emplace_back(n, v); }
  uint64_t current_session() override { return session; }
  int end_session_if_current(uint64_t id) override {
    if (id != session || !id) return -1;
    ended.push_back(id);
    return 0;
  }
  void log(const char* tag, const char* text) override { logs.push_back(std::string(tag) + ": " + text); }
  bool ensure_watch() override { return watch = true; }
  bool post_watch(WatchMessage m) override {
    if (!watch || !post_ok) return false;
    posted.push_back(m);
    return true;
  }
  int agent_name(const char* n) override {
    names.emplace_back(n);
    return 0;
  }
  bool logged(const std::string& part) const {
    for (auto& l : logs)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

}  // namespace kvx::host::test
