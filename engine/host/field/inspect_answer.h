#pragma once
// Serving one "inspect?" request: the refusals (no agent, paused, blocked program), the walk of the
// window in front within its limits, and the reply as a blob of kind 6 that counts as sent only when
// the viewer has it whole.
//
// Runs on the field thread with its session and wait = 1, or, without a field thread, on the network
// thread with no session and wait = 0 (answered "denied"). Takes the host lock only to read the
// agent's state.
#include <cstdint>

#include "host_core.h"
#include "quil/platform/desktop.h"
#include "uia_session.h"

namespace kvx::host {

inline constexpr uint32_t kBlobInspection = 6;
// How long the field thread keeps trying to get a reply across.
inline constexpr int kInspectSendTries = 200;
inline constexpr int kInspectSendPauseMs = 10;

struct InspectContext {
  HostCore& core;
  HostLink& link;              // the blob and its delivery
  quil::desk::Desktop& desk;   // the window and program in front, the screen
  uint64_t (*clock)();
  void (*sleep_ms)(void* user, int ms);  // null: a real sleep
  void* sleep_user = nullptr;
};

void host_inspect_answer(InspectContext& c, UiaSession* s, const char* request, int wait);

}  // namespace kvx::host
