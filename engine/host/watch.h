#pragma once
// The watch thread's logic, apart from its thread: the local input guards' reading of the person's
// input (pause the agent, but not for a hand resting on the mouse; the stop combination), the
// agent's reports every 250 ms, and its layout requests with Win+Space when asking the window is not
// enough. Every function takes `now` (engine microseconds) and tells when it next wants to run.
#include <cstdint>

#include "host_core.h"
#include "quil/platform/desktop.h"
#include "quil/platform/input_watch.h"

namespace kvx::host {

inline constexpr uint64_t kWatchTickUs = 250'000;
inline constexpr uint64_t kLayoutStepUs = 40'000;
inline constexpr uint64_t kLayoutFirstCheckUs = 400'000;
inline constexpr uint64_t kLayoutPressEveryUs = 350'000;
inline constexpr uint64_t kStopEndsAfterUs = 200'000;
// A mouse that moved no more than this (pixels) from its anchor is a resting hand.
inline constexpr int32_t kMouseJitterPx = 2;
// Quiet time after which the anchor follows the pointer (ms of event time).
inline constexpr uint32_t kMouseAnchorMs = 250;

struct WatchState {
  // The jitter test.
  int32_t ref_x = 0, ref_y = 0;
  int32_t last_x = 0, last_y = 0;
  uint32_t last_time = 0;
  int have_last = 0;
  // A layout request being carried out.
  bool layout_running = false;
  char language[16] = {};
  char id[24] = {};
  int presses = 0;
  uint64_t next_check = 0;
  uint64_t next_step = 0;
  // The stop combination ends the session it was pressed in, after the report had time to leave.
  uint64_t end_at = 0;
  uint64_t end_id = 0;
  uint64_t next_tick = 0;
};

// One event of the person at this computer.
void watch_person_event(HostCore& core, WatchState& w, HostLink& link, const quil::desk::PersonEvent& e,
                        uint64_t now);
// The stop combination: "agent-state" "stopped" now, the session ends 200 ms later.
void watch_stop_agent(HostCore& core, WatchState& w, HostLink& link, uint64_t now);
// A layout request posted by the dispatcher.
void watch_layout_request(HostCore& core, WatchState& w, quil::desk::Desktop& desk, HostLink& link, uint64_t now);
// Runs what is due (reports, the layout step, the session end); the next time it wants to run.
uint64_t watch_run_due(HostCore& core, WatchState& w, quil::desk::Desktop& desk, HostLink& link, uint64_t now);

}  // namespace kvx::host
