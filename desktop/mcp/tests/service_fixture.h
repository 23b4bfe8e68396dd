#pragma once
// An agent service over a temporary folder, with a front end that records its events.
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quil/agent/server.h"
#include "temp_dir.h"

namespace quil::agent::testing {

struct RecordedUi final : AgentUiEvents {
  struct Request {
    std::string id, name, version, path;
  };
  std::mutex m;
  std::vector<Request> requests;
  int statuses = 0;
  std::vector<std::string> events;  // "mcp-open", "mcp-session" and "mcp-close", one line each
  // Answers every request at once, when set.
  std::optional<Answer> auto_answer;
  // The front end's answer to "mcp-open", when set (called on the tool's thread).
  std::function<void(uint64_t request, const std::string& computer)> on_open;
  AgentService* service = nullptr;

  void approve_request(const std::string& id, const std::string& name, const std::string& version,
                       const std::string& path) override {
    {
      std::lock_guard lock(m);
      requests.push_back({id, name, version, path});
    }
    if (auto_answer && service) service->answer_approval(id, *auto_answer);
  }
  void status_changed() override {
    std::lock_guard lock(m);
    ++statuses;
  }
  void open_request(uint64_t request, const std::string& computer, const std::string& agent) override {
    {
      std::lock_guard lock(m);
      events.push_back("mcp-open " + std::to_string(request) + " " + computer + " " + agent);
    }
    if (on_open) on_open(request, computer);
  }
  void session_state(const std::string& s, const std::optional<std::string>& agent, const std::string& state) override {
    std::lock_guard lock(m);
    events.push_back("mcp-session " + s + " " + agent.value_or("-") + " " + state);
  }
  void session_active(const std::string& s, const std::string& agent,
                      const std::optional<std::string>& action) override {
    std::lock_guard lock(m);
    events.push_back("mcp-session " + s + " " + agent + " active (" + action.value_or("no action") + ")");
  }
  void close_tab(const std::string& s) override {
    std::lock_guard lock(m);
    events.push_back("mcp-close " + s);
  }
  std::vector<std::string> event_lines() {
    std::lock_guard lock(m);
    return events;
  }
  size_t request_count() {
    std::lock_guard lock(m);
    return requests.size();
  }
  int status_count() {
    std::lock_guard lock(m);
    return statuses;
  }
};

struct ServiceFixture {
  quil::testing::TempDir dir;
  std::shared_ptr<RecordedUi> ui = std::make_shared<RecordedUi>();
  std::vector<std::string> log;
  std::shared_ptr<AgentService> service;

  ServiceConfig config() {
    ServiceConfig c;
    c.agent_dir = dir.path / "data" / "mcp";
    c.log_dir = dir.path / "logs";
    c.home = dir.path / "home";
    c.version = "1.0.59";
    c.ui = ui;
    c.log = [this](const std::string& l) { log.push_back(l); };
    return c;
  }
  AgentService& make(ServiceConfig c) {
    service = std::make_shared<AgentService>(std::move(c));
    ui->service = service.get();
    return *service;
  }
  AgentService& make() { return make(config()); }
  void write_policy(const std::string& text) {
    std::filesystem::create_directories(dir.path / "data" / "mcp");
    std::ofstream(dir.path / "data" / "mcp" / "policy.json") << text;
  }
  std::string policy_text() {
    std::ifstream in(dir.path / "data" / "mcp" / "policy.json");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

}  // namespace quil::agent::testing
