#pragma once
// The assistance gate: the small state machine that lets exactly one helper into a remote-help
// session, shared by the desktop (in-process hosting) and the host worker (temporary assistance).
// Every step of the helper's way in asks the gate instead of keeping its own flags, so a late event
// from a stopped session, a second helper or an expired session is refused in one place.
//
//   Open --gate_claim--> Claimed --gate_ready--> Ready --gate_admit--> Admitted
//   any but Ended --gate_close--> Closing;  any --gate_end--> Ended
//
//   auto g = std::make_shared<AssistanceGate>(expires_at);
//   if (auto e = gate_claim(*g, claim, now)) return *e;           // "assistance-expired" / "-claimed"
//   if (gate_matches_claimed(*g, viewer_key, ticket_name, agent, now)) ... mark the request verified
//   gate_ready(*g, claim, now); ... gate_admit(*g, viewer_key, ticket_name, now); ... gate_end(*g);
//
// `now` is whole seconds since 1970 as the caller read the wall clock (0 before 1970); "before the
// deadline" is now < deadline. Lock: "assistance gate", held only for one operation's comparisons
// and store; `closed` is set before the lock is taken, so the lock-free fast paths see a close at once.
//
// Beside the gate: the checks on the host worker's `Lease` that the desktop keeps (`ServiceLease`).
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <tl/expected.hpp>

#include "quil/base/json.h"
#include "quil/records/desktop/lease.h"

namespace quil::host {

enum class GateState : uint8_t { Open = 0, Claimed = 1, Ready = 2, Admitted = 3, Closing = 4, Ended = 5 };

// The part of the helper's claim that the gate keeps.
struct GateClaim {
  std::string claim_id;      // not empty
  std::string helper_email;  // compared with the name in the helper's verified host ticket
  std::array<uint8_t, 32> viewer_key{};
  bool operator==(const GateClaim&) const = default;
};

struct AssistanceGate {
  explicit AssistanceGate(uint64_t deadline_s) : deadline(deadline_s) {}
  const uint64_t deadline;  // the session's expires_at; at now == deadline the session is over
  std::mutex lock;          // "assistance gate"
  std::optional<GateClaim> claim;
  GateState state = GateState::Open;
  std::atomic<bool> closed{false};
};

uint8_t gate_state(AssistanceGate& g);
// Installs the helper's claim; a repeat of the stored claim succeeds while Claimed, Ready or Admitted.
// Empty on success, else "assistance-expired" or "assistance-claimed".
std::optional<std::string> gate_claim(AssistanceGate& g, GateClaim claim, uint64_t now);
// Claimed -> Ready for the claimed helper; else "assistance-stale".
std::optional<std::string> gate_ready(AssistanceGate& g, const GateClaim& claim, uint64_t now);
bool gate_matches_claimed(AssistanceGate& g, const std::array<uint8_t, 32>& viewer_key, std::string_view helper_email,
                          bool is_agent, uint64_t now);
bool gate_matches_ready(AssistanceGate& g, const std::array<uint8_t, 32>& viewer_key, std::string_view helper_email,
                        bool is_agent, uint64_t now);
// Ready -> Admitted for the claimed helper; true when it moved.
bool gate_admit(AssistanceGate& g, const std::array<uint8_t, 32>& viewer_key, std::string_view helper_email,
                uint64_t now);
void gate_close(AssistanceGate& g);
void gate_end(AssistanceGate& g);

// ---- the host worker's lease, as the desktop holds it ------------------------------------------

using records::Lease;

bool gate_lease_eq(const Lease& a, const Lease& b);

// The error code to report for a failed assistance reply: its "error" when that is at most 127
// bytes of "-" and a..z (empty stays empty), else "assistance-stale".
std::string gate_error_code(const std::optional<std::string>& error);

struct ServiceLease {
  Lease lease;
  uint64_t connection_generation = 0;  // usable only while this host-pipe connection is current
  std::atomic<uint64_t> indicator{0};  // the session indicator's number sent with every heartbeat
  std::mutex id_lock;                  // "assistance id"
  std::optional<std::string> assistance_id;
  std::mutex generation_lock;          // "assistance generation"
  std::optional<std::string> worker_generation;
  bool owned = false;                  // obtained by this process's own preparation
  std::atomic<bool> heartbeat{false};
  bool session_expected = false;
};

struct LeaseFromReply {
  std::optional<std::string> code;  // handed back unchanged
  std::shared_ptr<ServiceLease> lease;
  bool ended = false;
};

// Reads data's "lease", "prepared" and "ended" and checks the lease (platform "windows", non-empty
// worker_boot and lease_id, pipe generation not 0, name at most 4096 bytes, an owned lease names
// `own_pid`, a prepared lease has a host key). Any failure: "assistance-stale".
tl::expected<LeaseFromReply, std::string> gate_lease_from_reply(const json::Value& data,
                                                                uint64_t connection_generation, bool owned,
                                                                std::optional<std::string> code, uint32_t own_pid);

}  // namespace quil::host
