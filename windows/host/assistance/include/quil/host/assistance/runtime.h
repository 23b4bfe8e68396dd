#pragma once
// The worker's side of a temporary assistance: one AssistanceRuntime per worker process.
//
// The app, on the host pipe, asks the worker to put its permanent host aside, make a throw-away
// host identity in a private folder, sign the receiver statement with it, start a temporary host
// that admits only the helper the account service approved, and later end all of it and bring the
// permanent host back. The runtime binds that whole life to one app connection and one `Lease`.
//
// Lines and threads:
//   pipe thread     attach / detach, assistance_runtime_accept (prepare), assistance_runtime_dispatch
//                   (end, heartbeat, recover, probe; never waits)
//   command thread  assistance_runtime_execute (prepare, sign, start, install_claim, answer),
//                   assistance_runtime_hello, assistance_runtime_routes
//   watch           every 100 ms (assistance_watch_pass): ends the assistance whose app, window,
//                   heartbeats, prepare deadline or expiry failed
//   end work        stops the temporary host, removes the folder, resumes the permanent host, ends the gate
//   end reporter    answers an end line once the end work finished, or "assistance-ending" after 15 s
//
// The worker's host itself is reached through `AssistanceBridge` (the regular worker state) and
// `TemporaryHost` (the temporary worker state with its own engine), so this library needs no engine
// hosting of its own; the worker core implements both.
//
// Locks, outermost first: "temporary runtime" before a session's "temporary lease" or "temporary
// end"; a session's "temporary operation" before its other locks, the worker state's locks, the
// AssistanceState's "assistance" and the gate's. Nobody takes "temporary runtime" while holding
// "temporary operation". Times come from the clock seam (quil/base/clock.h).
//
//   auto rt = assistance_prepare_storage(deps);      // at start-up, before the pipe serves
//   assistance_runtime_start_loop(rt);
//   if (auto op = assistance_wire_parse_command(line)) { ... route as assistance_route_of(*op) says }
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "quil/base/json.h"
#include "quil/host/assistance/attachment.h"
#include "quil/host/assistance/state.h"
#include "quil/records/host/assistance_wire.h"

namespace quil::host {

namespace fs = std::filesystem;

inline constexpr size_t kAssistanceHistory = 16;
inline constexpr uint64_t kWatchPeriodUs = 100'000;
inline constexpr uint64_t kPrepareSpanUs = 6'000'000;
inline constexpr uint64_t kEndReportWaitUs = 15'000'000;
inline constexpr const char* kTemporaryFolder = "assistance-temporary";

// The temporary worker state of one assistance, with its own engine.
class TemporaryHost {
public:
  virtual ~TemporaryHost() = default;
  virtual std::string worker_generation() const = 0;
  // Starts the engine with the discovery secret as its one extra address key and checks that it
  // runs under the lease's host key: empty, or "assistance-cancelled", "assistance-identity-mismatch"
  // or the engine start's error.
  virtual std::optional<std::string> start_engine(const std::array<uint8_t, 32>& discovery_secret) = 0;
  // Records the claim inside the engine's lock: {"installed":true} or the error.
  virtual tl::expected<json::Value, std::string> install_claim(const Claim& claim) = 0;
  // Answers the helper's request (an accepting answer needs the receipt): {"req","code","session_epoch"}.
  virtual tl::expected<json::Value, std::string> answer(const std::string& req, bool accept,
                                                        const std::vector<std::string>& perms,
                                                        const std::optional<Receipt>& receipt) = 0;
  // Stops the engine and drops its pending requests; empty or the error.
  virtual std::optional<std::string> stop_and_clear() = 0;
  // Answers the app's hello with this state's own status on `pipe_generation`.
  virtual void hello(uint64_t pipe_generation) = 0;
};

// The regular worker state as the runtime uses it.
class AssistanceBridge {
public:
  virtual ~AssistanceBridge() = default;
  // Puts the permanent host aside: empty, or "host-import-pending", "assistance-active", ...
  virtual std::optional<std::string> stop_for_assistance() = 0;
  // The permanent host's public key, none when it has none yet, or "assistance-identity-unavailable"
  // / "assistance-storage".
  virtual tl::expected<std::optional<std::array<uint8_t, 32>>, std::string> host_identity() = 0;
  virtual tl::expected<std::shared_ptr<TemporaryHost>, std::string> temporary_state_build(
      const fs::path& folder, std::shared_ptr<AssistanceState> state) = 0;
  // Runs the permanent host again (when activated) and sends a fresh status; empty or the error.
  virtual std::optional<std::string> resume_host() = 0;
  // Queues the permanent state's status event for `pipe_generation` (the hello while no temporary
  // host runs).
  virtual void send_status(uint64_t pipe_generation) = 0;
};

struct RuntimeDeps {
  fs::path state_folder;
  std::string worker_generation;
  std::string computer_name;
  AssistanceBridge* bridge = nullptr;
  AppPresence* presence = nullptr;
  // outbox_push: the line (with its line feed) for that pipe generation; dropped when not current.
  std::function<void(uint64_t pipe_generation, std::string line)> push;
  std::function<uint64_t()> current_generation;
  std::function<void(const std::string&)> log;
  // Removes an assistance's folder at the end; none: assistance_folder_remove (tests put in a failure).
  std::function<std::optional<std::string>(const fs::path&)> remove_folder;
};

enum class EndSlot { NotEnded, Ended, EndFailed };

// A value set once and never emptied.
template <class T>
class OnceSlot {
public:
  // False (and `v` dropped) when already filled.
  bool fill(std::shared_ptr<T> v) {
    std::lock_guard lk(lock_);
    if (value_) return false;
    value_ = std::move(v);
    return true;
  }
  std::shared_ptr<T> get() const {
    std::lock_guard lk(lock_);
    return value_;
  }

private:
  mutable std::mutex lock_;
  std::shared_ptr<T> value_;
};

struct AssistanceSession {
  fs::path folder;
  std::shared_ptr<PipeAttachment> attachment;
  uint64_t indicator_window = 0;

  std::mutex lease_lock;  // "temporary lease"
  Lease lease;

  OnceSlot<AssistanceState> state;
  OnceSlot<TemporaryHost> temporary_host;

  std::mutex end_lock;  // "temporary end"
  std::condition_variable end_cv;
  EndSlot end = EndSlot::NotEnded;
  std::string end_error;

  std::mutex prepare_error_lock;  // "prepare error"
  std::optional<std::string> prepare_error;
  std::mutex prepare_deadline_lock;  // "prepare deadline"
  std::optional<uint64_t> prepare_deadline_us;

  std::mutex operation_lock;  // "temporary operation"

  std::atomic<bool> prepare_begun{false}, prepared{false}, cancelled{false}, end_started{false};
  // Set by the end once the temporary host is gone, before the regular host is started again: from
  // then on the app's commands go to the regular dispatcher (nothing here could take them), so none
  // sent after the regular host's status is dropped while the end is still being marked. Cleared
  // again when the regular host does not come back.
  std::atomic<bool> host_returning{false};
};

struct AssistanceRuntime {
  explicit AssistanceRuntime(RuntimeDeps d) : deps(std::move(d)) {}
  RuntimeDeps deps;
  fs::path storage;
  std::string worker_boot, name;
  std::optional<std::string> storage_error;

  std::mutex lock;  // "temporary runtime"
  std::shared_ptr<PipeAttachment> attachment;
  std::shared_ptr<AssistanceSession> current;
  std::deque<std::shared_ptr<AssistanceSession>> history;
};
using RuntimeRef = std::shared_ptr<AssistanceRuntime>;

// Makes "assistance-temporary" in the state folder, protects it and removes leftover assistance
// folders; any failure leaves the storage error "assistance-storage" for the life of the process.
RuntimeRef assistance_prepare_storage(RuntimeDeps deps);
// Starts the watch thread (every 100 ms, for the life of the process).
void assistance_runtime_start_loop(const RuntimeRef& rt);
// One pass of the watch: what the thread does every 100 ms.
void assistance_watch_pass(const RuntimeRef& rt);

void assistance_runtime_attach(const RuntimeRef& rt, uint64_t pipe_generation, uint32_t client_pid,
                               uint32_t client_session);
void assistance_runtime_detach(const RuntimeRef& rt, uint64_t pipe_generation);
bool assistance_runtime_routes(const RuntimeRef& rt);
void assistance_runtime_hello(const RuntimeRef& rt, uint64_t pipe_generation);

// Where a line goes, by its operation.
enum class AssistanceRoute { accept_then_queue, queue, pipe_thread };
AssistanceRoute assistance_route_of(const OperationLine& line);

bool assistance_runtime_accept(const RuntimeRef& rt, const OperationLine& line, uint64_t pipe_generation);
void assistance_runtime_dispatch(const RuntimeRef& rt, const OperationLine& line, uint64_t pipe_generation);
void assistance_runtime_execute(const RuntimeRef& rt, const OperationLine& line, uint64_t pipe_generation);

// The answer of one line: result is a value (it becomes "data") or an error text ("data" stays `data`).
void assistance_result_event(const AssistanceRuntime& rt, const OperationLine& line, uint64_t pipe_generation,
                             const tl::expected<json::Value, std::string>& result, const json::Value& data);

json::Value assistance_snapshot(AssistanceSession& s);
bool assistance_is_ended(AssistanceSession& s);
Lease assistance_lease_get(AssistanceSession& s);
std::shared_ptr<AssistanceSession> assistance_session_find(AssistanceRuntime& rt, const std::string& id,
                                                           const std::array<uint8_t, 32>& nonce);
tl::expected<std::shared_ptr<AssistanceSession>, std::string> assistance_check_lease(AssistanceRuntime& rt,
                                                                                    const Lease& presented,
                                                                                    uint64_t pipe_generation,
                                                                                    bool for_end);
std::shared_ptr<AssistanceSession> assistance_session_new(const AssistanceRuntime& rt, const std::string& lease_id,
                                                          const std::array<uint8_t, 32>& nonce,
                                                          std::shared_ptr<PipeAttachment> attachment,
                                                          uint64_t indicator_window);
// Under the "temporary runtime" lock.
void assistance_history_push(AssistanceRuntime& rt, std::shared_ptr<AssistanceSession> s);
tl::expected<std::string, std::string> assistance_folder_path_text(const fs::path& path);
std::optional<std::string> assistance_folder_remove(const fs::path& path);

void assistance_begin_end(const RuntimeRef& rt, std::shared_ptr<AssistanceSession> s);
void assistance_end_command(const RuntimeRef& rt, std::shared_ptr<AssistanceSession> s, const OperationLine& line,
                            uint64_t pipe_generation);

}  // namespace quil::host
