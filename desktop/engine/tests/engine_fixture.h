#pragma once
// A temporary app folder with engine.log opened in it, events recorded, and a host state.
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <korvex/engine.h>

#include "quil/desktop/engine/host_state.h"
#include "temp_dir.h"

namespace quil::desktop::test {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Records events, and whether the host's main lock was free (tried from another thread) at each.
struct Recorder final : EventEmitter {
  HostState* host = nullptr;
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> events;
  bool emitted_under_lock = false;
  void emit(std::string_view name, std::string_view json) override {
    if (host) {
      const bool free = std::async(std::launch::async, [h = host] {
                          if (!h->lock.try_lock()) return false;
                          h->lock.unlock();
                          return true;
                        }).get();
      if (!free) emitted_under_lock = true;
    }
    std::lock_guard lock(m);
    events.emplace_back(name, json);
  }
};

struct EngineFixture {
  quil::testing::TempDir dir;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  App app{dir.path / "data", dir.path / "logs", "1.0.59", recorder};

  EngineFixture() {
    std::filesystem::create_directories(app.log_dir);
    log_open((app.log_dir / "engine.log").c_str());
  }
  std::string log() const { return slurp(app.log_dir / "engine.log"); }
  // A host state over <data>/engine/host.
  HostState& host() {
    auto folder = native_data_dir(app, "host");
    HostState& h = host_state_make(app, *folder, nullptr);
    recorder->host = &h;
    return h;
  }
};

}  // namespace quil::desktop::test
