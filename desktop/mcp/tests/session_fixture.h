#pragma once
// A session registry over a recorder of view operations and front-end events, on a test clock.
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "quil/agent/sessions.h"
#include "quil/base/clock.h"

namespace quil::agent::testing {

constexpr uint64_t kSec = 1'000'000;

// Records every view operation and front-end event as one line.
struct Recorder : SessionViews, SessionEvents {
  std::vector<std::string> log;
  void send_control(const std::string& s, const std::string& name, const std::string& value) override {
    log.push_back("control " + s + " " + name + "=" + value);
  }
  void set_agent_marks(const std::string& s, bool shown, bool working) override {
    log.push_back("marks " + s + " " + std::to_string(shown) + std::to_string(working));
  }
  void set_view_state(const std::string& s, uint8_t state) override {
    log.push_back("state " + s + " " + std::to_string(state));
  }
  void session_state(const std::string& s, const std::optional<std::string>& agent, const std::string& state) override {
    log.push_back("mcp-session " + s + " " + agent.value_or("-") + " " + state);
  }
  void close_tab(const std::string& s) override { log.push_back("mcp-close " + s); }
  bool has(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }
};

struct Fixture {
  TestClock clock;
  ScopedClock scoped{clock};
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::set<std::string> running;
  std::vector<std::string> cancelled;
  SessionRegistry reg{rec, rec,
                      SessionHooks{[this](const std::string& s) { return running.contains(s); },
                                   [this](const std::string& s) { cancelled.push_back(s); }}};

  std::shared_ptr<AgentSession> open(const std::string& id, uint64_t connection = 1, bool one_shot = false,
                                     bool by_agent = true) {
    auto s = reg.create(SessionInit{id, "pc-" + id, "Office", "windows", "claude", "/usr/bin/claude", connection,
                                    one_shot, by_agent});
    reg.add(s);
    return s;
  }
};

}  // namespace quil::agent::testing
