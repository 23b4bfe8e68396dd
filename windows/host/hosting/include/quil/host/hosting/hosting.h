#pragma once
// Hosting in the worker: the engine's life (start, stop, quarantine, activate, settings push), the
// engine's callbacks (status, admission, approve, outcome, session, agent name), the app's answers
// and request_shown, the app's presence and the import of earlier host state.
//
// The state sits in the worker's one record: WorkerState derives from HostingWorker (engine handle,
// gate, kept texts, instance, presence), BridgeState from HostingBridge (queue, answer record, session
// viewer, extra address keys; bridge lock).
//
// What a temporary assistance (a second WorkerState, `temporary` set) adds is handed in through
// TemporaryHooks; hosting itself never reads the assistance's records.
//
//   bridge_engine_start(w);              // success, or a refusal code such as "host-import-pending"
//   bridge_engine_stop(w, true);         // suspend regular hosting: "assistance-busy" during a session
//   bridge_engine_stop_and_clear(w);     // end of a temporary engine
//
// Lock order, outermost first: answer lock; lifecycle or settings lock; an engine borrow; the engine's
// own lock (ep_with_lock); the bridge lock. The host-key, instance and kept-texts locks are held only
// for a copy. No event is sent and no engine setter called with the bridge lock held, except the
// "busy" events of a session start, which go out in queue order before its status event.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quil/base/json.h"
#include "quil/base/secure.h"
#include "quil/host/hosting/engine_gate.h"
#include "quil/host/hosting/engine_ops.h"
#include "quil/host/hosting/pending.h"
#include "quil/records/host/pairs.h"

namespace quil::host {

struct WorkerState;

// A temporary assistance's part in the callbacks; each is asked only in a temporary worker state.
struct TemporaryHooks {
  // Admission: true admits the viewer to the engine's own rules (0), false refuses (-1).
  std::function<bool(const RequestInfo&, const std::string& current_address)> admit_request;
  // Adds "temporary", "assistance_id", "remember_allowed", "helper_email", "helper_verified".
  std::function<void(json::Value& event, const RequestInfo&, const std::string& current_address)> incoming_members;
  // Session up: true lets the session go on; false ends it (the gate is closed by the hook).
  std::function<bool(const RequestInfo*, const std::string& current_address)> session_admit;
  // Session down.
  std::function<void()> session_down;
};

struct HostingWorker {
  const EngineOps* engine_ops = &engine_ops_real();
  EngineGate engine_gate;
  std::atomic<HostEngine*> engine_handle{nullptr};
  std::mutex kept_texts_lock;
  std::vector<std::unique_ptr<SecretBytes>> kept_engine_texts;  // wiped whole when freed
  std::mutex instance_lock;
  std::string endpoint_instance;
  std::atomic<bool> assistance_in_force{false};
  std::atomic<uint64_t> presence_generation{0};
  bool regular_grants_enabled = false;
  TemporaryHooks temporary_hooks;
};

struct HostingBridge : RequestsState {
  std::vector<Key32> extra_address_keys;
  // While an engine starts, its own reports (registered, address) change the state but send no
  // status: the key it runs under is read only once the start returns, and a status sent before
  // would call the host online under no key. The start sends the status itself at its end.
  bool engine_starting = false;
  bool engine_report_held = false;
};

// ---- Engine start and stop
tl::expected<void, std::string> bridge_engine_start(WorkerState& w);
tl::expected<void, std::string> bridge_engine_stop(WorkerState& w, bool only_if_idle);
tl::expected<void, std::string> bridge_engine_stop_and_clear(WorkerState& w);
void bridge_activate(WorkerState& w);
void bridge_engine_settings_push(WorkerState& w);
void bridge_engine_settings_run(WorkerState& w);
// The engine text of a password (with its closing zero byte): none when absent or holding a zero byte.
std::optional<SecretBytes> bridge_password_text(const std::optional<SecretBytes>& password);

// ---- Engine callbacks (user data: the WorkerState)
void bridge_on_engine_status(void* worker, uint32_t kind, const char* text);
int bridge_on_admission(void* worker, const RequestInfo* request);
int bridge_incoming_event(void* worker, const RequestEntry* request);
void bridge_incoming_gone(void* worker, uint64_t request_id, uint32_t outcome);
void bridge_on_session(void* worker, int up);
int bridge_on_agent_name(void* worker, const char* name);

// ---- Answers, request_shown, locked steps
struct AnswerOutcome {
  int32_t code = 2;
  uint64_t request_id = 0;
  uint64_t epoch = 0;
};
AnswerOutcome bridge_answer(WorkerState& w, const std::string& req, bool accept, const std::vector<std::string>& perms,
                            std::optional<bool> remember, std::optional<std::string> viewer_name);
tl::expected<json::Value, std::string> bridge_request_shown(WorkerState& w, const std::string& req,
                                                           const std::string& worker_generation,
                                                           uint64_t pipe_generation, uint64_t received_us);
using LockedStep = std::function<tl::expected<json::Value, std::string>(Endpoint*)>;
// Runs `step` once inside the engine's lock; "host-unavailable" when the engine did not run it.
tl::expected<json::Value, std::string> bridge_run_locked(WorkerState& w, HostEngine* engine, LockedStep step);
json::Value answer_result_event(const std::string& command_id, uint64_t connection_generation, const std::string& req,
                                const AnswerOutcome& outcome);

// ---- Status texts (kind 12)
struct AddressReport {
  std::string address;                   // empty when unknown
  std::optional<uint64_t> rotates_at_ms;  // none: fixed (or unknown with an empty address)
};
AddressReport parse_address_report(std::string_view text);

// ---- App presence and the request hold
void bridge_app_presence(WorkerState& w, uint64_t pipe_generation, bool present);
tl::expected<json::Value, std::string> request_hold_step(WorkerState& w, Endpoint* ep, bool present,
                                                         uint64_t pipe_generation);

// A viewer that dialled one of its stored pair's current addresses (two minutes either side), with
// the key the pair was stored for, in rotating mode: let in without asking.
bool returning_pair(const struct BridgeState& b, const RequestInfo& in, uint64_t now_s);

// ---- Sessions
// What a session's end forgets (bridge lock held).
void bridge_session_forget(struct BridgeState& b);
bool answer_matches_session(const json::Value& answer_event, const RequestInfo& info);

// ---- Dispatcher bodies that reach the engine
void bridge_end_session(WorkerState& w);
void bridge_end_session_if_current(WorkerState& w, std::string_view instance, uint64_t epoch);
void bridge_send_control(WorkerState& w, std::string_view name, std::string_view value);
std::optional<std::string> bridge_push_address_keys(WorkerState& w);
void bridge_push_address_keys_quiet(WorkerState& w);
void bridge_push_blocked_keys(WorkerState& w);
// 1 password set, 0 none, anything else unknown; -1 without an engine.
int bridge_engine_has_password(WorkerState& w);

}  // namespace quil::host
