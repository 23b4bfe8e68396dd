#include "quil/host/assistance/state.h"

#include "quil/host/assistance/attachment.h"

namespace quil::host {

std::shared_ptr<AssistanceState> assistance_state_new(Lease lease, uint64_t indicator_window, uint64_t now_us) {
  return std::make_shared<AssistanceState>(std::move(lease), indicator_window, now_us);
}

bool assistance_heartbeat_check(AssistanceState& s, uint64_t now_us) {
  if (s.ending.load()) return false;
  {
    std::lock_guard lk(s.heartbeat_lock);
    if (now_us >= s.heartbeat_deadline_us) return false;
  }
  std::lock_guard lk(s.lock);
  if (s.gate && gate_state(*s.gate) == static_cast<uint8_t>(GateState::Admitted)) return true;
  if (!s.id) return true;
  return now_us < s.expiry_us;
}

std::optional<std::string> assistance_heartbeat(AssistanceState& s, const Lease& lease, uint64_t pipe_generation,
                                                uint64_t indicator_window, uint64_t now_us) {
  if (!(lease == s.lease) || pipe_generation != s.lease.pipe_generation || s.ending.load())
    return "assistance-stale";
  std::lock_guard lk(s.heartbeat_lock);
  if (now_us < s.heartbeat_deadline_us) {
    s.heartbeat_deadline_us = now_us + kHeartbeatSpanUs;
    std::lock_guard ik(s.indicator_lock);
    s.indicator_window = indicator_window;
    return std::nullopt;
  }
  s.ending.store(true);
  return "assistance-expired";
}

void assistance_close_gate(AssistanceState& s) {
  s.ending.store(true);
  std::lock_guard lk(s.lock);
  if (s.gate) gate_close(*s.gate);
}

uint8_t assistance_gate_state_locked(AssistanceState& s) {
  std::lock_guard lk(s.lock);
  return s.gate ? gate_state(*s.gate) : 6;
}

bool assistance_indicator_check(AssistanceState& s, const PipeAttachment& attachment) {
  std::lock_guard lk(s.indicator_lock);
  return assistance_indicator_shown(attachment, s.indicator_window);
}

std::optional<std::string> assistance_current_id(AssistanceState& s) {
  std::lock_guard lk(s.lock);
  return s.id;
}

std::optional<std::string> assistance_helper_email(AssistanceState& s) {
  std::lock_guard lk(s.lock);
  if (!s.claim) return std::nullopt;
  return s.claim->helper_email;
}

}  // namespace quil::host
