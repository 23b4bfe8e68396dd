#pragma once
// The worker-hosting end-to-end tests' harness: tervane-host launched in temporary folders against the
// rendezvous program with an Xvfb as the console's display, a scripted app on its host pipe (JSON lines
// both ways) and viewer endpoints in the test.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "korvex/engine.h"
#include "quil/base/hex.h"
#include "quil/base/json.h"
#include "rendezvous_program.h"
#include "rendezvous_suite.h"
#include "rv_viewer.h"
#include "worker_program.h"
#include "xvfb.h"

namespace worker_e2e {

namespace fs = std::filesystem;
namespace json = quil::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quil_e2e::eventually;
using quil_e2e::read_file;

inline std::string text(const json::Value& v, std::string_view member) {
  const json::Value* m = v.find(member);
  return m && m->is_string() ? m->as_string() : std::string();
}

// The scripted app: JSON lines both ways.
struct App : quil_e2e::AppPipe {
  std::vector<json::Value> seen;
  // The next event (a line that reads as JSON), kept in `seen`.
  std::optional<json::Value> next(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (auto l = line(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()))) {
      auto v = json::parse(*l);
      if (!v) continue;
      seen.push_back(*v);
      return *v;
    }
    return std::nullopt;
  }
  // The next event for which `want` holds, within 20 s; the events before it stay in `seen`.
  std::optional<json::Value> wait(const std::function<bool(const json::Value&)>& want) {
    const auto end = Clock::now() + 20s;
    while (Clock::now() < end) {
      auto v = next(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
      if (!v) return std::nullopt;
      if (want(*v)) return v;
    }
    return std::nullopt;
  }
  std::optional<json::Value> wait_t(const std::string& t) {
    return wait([&](const json::Value& v) { return text(v, "t") == t; });
  }
};

// One viewer endpoint with what its app saw.
using Viewer = quil_e2e::RvViewer;

// The worker as the service starts it, hosting through the rendezvous program on `display`.
struct Worker : quil_e2e::WorkerProgram {
  fs::path app_data;
  Worker() : WorkerProgram("hosting-e2e") {
    app_data = root / "app-data";
    fs::create_directories(app_data);
  }
  void launch(uint16_t rv_port, const std::string& display) {
    env = {{"QUIL_APP_DATA", app_data.string()},       {"TERVANE_RV", "127.0.0.1"},
           {"TERVANE_RV_PORT", std::to_string(rv_port)}, {"KORVEX_RV_KA_MS", "100"},
           {"DISPLAY", display}};
    WorkerProgram::launch();
  }
  App connect() { return App{{connect_stream(), {}}, {}}; }
};

class WorkerHosting : public quil_e2e::RendezvousSuite {};

inline bool is_status_with(const json::Value& v, const std::function<bool(const json::Value&)>& p) {
  return text(v, "t") == "status" && p(v);
}

}  // namespace worker_e2e
