// The agent side's start-up: the service, the run marker, and the background task that opens the
// pipe once and sweeps the session registry every 5 seconds.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "quil/agent/server.h"
#include "quil/base/clock.h"
#include "quil/bridge/connect.h"

namespace quil::agent {

namespace fs = std::filesystem;

std::shared_ptr<AgentService> McpState::service() const {
  std::lock_guard lock(service_m_);
  return service_;
}

bool McpState::set_service(std::shared_ptr<AgentService> s) {
  std::lock_guard lock(service_m_);
  if (service_) return false;
  service_ = std::move(s);
  return true;
}

McpState::~McpState() {
  {
    std::lock_guard lock(bg_m_);
    bg_stop_ = true;
  }
  bg_cv_.notify_all();
  if (background_.joinable()) background_.join();
  pipe_server_stop(*this);
}

void pipe_write_marker(const fs::path& marker) {
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const std::string pid = std::to_string(::getpid());
  [[maybe_unused]] auto n = ::write(fd, pid.data(), pid.size());
  ::close(fd);
}

void mcp_setup(McpState& state, const AppShell& shell) {
  if (!shell.app_data) return;
  ServiceConfig config;
  config.home = shell.home.value_or(fs::path());
  config.agent_dir = *shell.app_data / "mcp";
  config.log_dir = shell.log_dir ? *shell.log_dir : config.home / "Library/Logs/quilmar-app.desktop";
  config.version = shell.version;
  config.host = shell.host;
  config.ui = shell.ui;
  config.tools = shell.tools;
  config.log = state.log_line;
  auto service = std::make_shared<AgentService>(std::move(config));
  if (!state.set_service(service)) return;
  pipe_write_marker(shell.marker.empty() ? bridge::pipe_marker_path() : shell.marker);

  const bool on = service->policy().enabled;
  state.background_ = std::thread([&state, service, on] {
    if (on) pipe_server_start(state);
    std::unique_lock lock(state.bg_m_);
    uint64_t next = mono_us() + kSweepEveryUs;
    while (!state.bg_stop_) {
      // Short real waits, so that a test clock moved by a test is seen at once.
      state.bg_cv_.wait_for(lock, std::chrono::milliseconds(50));
      if (state.bg_stop_) break;
      if (mono_us() < next) continue;
      next = mono_us() + kSweepEveryUs;
      lock.unlock();
      service->sweep();
      lock.lock();
    }
  });
}

}  // namespace quil::agent
