#include "quil/host/assistance/attachment.h"

#include <cstdlib>
#include <mutex>

#include "quil/platform/app_presence.h"

namespace quil::host {

namespace {

class SystemProcess final : public AppProcess {
public:
  explicit SystemProcess(presence::ProcessWatch w) : watch_(std::move(w)) {}
  bool running() const override { return watch_.running(); }

private:
  presence::ProcessWatch watch_;
};

class SystemPresence final : public AppPresence {
public:
  std::shared_ptr<AppProcess> open_process(uint32_t pid) override {
    auto w = presence::ProcessWatch::open(static_cast<pid_t>(pid));
    if (!w) return nullptr;
    return std::make_shared<SystemProcess>(std::move(*w));
  }
  std::optional<uint32_t> process_session(uint32_t pid) override {
    return presence::process_session(static_cast<pid_t>(pid));
  }
  std::optional<uint32_t> console_session() override { return presence::active_console_session(); }
  bool window_shown(uint64_t window, uint32_t pid) override {
    presence::IndicatorWindows* w = windows();
    return w && w->shown(window, pid);
  }

private:
  presence::IndicatorWindows* windows() {
    std::lock_guard lk(lock_);
    if (!windows_) windows_ = presence::open_x11_indicator_windows(nullptr);
    return windows_.get();
  }
  std::mutex lock_;
  std::unique_ptr<presence::IndicatorWindows> windows_;
};

}  // namespace

std::unique_ptr<AppPresence> app_presence_system() { return std::make_unique<SystemPresence>(); }

std::shared_ptr<PipeAttachment> attachment_make(AppPresence& presence, uint64_t pipe_generation, uint32_t client_pid,
                                                uint32_t client_session) {
  auto a = std::make_shared<PipeAttachment>();
  a->pipe_generation = pipe_generation;
  a->client_pid = client_pid;
  a->console_session = client_session;
  a->presence = &presence;
  if (client_pid != 0 && presence.process_session(client_pid) == client_session &&
      presence.console_session() == client_session)
    a->process = presence.open_process(client_pid);
  return a;
}

bool attachment_app_alive(const PipeAttachment& a) {
  return a.process && a.process->running() && a.presence->console_session() == a.console_session;
}

bool assistance_indicator_shown(const PipeAttachment& a, uint64_t window) {
  return attachment_app_alive(a) && window != 0 && a.presence->window_shown(window, a.client_pid);
}

}  // namespace quil::host
