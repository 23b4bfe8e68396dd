#pragma once
// One remote-help session on the receiving computer ("assistance") as the desktop keeps it, and the
// small rules on it that the in-process host, the status and the assistance flow share:
//
//   auto r = std::make_shared<AssistanceRecord>(local_id, receiver, host_key, created, folder, keys);
//   native_exit_reset(*r);                // the host that serves it is about to start (or stop)
//   native_exit_set_ok(*r);               // ... the native host is gone
//   auto exit = native_exit_wait(*r);     // blocks while running: nothing, or "assistance-native-stop-failed"
//   assistance_indicator_lease_fresh(*r); // the session pill confirmed itself less than 6 s ago
//
// Every slot has its own short lock named by the text of the failure it stands for ("guest claim",
// "identity lease", "native exit", "indicator lease", "report draft", "report input"); none is held
// across a wait, and "guest claim" is the only one ever held while another is taken (then "report
// draft" or "report input"). The record is shared by the Engine's current-assistance slot, the
// archive, the in-process host that serves it and the tasks of the assistance flow.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <korvex/engine.h>

#include "quil/desktop/engine/assistance_gate.h"
#include "quil/desktop/engine/host_ticket.h"
#include "quil/desktop/engine/native.h"
#include "quil/records/host/assistance_wire.h"

namespace quil::account {
struct ReceiverAssistance;
}

namespace quil::desktop {

struct TemporaryIdentityLease;
struct ServicePreparation;
struct AssistanceReportDraft;

inline constexpr std::string_view kNativeStopFailed = "assistance-native-stop-failed";
inline constexpr uint64_t kIndicatorFreshSeconds = 6;

// What became of the native host that serves an assistance.
enum class NativeExitState : uint8_t { running, exited, failed };

// What the person typed for a report (the report draft's other half).
struct ReportInput {
  std::optional<std::string> claimed;
  std::string details;
};

// The id, code and expiry the account server gave the published assistance.
struct AssistanceCreated {
  std::string id;
  std::string code;
  uint64_t expires_at = 0;  // Unix seconds
};

struct AssistanceRecord {
  AssistanceRecord(std::string local_id, std::shared_ptr<account::ReceiverAssistance> receiver,
                   std::array<uint8_t, 32> host_key, AssistanceCreated created, std::filesystem::path storage_folder,
                   std::vector<std::pair<std::array<uint8_t, 8>, std::array<uint8_t, 32>>> ticket_keys);
  ~AssistanceRecord();
  AssistanceRecord(const AssistanceRecord&) = delete;
  AssistanceRecord& operator=(const AssistanceRecord&) = delete;

  const std::string local_id;  // 64 lower-case hex digits: the start's authority nonce
  host::AssistanceGate gate;
  const std::shared_ptr<account::ReceiverAssistance> receiver;  // the temporary identity's client and secrets
  const std::array<uint8_t, 32> host_key;  // the engine identity that serves the assistance
  const std::string id;
  const std::string code;
  const uint64_t expires_at;
  const std::filesystem::path storage_folder;  // empty: hosted by the host worker
  const std::vector<std::pair<std::array<uint8_t, 8>, std::array<uint8_t, 32>>> ticket_keys;
  // The address key of the in-process host that serves it (the receiver's discovery secret): set
  // before that host starts, read by it, wiped with the record.
  std::array<uint8_t, 32> discovery_key{};

  Named<std::optional<host::Claim>> guest_claim{"guest claim"};
  Named<std::shared_ptr<TemporaryIdentityLease>> identity_lease{"identity lease"};
  Named<std::shared_ptr<const AssistanceReportDraft>> report_draft{"report draft"};  // fixed at the first report
  Named<std::optional<ReportInput>> report_input{"report input"};
  std::atomic<uint64_t> report_deadline{0};  // Unix seconds; 0 none given yet, 1 the server said expired
  Named<std::optional<uint64_t>> indicator_lease{"indicator lease"};  // monotonic µs of the last confirmation
  std::shared_ptr<ServicePreparation> service_part;  // set: the host worker runs the assistance
  // Spawns this assistance's stop; set by the flow that started it (holding neither the flow nor the
  // record), called when its in-process host's session ends or is refused.
  Named<std::function<void()>> stop_hook{"stop hook"};
  std::atomic<bool> report_sent{false};
  std::atomic<bool> close_requested{false};
  std::atomic<bool> expired{false};
  std::atomic<bool> resume_own_host{false};  // the start stopped the computer's own host for it

  // "native exit"
  std::mutex exit_lock;
  std::condition_variable exit_changed;
  NativeExitState exit_state = NativeExitState::exited;
  std::string exit_failure;
};

// The start of a local assistance while it prepares: its folder, its id and its temporary identity.
struct LocalPreparation {
  std::filesystem::path storage_folder;
  std::string local_id;
  Named<std::shared_ptr<TemporaryIdentityLease>> local_identity{"local identity"};
};

void native_exit_reset(AssistanceRecord& r);
void native_exit_set_ok(AssistanceRecord& r);
void native_exit_set_stop_failed(AssistanceRecord& r);
// Waits while the host runs (no time limit: call it on a thread that may block).
tl::expected<void, std::string> native_exit_wait(AssistanceRecord& r);

// A claim is installed, no report was sent and the report window is open at `now_s` (deadline 0: open).
bool assistance_report_available(AssistanceRecord& r, uint64_t now_s);
bool assistance_report_available(AssistanceRecord& r);  // at the wall clock's time

// The pill confirmed itself fewer than 6 whole seconds ago (by the clock seam's monotonic time).
bool assistance_indicator_lease_fresh(AssistanceRecord& r);
// Stores the clock seam's monotonic time as the last confirmation.
void assistance_indicator_lease_renew(AssistanceRecord& r);

// The gate's tests for a request of the in-process host: the viewer key of the engine's record and
// the name and agent flag of its verified host ticket, at the wall clock's second; no ticket: false.
bool gate_matches_claimed_now(host::AssistanceGate& g, const RequestInfo& info,
                              const std::optional<host::VerifiedTicket>& ticket);
bool gate_matches_ready_now(host::AssistanceGate& g, const RequestInfo& info,
                            const std::optional<host::VerifiedTicket>& ticket);
std::array<uint8_t, 32> request_viewer_key(const RequestInfo& info);

// The in-process host's session of `r` ended or was refused: the stop hook, unless a stop already
// closed the gate.
void assistance_stop_by_host(AssistanceRecord& r);

// A new reference to the current assistance.
std::shared_ptr<AssistanceRecord> assistance_owner_get(Engine& engine);

}  // namespace quil::desktop
