#pragma once
// A worker state on the fake engine, under a test clock, with its events read from a socket pair.
#include <poll.h>

#include <regex>
#include <string>
#include <vector>

#include "fake_engine.h"
#include "quil/base/clock.h"
#include "quil/base/json.h"
#include "quil/host/worker_state.h"
#include "worker_fixture.h"

namespace quil::host::testing {

struct Hosting {
  WorkerFolders folders;
  TestClock clock;
  ScopedClock scoped{clock};
  FakeEngine engine;
  Outbox outbox;
  local::LocalStream server, app;
  WorkerState* w = nullptr;
  uint64_t gen = 0;

  explicit Hosting(WorkerConfig config = {}) {
    auto p = local::LocalStream::pair();
    server = std::move(p->first);
    app = std::move(p->second);
    config.state_folder = folders.state;
    config.rendezvous = {"rv.test", 21700};
    config.computer_name = "desk";
    config.app_version = "1.2.3";
    config.activated = true;
    w = &worker_state_build(std::move(config), outbox);
    w->engine_ops = &FakeEngine::ops();
    FakeEngine::current() = &engine;
    gen = outbox.attach(&server);
  }
  ~Hosting() {
    FakeEngine::current() = nullptr;
    delete w;
  }
  Hosting(const Hosting&) = delete;
  Hosting& operator=(const Hosting&) = delete;

  void start() { ASSERT_TRUE(bridge_engine_start(*w).has_value()); }
  void command(std::string_view line) { bridge_handle_command(*w, line, gen, false); }

  // The lines written to the app since the last call, parsed.
  std::vector<json::Value> events() {
    outbox.close();
    outbox.writer_run();
    const std::string bytes = bytes_waiting(app);
    std::vector<json::Value> out;
    size_t start = 0;
    for (size_t lf; (lf = bytes.find('\n', start)) != std::string::npos; start = lf + 1) {
      auto v = json::parse(bytes.substr(start, lf - start));
      EXPECT_TRUE(v.has_value());
      if (v) out.push_back(std::move(*v));
    }
    // A fresh outbox for the next round, on the same connection.
    outbox.~Outbox();
    new (&outbox) Outbox();
    gen = outbox.attach(&server);
    return out;
  }
  static std::string kinds(const std::vector<json::Value>& events) {
    std::string s;
    for (const auto& e : events) {
      if (!s.empty()) s += ",";
      const json::Value* t = e.find("t");
      s += t && t->is_string() ? t->as_string() : "?";
    }
    return s;
  }
};

inline std::string text(const json::Value& v, std::string_view member) {
  const json::Value* m = v.find(member);
  return m && m->is_string() ? m->as_string() : std::string("<none>");
}
inline uint64_t number(const json::Value& v, std::string_view member) {
  const json::Value* m = v.find(member);
  return m && m->is_u64() ? m->as_u64() : 999999;
}

}  // namespace quil::host::testing
