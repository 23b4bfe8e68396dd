#pragma once
// The render thread's drawing-pass claim and the decoder's recovery budget, as plain records and
// functions over them: the viewer keeps both under its endpoint lock and hands in the session id and
// the time; tests drive them alone.
//
// A pass is claimed at the start of each render loop and released at its end; every step that must
// not outlive a session (presenting, reporting the size, the budget) checks that its pass is still the
// claimed one and its session still the current one. view_connect refuses (-2) while a pass is held.
#include <cstdint>

namespace kvx::viewer {

struct PassClaim {
  uint64_t counter = 0;  // passes taken so far (0 is never a pass number)
  uint64_t current = 0;
  uint64_t session = 0;  // session id of the current pass
  int claimed = 0;
  int picture_failed = 0;
};

// The pass number, or 0 when a pass is already held or the picture failed.
uint64_t pass_claim(PassClaim& c, uint64_t session_id);
void pass_release(PassClaim& c, uint64_t pass);
// The pass is held, the picture has not failed, `pass` is the current one and its session is the
// up session (non-zero).
bool pass_is_current(const PassClaim& c, uint64_t pass, uint64_t current_session);

struct RecoveryBudget {
  uint64_t session = 0;
  uint64_t start_us = 0;
  uint32_t failures = 0;  // at most kMaxFailures
  uint32_t running = 0;  // a ClockState
};

enum ClockState : uint32_t { kClockStopped = 0, kClockRunning = 1, kClockAwaitingFirstFrame = 2 };

constexpr uint32_t kBudgetMaxFailures = 8;
constexpr uint64_t kBudgetWindowUs = 5'000'000;

// What the step tells the caller to do.
enum BudgetCode : int {
  kBudgetTick = 3,      // input: a render loop without a decode result
  kBudgetPicture = 1,   // input: a picture came
  kBudgetNoPicture = 0, // input: the frame decoded to nothing yet
  // answers
  kBudgetGood = 1,
  kBudgetAskKeyFrame = 2,
  kBudgetNothing = 0,
  kBudgetSpent = -1,
  kBudgetNotCurrent = -2,
};

// One step: `code` is kBudgetTick, kBudgetPicture, kBudgetNoPicture or a negative decode failure.
// The clock of a session starts with its first decode result, not with the first loop that saw the
// session, so a host slow to send its first picture is not taken for one whose pictures fail.
// kBudgetSpent: the caller ends the picture; kBudgetAskKeyFrame: the caller asks for a key frame.
int budget_step(const PassClaim& c, RecoveryBudget& b, uint64_t pass, uint64_t current_session, uint64_t now_us,
                int code);

}  // namespace kvx::viewer
