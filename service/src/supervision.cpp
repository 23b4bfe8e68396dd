#include "quil/service/supervision.h"

#include <limits>

namespace quil::service {

RestartDelay restart_delay(uint32_t strikes, uint64_t lifetime_ms) {
  if (lifetime_ms >= kLongRunMs) return {0, 0};
  const uint64_t factor = strikes >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << strikes);
  uint64_t delay = kMaxRestartDelayMs;
  if (factor <= std::numeric_limits<uint64_t>::max() / 1000) delay = 1000 * factor;
  if (delay >= kMaxRestartDelayMs) return {kMaxRestartDelayMs, strikes};
  return {delay, strikes == std::numeric_limits<uint32_t>::max() ? strikes : strikes + 1};
}

uint64_t supervise_prepare(SupervisionState& st, const SupervisionPorts& ports, uint64_t now_ms) {
  const std::optional<uint32_t> console = ports.console_session();
  if (st.worker) {
    if (console && *console == st.worker->session) return kWaitBoundMs;
    // The console moved on (or is gone): this is a replacement, not an exit, so no strike and no
    // back-off - the new session gets its worker within this same pass.
    ports.log("session changed; stopping worker (was " + std::to_string(st.worker->session) + ")");
    ports.kill_worker(*st.worker);
    st.worker.reset();
    st.next_start = now_ms;
  }
  if (console && now_ms >= st.next_start) {
    if (auto w = ports.start_worker(*console)) {
      st.worker = *w;
      st.started_at = now_ms;
      return kWaitBoundMs;
    }
    st.next_start = now_ms + kStartRetryMs;
  }
  // With no console session there is nothing to wait for but events; poll it at the usual bound
  // rather than re-reading it without pause.
  if (!console) return kWaitBoundMs;
  const uint64_t left = st.next_start > now_ms ? st.next_start - now_ms : 0;
  return left < kWaitBoundMs ? left : kWaitBoundMs;
}

bool supervise_wake(SupervisionState& st, const SupervisionPorts& ports, Wake wake, uint64_t now_ms) {
  switch (wake) {
    case Wake::stop:
      return false;
    case Wake::ctrl_alt_del:
      if (st.worker)
        ports.send_ctrl_alt_del(st.worker->session);
      else
        ports.log("Ctrl+Alt+Del asked with no worker: not sent");
      return true;
    case Wake::pad_install:
      ports.request_pad_install();
      return true;
    case Wake::worker_exit: {
      if (!st.worker) return true;
      ports.release_worker(*st.worker);
      st.worker.reset();
      const uint64_t lifetime = now_ms > st.started_at ? now_ms - st.started_at : 0;
      const RestartDelay r = restart_delay(st.strikes, lifetime);
      st.strikes = r.strikes;
      st.next_start = now_ms + r.delay_ms;
      ports.log("worker exited; restart in " + std::to_string(r.delay_ms) + " ms (strikes " +
                std::to_string(r.strikes) + ")");
      return true;
    }
    case Wake::session:
    case Wake::timeout:
      return true;
  }
  return true;
}

void supervise_stop(SupervisionState& st, const SupervisionPorts& ports) {
  if (!st.worker) return;
  ports.kill_worker(*st.worker);
  st.worker.reset();
}

}  // namespace quil::service
