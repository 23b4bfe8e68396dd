#pragma once
// An agent service over a temporary folder, with a front end that records its events.
#include <fstream>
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
  // Answers every request at once, when set.
  std::optional<Answer> auto_answer;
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
