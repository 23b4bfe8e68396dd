#pragma once
// The admission state of one prepared temporary assistance (`AssistanceState`) and its liveness.
//
// An assistance is live while the app's heartbeats come less than 6 s apart, nobody has closed it,
// and, between the start and the helper's admission, its expiry instant (at most 600 s after the
// start) has not passed. A state that is not live never becomes live again.
//
//   auto s = assistance_state_new(lease, window, mono_us());
//   assistance_heartbeat(*s, line_lease, generation, window, mono_us());   // renews: now + 6 s
//   if (!assistance_heartbeat_check(*s, mono_us())) begin the end;
//
// Locks: "assistance" over the admission members (the gate's own lock only inside it); "heartbeat"
// over the deadline, then "indicator" inside it. The liveness check releases "heartbeat" before it
// takes "assistance"; nothing holds "assistance" while taking "heartbeat" or "indicator". Times are
// microseconds of the monotonic clock seam, whole seconds since 1970 for the wall clock.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quil/desktop/engine/assistance_gate.h"
#include "quil/records/host/assistance_wire.h"

namespace quil::host {

inline constexpr uint64_t kHeartbeatSpanUs = 6'000'000;
inline constexpr uint64_t kAssistanceLongestS = 600;

// The receiver statement as first signed, with the two fields later checks compare against.
struct ReceiverRecord {
  std::vector<uint8_t> message;
  std::string service_address;
  std::array<uint8_t, 32> discovery_digest{};
};

struct PipeAttachment;

struct AssistanceState {
  AssistanceState(Lease l, uint64_t window, uint64_t now_us)
      : lease(std::move(l)), heartbeat_deadline_us(now_us + kHeartbeatSpanUs), indicator_window(window) {}

  const Lease lease;

  std::mutex lock;  // "assistance"
  std::vector<TicketKey> keys;
  std::optional<ReceiverRecord> receiver;
  std::optional<std::string> id;
  uint64_t expiry_us = 0;
  uint64_t expires_at = 0;
  std::optional<Claim> claim;
  std::shared_ptr<AssistanceGate> gate;

  std::mutex heartbeat_lock;  // "heartbeat"
  uint64_t heartbeat_deadline_us;

  std::mutex indicator_lock;  // "indicator"
  uint64_t indicator_window;

  std::atomic<bool> ending{false};
};

std::shared_ptr<AssistanceState> assistance_state_new(Lease lease, uint64_t indicator_window, uint64_t now_us);
bool assistance_heartbeat_check(AssistanceState& s, uint64_t now_us);
// Empty when renewed; "assistance-stale" (another lease or connection, or closing) or
// "assistance-expired" (too late: the state is ending from now on).
std::optional<std::string> assistance_heartbeat(AssistanceState& s, const Lease& lease, uint64_t pipe_generation,
                                                uint64_t indicator_window, uint64_t now_us);
void assistance_close_gate(AssistanceState& s);
// The gate's state number, or 6 without a gate.
uint8_t assistance_gate_state_locked(AssistanceState& s);
bool assistance_indicator_check(AssistanceState& s, const PipeAttachment& attachment);
std::optional<std::string> assistance_current_id(AssistanceState& s);
std::optional<std::string> assistance_helper_email(AssistanceState& s);

}  // namespace quil::host
