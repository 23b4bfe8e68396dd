#pragma once
// The service's supervision loop as steps with no I/O of their own.
//
// The loop keeps exactly one host worker running in the active console session. Each pass is two
// steps: `supervise_prepare` (read the console session, replace a worker left in an old session,
// start one when it is due) gives the wait bound; the caller waits on its handles in the fixed order
// stop, session, Ctrl+Alt+Del, pad install, worker exit, and hands the first one signalled (or a
// time-out) to `supervise_wake`. Everything outside - the console, starting and killing the worker,
// the two requests and the log - goes through `SupervisionPorts`, so tests drive the loop with a
// fake clock and fake launcher and see every decision.
//
// Times are milliseconds on a monotonic clock since the loop began.
//
//   SupervisionState st;
//   for (;;) {
//     uint64_t bound = supervise_prepare(st, ports, now());
//     Wake w = wait_for_first(bound);                 // the caller's own wait
//     if (!supervise_wake(st, ports, w, now())) break; // stop
//   }
//   supervise_stop(st, ports);
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quil::service {

inline constexpr uint64_t kWaitBoundMs = 2000;
inline constexpr uint64_t kStartRetryMs = 1000;
inline constexpr uint64_t kLongRunMs = 60000;
inline constexpr uint64_t kMaxRestartDelayMs = 30000;

// A running worker as the loop holds it: its process (an opaque id the ports understand) and the
// session it was started in.
struct WorkerRun {
  uint64_t process = 0;
  uint32_t session = 0;
};

struct SupervisionPorts {
  // The active console session, or none when there is no console session.
  std::function<std::optional<uint32_t>()> console_session;
  // Starts a worker in the session; none when any step failed (the port logs why).
  std::function<std::optional<WorkerRun>(uint32_t session)> start_worker;
  // Kills the worker at once (exit code 0, no grace period) and lets go of it.
  std::function<void(const WorkerRun&)> kill_worker;
  // Lets go of a worker that has ended by itself.
  std::function<void(const WorkerRun&)> release_worker;
  std::function<void(uint32_t session)> send_ctrl_alt_del;
  std::function<void()> request_pad_install;
  std::function<void(const std::string&)> log;
};

struct SupervisionState {
  std::optional<WorkerRun> worker;
  uint64_t next_start = 0;
  uint64_t started_at = 0;
  uint32_t strikes = 0;
};

// What ended the wait, in the order the loop checks its handles.
enum class Wake { stop, session, ctrl_alt_del, pad_install, worker_exit, timeout };

struct RestartDelay {
  uint64_t delay_ms;
  uint32_t strikes;
};

// The back-off after a worker that lived `lifetime_ms`: 1000 x 2^strikes ms for a run shorter than a
// minute (capped at 30000 ms, where strikes stop growing), and 0 with strikes reset for a longer one.
RestartDelay restart_delay(uint32_t strikes, uint64_t lifetime_ms);

// Steps 1-4 of a pass; returns the wait bound in ms.
uint64_t supervise_prepare(SupervisionState& st, const SupervisionPorts& ports, uint64_t now_ms);

// Carries out what ended the wait; false when the loop is to end (stop).
bool supervise_wake(SupervisionState& st, const SupervisionPorts& ports, Wake wake, uint64_t now_ms);

// After the loop: kills a worker still running.
void supervise_stop(SupervisionState& st, const SupervisionPorts& ports);

}  // namespace quil::service
