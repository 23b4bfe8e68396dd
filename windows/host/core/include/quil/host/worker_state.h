#pragma once
// The worker's one state record and the dispatcher that runs the app's commands against it.
//
// Start-up builds one WorkerState (worker_state_build) from a WorkerConfig; every thread then holds
// it by reference until the process ends. The command thread hands each queued line of the current
// pipe generation to bridge_handle_command, which parses it (bridge_parse_command), applies the
// administrator rule and runs the body; replies go to the generation the line came on, events
// (status, incoming) through bridge_send_event to whatever connection is current.
//
// Locks, outermost first: access_lock or answer_lock; settings_lock or lifecycle_lock; the bridge
// lock. The host-key lock is only held for a copy. Bodies hold the bridge lock only to read or change
// BridgeState, never across a file write or a send.
//
// Bodies that need the engine borrow it through the engine calls gate (hosting.h) and answer as the
// commands say while none runs; the setters change and save the state, which an engine start picks up.
//
//   WorkerState& w = worker_state_build(std::move(config), outbox);
//   bridge_handle_command(w, R"({"t":"set_accept","on":false})", generation, /*is_admin=*/false);
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quil/base/json.h"
#include "quil/base/secure.h"
#include "quil/host/assistance/runtime.h"
#include "quil/host/hosting/hosting.h"
#include "quil/host/outbox.h"
#include "quil/records/host/pairs.h"
#include "quil/host/policy/policy.h"
#include "quil/host/state_files.h"
#include "quil/host/worker_log.h"

namespace quil::host {

struct WorkerConfig {
  fs::path state_folder;
  RendezvousEndpoint rendezvous;
  std::string computer_name;
  std::string app_version;
  Settings settings;
  PairList pairs;
  std::vector<Key32> blocked_keys;
  std::optional<SecretBytes> permanent_password;
  bool activated = false;
  bool agent = false;
  bool imported = true;
};

enum class Rotation { fixed, rotating, unknown };

struct BridgeState : HostingBridge, AccessBridge {
  bool accept_requests = true;
  bool allow_agents = true;
  bool activated = false;
  bool address_rotating = true;
  bool address_mode_set = false;
  std::vector<std::string> known_viewers;
  bool engine_online = false;
  std::optional<uint32_t> rv_rtt_ms;  // the engine's last measured round trip to the rendezvous server
  std::string permanent_id;
  std::string current_address;
  std::optional<std::string> address_rotates_at;  // UTC text, YYYY-MM-DDTHH:MM:SSZ
  Rotation reported_rotation = Rotation::unknown;
  // Changed only under the bridge lock, each change followed there by bridge_pairs_changed, so
  // returning_text is always the compact text of the status's "returning" array for these pairs
  // (written once per change, not once per status).
  PairList pairs;
  std::string returning_text = "[]";
  uint64_t unsaved_pair_changes = 0;
  bool access_metadata_unknown = false;
  bool policy_dirty = false;
  std::vector<Key32> account_blocked_keys;
  std::optional<SecretBytes> permanent_password;
  std::optional<json::Value> session;  // the current session record; none when no session is up
};

struct WorkerState : HostingWorker {
  fs::path state_folder;
  std::string rendezvous_host;
  uint16_t rendezvous_port = 0;
  std::string computer_name;
  std::string app_version;
  std::string worker_generation;
  Outbox& outbox;
  bool agent = false;
  bool temporary = false;  // a temporary assistance's state (temporary_marker is then filled)
  std::atomic<bool> imported{true};
  std::atomic<uint64_t> shown_generation{0};
  // Lines any client can make the worker log again and again (the pipe thread and the command thread).
  LogLimiter unparsable_log{kRepeatedLogWindowUs, kRepeatedLogPerWindow};
  LogLimiter non_utf8_log{kRepeatedLogWindowUs, kRepeatedLogPerWindow};

  std::mutex lifecycle_lock, settings_lock, access_lock, answer_lock;
  std::mutex host_key_lock;
  std::optional<std::string> host_key_hex;
  std::mutex bridge_lock;
  BridgeState bridge;
  PolicyThreads policy_threads;  // last: waited for before the rest is freed

  // The regular state: the assistance runtime, set once before the pipe serves. A temporary state:
  // the admission state of the assistance it hosts, set once when it is built.
  RuntimeRef assistance_runtime;
  std::unique_ptr<AssistanceBridge> assistance_bridge;
  std::shared_ptr<AssistanceState> temporary_marker;

  explicit WorkerState(Outbox& o) : outbox(o) {}
};

// Builds the record; it is never freed.
WorkerState& worker_state_build(WorkerConfig config, Outbox& outbox);
// The same record with an owner (a temporary assistance's state).
std::unique_ptr<WorkerState> worker_state_make(WorkerConfig config, Outbox& outbox);

void bridge_handle_command(WorkerState& w, std::string_view line, uint64_t pipe_generation, bool is_admin);
bool hello_shows_requests(const json::Value& line);
// The address mode of a settings record: "rotating" and "fixed" as they say, anything else the
// start-up default (fixed for a worker started with --agent, rotating otherwise).
bool settings_address_rotating(const Settings& s, bool agent);

void bridge_set_accept(WorkerState& w, bool on);
void bridge_set_allow_agents(WorkerState& w, bool on);
void bridge_set_address_mode(WorkerState& w, bool rotating);
void bridge_set_blocked(WorkerState& w, std::vector<Key32> keys);
void bridge_revoke_returning(WorkerState& w, std::string_view id);

void bridge_send_event(WorkerState& w, const json::Value& event);
// `line` (compact JSON, no line feed) to the current connection, if any.
void bridge_send_line(WorkerState& w, std::string line);
// The status as compact text, written straight from the state (it goes out on every change of the
// queue, the pairs or the engine's state): its members in key order, the "returning" and
// "pending_requests" arrays spliced in as kept and written.
std::string bridge_status_text(WorkerState& w);
// The same status read back as a value (for tests and callers that look into it).
json::Value bridge_status_event(WorkerState& w);
// The status's "returning" array for these pairs.
json::Value bridge_returning_value(const PairList& pairs);
// Rewrites b.returning_text; called with the bridge lock held after every change to b.pairs.
void bridge_pairs_changed(BridgeState& b);
void bridge_send_status(WorkerState& w);

void bridge_settings_save(WorkerState& w);
void bridge_pairs_save(WorkerState& w);

}  // namespace quil::host
