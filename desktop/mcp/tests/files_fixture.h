#pragma once
// A stand-in for the desktop's views with files and the clipboard, and a run context on a test
// clock whose waits move the clock and play a script of engine reports.
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quil/agent/files.h"
#include "quil/base/clock.h"
#include "temp_dir.h"

namespace quil::agent::testing {

constexpr uint64_t kMs = 1000;

struct FakeHost : AgentHost {
  std::mutex m;
  std::vector<std::string> log;
  bool is_busy = false;
  std::optional<std::string> peer;
  std::optional<RemoteClipboardState> clip = RemoteClipboardState{};
  bool take_text = true;
  std::optional<uint32_t> next_offer = 7;
  std::optional<uint32_t> next_save = 5;
  std::vector<std::string> last_paths;
  std::optional<std::pair<int32_t, int32_t>> last_at;

  void note(std::string line) {
    std::lock_guard lock(m);
    log.push_back(std::move(line));
  }
  bool has(const std::string& line) {
    std::lock_guard lock(m);
    return std::find(log.begin(), log.end(), line) != log.end();
  }
  void send_control(const std::string&, const std::string& name, const std::string&) override {
    if (name != "clip?") note("control " + name);
  }
  void set_agent_marks(const std::string&, bool, bool) override {}
  void set_view_state(const std::string&, uint8_t) override {}
  std::optional<Picture> screenshot(const std::string&, std::optional<Region>, uint32_t, bool, uint8_t) override {
    return std::nullopt;
  }
  std::optional<Thumbnail> frame_thumbnail(const std::string&, uint32_t) override { return std::nullopt; }
  bool busy(const std::string&) override { return is_busy; }
  std::optional<std::string> peer_text(const std::string&) override { return peer; }
  std::optional<RemoteClipboardState> view_status(const std::string&) override { return clip; }
  bool send_request(const std::string&, const std::string& text) override {
    note("text " + text);
    return take_text;
  }
  std::optional<uint32_t> offer_files(const std::string&, const std::vector<std::string>& paths, bool picture,
                                      std::optional<std::pair<int32_t, int32_t>> at) override {
    last_paths = paths;
    last_at = at;
    note("offer " + std::to_string(paths.size()) + (picture ? " picture" : ""));
    return next_offer;
  }
  void cancel_offer(const std::string&, uint32_t offer) override { note("cancel offer " + std::to_string(offer)); }
  std::optional<uint32_t> save_files(const std::string&, uint32_t offer, const std::filesystem::path&) override {
    note("save offer " + std::to_string(offer));
    return next_save;
  }
  void cancel_save(const std::string&, uint32_t save) override { note("cancel save " + std::to_string(save)); }
  std::optional<ScaledPicture> rescale_picture(std::span<const uint8_t> bytes, uint32_t max_side,
                                               uint8_t quality) override {
    if (bytes.size() < 3 || bytes[0] != 'P' || bytes[1] != 'I' || bytes[2] != 'C') return std::nullopt;
    note("rescale " + std::to_string(max_side) + " " + std::to_string(quality));
    return ScaledPicture{{0xFF, 0xD8, 0xFF}, 640, 480};
  }
};

// Engine reports at moments after the start, played as the run waits.
struct Script {
  TestClock& clock;
  uint64_t start;
  std::multimap<uint64_t, std::function<void()>> steps;
  explicit Script(TestClock& c) : clock(c), start(c.mono_us()) {}
  void at(uint64_t ms, std::function<void()> f) { steps.emplace(start + ms * kMs, std::move(f)); }
  void advance(uint64_t us) {
    clock.advance_us(us);
    while (!steps.empty() && steps.begin()->first <= clock.mono_us()) {
      auto f = std::move(steps.begin()->second);
      steps.erase(steps.begin());
      f();
    }
  }
  uint64_t elapsed_ms() const { return (clock.mono_us() - start) / kMs; }
};

struct RunFixture {
  TestClock clock;
  ScopedClock scoped{clock};
  quil::testing::TempDir dir;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<AgentTransfers> table = std::make_shared<AgentTransfers>();
  Script script{clock};
  std::optional<uint64_t> free;  // none: unknown
  std::filesystem::path home = dir.path / "home";

  RunFixture() {
    for (const char* d : {"Desktop", "Downloads", "Quilmar"}) std::filesystem::create_directories(home / d);
  }
  RunContext ctx() {
    RunContext c;
    c.host = host.get();
    c.session = "s-1";
    c.roots.upload_roots = {(home / "Desktop").string(), (home / "Downloads").string()};
    c.roots.home = home;
    c.roots.download_dir = home / "Downloads" / "Quilmar";
    c.roots.computer_name = "Office PC";
    c.roots.transfers = table;
    c.wait = [this](uint64_t us, const AgentTransfers*, uint64_t) { script.advance(us); };
    c.free_space = [this](const std::filesystem::path&) { return free; };
    return c;
  }
  std::filesystem::path file(const std::string& rel, const std::string& body = "x") {
    std::filesystem::create_directories((home / rel).parent_path());
    std::ofstream(home / rel) << body;
    return home / rel;
  }
  void report(const std::string& json_text, const std::string& session = "s-1") {
    table->event(session, json::parse(json_text).value());
  }
};

inline std::string text_of(const json::Value& r) {
  const json::Value* c = r.find("content");
  if (!c || !c->is_array() || c->as_array().empty()) return "";
  const json::Value* t = c->as_array()[0].find("text");
  return t && t->is_string() ? t->as_string() : "";
}
inline std::string structured(const json::Value& r) {
  const json::Value* s = r.find("structuredContent");
  return s ? json::compact_text(*s) : "";
}
inline bool is_error(const json::Value& r) { return r.find("isError") && r.find("isError")->as_bool(); }

}  // namespace quil::agent::testing
